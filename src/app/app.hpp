// The process's main flow: start-up, serving until Quit, orderly way out.
#pragma once

#include <string>

#include "sync/engine.hpp"

namespace velkar::app {

// Returns the exit status.
int run();

// Ends the process at once with status: logs flushed, no destructors run, no
// thread waited for (work still running ends with the process).
[[noreturn]] void endProcess(int status);

// Port text from VELKAR_PORT, else PORT, else "8787" (used unchanged).
std::string listeningPort();
// Where the sync engine talks to: VELKAR_SYNC_URL when set and not empty,
// else the build's base URL; the program name from the first argument; the
// digest cache beside the configuration unless VELKAR_HASH_CACHE is 0.
sync::EngineSettings syncEngineSettings();
// "http://localhost:<port>", without the port for port 80.
std::string localURL(const std::string& port);

}  // namespace velkar::app
