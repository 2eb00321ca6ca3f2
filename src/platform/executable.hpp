// Facts about the running executable and process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::platform {

// Absolute path of the running executable, when the system can tell.
std::optional<std::string> executablePath();

// The process number of this process.
int currentPid();

// The process's command line as UTF-8, program name first. On Windows it is
// read from the system in UTF-16 (argv holds the ANSI code page's idea of
// it, which loses every character outside that page); elsewhere it is argv.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The system and processor this build is for, as Velkar's releases name
// them: "linux-x64", "windows-x64".
std::string_view buildPlatformName();

// The first command-line argument as the process was started (set once by main).
void setArgv0(std::string argv0);
const std::string& argv0();

}  // namespace velkar::platform
