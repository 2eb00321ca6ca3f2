// Whether the game runs: its programs looked up by name in the process list,
// without starting a process.
#pragma once

#include <string_view>
#include <vector>

namespace velkar::platform {

// The game's programs: the two game executables and the launcher.
const std::vector<std::string_view>& gameProgramNames();

// Whether a process that shows itself as comm (Linux: the kernel's short
// name, cut to 15 bytes) with the first command-line argument argv0 runs one
// of the named programs. Names compare without regard to ASCII letter case;
// argv0 may be a Windows path (as under Wine/Proton) or a Unix one.
bool processIsNamed(std::string_view comm, std::string_view argv0, const std::vector<std::string_view>& names);

// Whether any running process of this user is one of the named programs
// (Linux: a walk of /proc, passing over zombies; Windows: a process
// snapshot). False when the list can't be read.
bool anyProcessNamed(const std::vector<std::string_view>& names);

}  // namespace velkar::platform
