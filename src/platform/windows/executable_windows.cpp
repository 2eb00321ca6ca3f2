/*
 * Answers questions about the running process: its path, its id, its arguments and its platform
 * name. Text from Windows is fetched as UTF-16 and narrowed.
 */
#include "platform/executable.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

std::optional<std::string> executablePath() {
    // The running executable does not move; config lookups ask on every request.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        std::wstring buf(MAX_PATH, L'\0');
        while (true) {
            // A path that fits returns its length without the closing zero, so n is below the
            // size; a cut one returns the full size. The buffer grows 260, 520, 1040 and so on.
            DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0) return std::nullopt;
            if (n < buf.size()) return win::narrow(buf.substr(0, n));
            buf.resize(buf.size() * 2);  // cut short: try a larger buffer
        }
    }();
    return path;
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int n = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
        std::vector<std::string> args;
        for (int i = 0; i < n; ++i) args.push_back(win::narrow(wide[i]));
        // The pointers and their strings share one block, so a single call frees them.
        LocalFree(wide);
        return args;
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

std::string_view buildPlatformName() { return "windows-x64"; }

}  // namespace velkar::platform
