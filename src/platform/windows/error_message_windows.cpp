#include "platform/error_message.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

void showErrorMessage(const std::string& title, const std::string& text) {
    // No owner window: the program has none. On top, so that it is not
    // hidden behind the window the player started Velkar from.
    MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace velkar::platform
