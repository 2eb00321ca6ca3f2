// The terminal that standard error writes to, if any, and the one way text
// reaches standard output and standard error.
#pragma once

#include <string_view>

namespace velkar::platform {

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// The width of that terminal in columns; 0 when it can't be told.
int terminalColumns();

enum class StandardStream { Output, Error };

// Writes UTF-8 text to standard output or standard error and flushes it. A
// Windows console gets it as UTF-16, whatever its code page (the bytes
// themselves would be read in the console's OEM code page and come out
// garbled); pipes and files get the bytes unchanged.
void writeStandard(StandardStream stream, std::string_view utf8);

}  // namespace velkar::platform
