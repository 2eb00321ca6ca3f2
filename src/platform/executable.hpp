// Facts about the running executable and process.
#pragma once

#include <optional>
#include <string>

namespace velkar::platform {

// Absolute path of the running executable, when the system can tell.
std::optional<std::string> executablePath();

// The process number of this process.
int currentPid();

// The first command-line argument as the process was started (set once by main).
void setArgv0(std::string argv0);
const std::string& argv0();

}  // namespace velkar::platform
