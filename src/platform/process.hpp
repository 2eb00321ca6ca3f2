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

// The file name of the program a running process runs ("velkar",
// "acs.exe"), when the system tells (Linux: the executable's name, else the
// kernel's short name of at most 15 bytes).
std::optional<std::string> processProgramName(int pid);

// Whether a running process belongs to the user this process runs as
// (Linux: the owner of /proc/<pid>; Windows: the user of its token, or its
// session when the token can't be read). False when it can't be told.
bool processIsOurUser(int pid);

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

// The processors this process may run on (its affinity; at least 1): fewer
// than the machine has when it was started pinned to some of them.
int usableProcessors();

}  // namespace velkar::platform
