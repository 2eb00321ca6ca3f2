// A message that stops the program, shown where the player looks.
#pragma once

#include <string>

namespace velkar::platform {

// Shows an error message in a window of its own and returns when it is
// closed (Windows: a message box). Where the desktop offers no such window
// it returns at once: the caller logs the cause either way.
void showErrorMessage(const std::string& title, const std::string& text);

}  // namespace velkar::platform
