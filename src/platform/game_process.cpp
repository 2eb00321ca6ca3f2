#include "platform/game_process.hpp"

#include "util/text.hpp"

namespace velkar::platform {
namespace {

// The kernel keeps at most this many bytes of a program's name in comm.
constexpr std::size_t kCommLength = 15;

bool sameName(std::string_view a, std::string_view b) { return util::toLowerAscii(a) == util::toLowerAscii(b); }

std::string_view lastPathElement(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::vector<std::string_view>& gameProgramNames() {
    static const std::vector<std::string_view> names = {"acs.exe", "acs_x86.exe", "AssettoCorsa.exe"};
    return names;
}

bool processIsNamed(std::string_view comm, std::string_view argv0, const std::vector<std::string_view>& names) {
    const std::string_view program = lastPathElement(argv0);
    for (auto name : names) {
        if (sameName(comm, name) || sameName(program, name)) return true;
        // A long name shows cut short in comm; the command line settles it,
        // so "AssettoCorsa.exe" never matches a "AssettoCorsa.ex_" of its own.
        if (name.size() > kCommLength && comm.size() == kCommLength && sameName(comm, name.substr(0, kCommLength)) &&
            program.empty())
            return true;
    }
    return false;
}

}  // namespace velkar::platform
