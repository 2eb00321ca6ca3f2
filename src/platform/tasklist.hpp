// The Windows process check through the system's `tasklist` command. The
// argument vector and the scan of its output are kept portable so they can be
// tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkar::platform {

// {"/FI", "PID eq <pid>", "/NH"}
std::vector<std::string> tasklistArguments(int pid);

// Whether tasklist's output lists the process: some line holds a field equal
// to the decimal number.
bool tasklistOutputListsPid(std::string_view output, int pid);

// Runs tasklist and scans its output; false when it can't be started or fails.
bool isProcessRunningWindows(int pid);

}  // namespace velkar::platform
