// Processes: whether one runs, and running a program by argument vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkar::platform {

// Whether a process with this number exists (Linux: the process table;
// Windows: the tasklist check). Numbers below 1 never exist.
bool isProcessRunning(int pid);

struct CommandResult {
    int exitStatus = -1;  // -1 when the program did not end normally
    std::string output;   // everything written to standard output
};

// Runs program (looked up on PATH when it holds no separator) with exactly
// these arguments, no shell involved, standard input and error detached, and
// waits for it. nullopt when it can't be started.
std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args);

// The full path of an executable program found on PATH, if any.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace velkar::platform
