#include <windows.h>
#include <tlhelp32.h>

#include "platform/game_process.hpp"
#include "platform/process.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {

bool anyProcessNamed(const std::vector<std::string_view>& names) {
    // A snapshot of the process list: no program is started for the look.
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    bool found = false;
    for (BOOL more = ::Process32FirstW(snap, &pe); more && !found; more = ::Process32NextW(snap, &pe))
        // Only the player's own game counts (same user, or same session).
        found = processIsNamed({}, win::narrow(pe.szExeFile), names) && processIsOurUser(int(pe.th32ProcessID));
    ::CloseHandle(snap);
    return found;
}

}  // namespace velkar::platform
