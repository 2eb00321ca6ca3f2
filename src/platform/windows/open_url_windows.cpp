/*
 * Hands the URL to the shell's "open" action. ShellExecuteW returns a status number dressed as a
 * handle, which is why it is cast and compared.
 */
#include "platform/open_url.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

util::Status openUrl(const std::string& url) {
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors.
    if (rc <= 32) return util::fail("ShellExecute " + url + ": Fehler " + std::to_string(rc));
    return {};
}

}  // namespace velkar::platform
