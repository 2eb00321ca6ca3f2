// Icons from ICO file bytes for the Win32 calls of this folder.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

namespace velkar::platform::win {

// The image of the ICO bytes that suits a size best (small: the notification
// area's; else a large icon's, as a balloon shows), made straight from the
// bytes; nullptr if there is none.
inline HICON iconFromIco(const std::string& ico, bool smallSize = true) {
    if (ico.size() < 6) return nullptr;
    auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data()));
    const int cx = GetSystemMetrics(smallSize ? SM_CXSMICON : SM_CXICON), cy = GetSystemMetrics(smallSize ? SM_CYSMICON : SM_CYICON);
    const int offset = LookupIconIdFromDirectoryEx(bytes, TRUE, cx, cy, LR_DEFAULTCOLOR);
    if (offset <= 0 || static_cast<std::size_t>(offset) >= ico.size()) return nullptr;
    // The directory entry that points at this image tells its length.
    DWORD size = 0;
    const auto count =
        static_cast<unsigned>(static_cast<unsigned char>(ico[4]) | (static_cast<unsigned char>(ico[5]) << 8));
    for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
        const char* e = ico.data() + 6 + 16 * i;
        DWORD at = 0, len = 0;
        std::memcpy(&len, e + 8, 4);
        std::memcpy(&at, e + 12, 4);
        if (at == static_cast<DWORD>(offset)) size = len;
    }
    if (size == 0 || size > ico.size() - static_cast<std::size_t>(offset)) return nullptr;
    return CreateIconFromResourceEx(bytes + offset, size, TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

// The program's own icon (resource 1, drawn at each size Windows shows) at
// the small or the large size; nullptr when the program has none (tests).
inline HICON programIcon(bool smallSize = true) {
    const int cx = GetSystemMetrics(smallSize ? SM_CXSMICON : SM_CXICON),
              cy = GetSystemMetrics(smallSize ? SM_CYSMICON : SM_CYICON);
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, 0));
}

}  // namespace velkar::platform::win
