// Processes: whether one runs, and running a program by argument vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/context.hpp"

namespace velkar::platform {

// Whether a process with this number exists (Linux: the process table;
// Windows: the tasklist check). Numbers below 1 never exist.
bool isProcessRunning(int pid);

struct CommandResult {
    int exitStatus = -1;  // -1 when the program did not end normally
    std::string output;   // everything written to standard output
};

// Runs program (looked up on PATH when it holds no separator) with exactly
// these arguments, no shell involved, and waits for it. The child gets
// standard input and error on the null device, standard output on a pipe,
// no other descriptor of this process, and (Linux) no signal blocked or
// ignored, whatever this process holds. When ctx is cancelled before the
// program ends, the program and what it started are ended (exitStatus -1);
// a deadline alone ends nothing. nullopt when it can't be started.
std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                        const util::Context& ctx = util::Context::background());

// The full path of an executable program found on PATH, if any.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace velkar::platform
