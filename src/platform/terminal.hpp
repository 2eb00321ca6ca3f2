// The terminal that standard error writes to, if any.
#pragma once

namespace velkar::platform {

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// The width of that terminal in columns; 0 when it can't be told.
int terminalColumns();

}  // namespace velkar::platform
