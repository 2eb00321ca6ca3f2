// The system's request to end the process while no tray takes it: Ctrl+C
// and termination (Linux: SIGINT, SIGTERM; Windows: the console's Ctrl+C,
// Ctrl+Break and close events).
#pragma once

namespace velkar::platform {

// Called first thing in main, before any thread starts: arranges for the quit
// request to be waited for (Linux: the signals are blocked in every thread),
// ignores broken pipes, and raises the open-file limit to what is allowed.
void prepareProcess();

// Blocks until a quit request arrives.
void waitForQuitRequest();

}  // namespace velkar::platform
