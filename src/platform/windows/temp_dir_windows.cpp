/*
 * Asks Windows for the temporary folder, dropping the trailing separator unless that leaves a bare
 * drive like "C:"; any failure gives ".".
 */
#include "platform/temp_dir.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

std::string tempDir(const std::function<std::string(const char* name)>&) {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return ".";
    std::wstring w(buf, n);
    if (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return win::narrow(w);
}

}  // namespace velkar::platform
