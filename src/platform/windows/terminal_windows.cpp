/*
 * Asks the console behind stderr whether it exists and how wide its window is; redirected output
 * gives false and 0.
 */
#include "platform/terminal.hpp"

#include <windows.h>

namespace velkar::platform {

bool stderrIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges are inclusive: 0 to 119 is 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace velkar::platform
