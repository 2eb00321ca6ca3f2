#include "platform/executable.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

namespace velkar::platform {

std::optional<std::string> executablePath() {
    // The running executable does not move; config lookups ask on every request.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }();
    return path;
}

int currentPid() { return static_cast<int>(::getpid()); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

std::string_view buildPlatformName() { return "linux-x64"; }

}  // namespace velkar::platform
