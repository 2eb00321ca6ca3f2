// The log of a program without a console (velkar.exe on Windows): a file
// beside the configuration that a player, or someone helping them, can find.
#pragma once

#include <cstdint>
#include <string>

namespace velkar::app {

// Above this size the log is moved to "<name>.1" (replacing the one before)
// and started afresh: at most two files of this size stay on disk.
inline constexpr std::uintmax_t kLogFileLimit = 1024 * 1024;

// "velkar.log" beside config.json (created with its folder when needed).
std::string logFilePath();

// From now on every log line goes to path, and still to standard error
// (nowhere when there is none). False when the file can't be opened; the
// log then stays on standard error alone.
bool logToFile(const std::string& path, std::uintmax_t limit = kLogFileLimit);

}  // namespace velkar::app
