// The process logger: one line per call on standard error, prefixed
// "YYYY/MM/DD HH:MM:SS " in local time, its control characters written out
// (util::escapeControls).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace velkar::util {

void logLine(std::string_view line);

// Where finished lines (date prefix and line feed included) go instead of
// standard error; empty restores standard error. Called under the logger's
// lock, one line at a time.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);
// Where lines go when no sink takes them: standard error's bytes by default;
// the program's entry points it at the console writer of its system.
void setLogStandardError(LogSink writer);
[[noreturn]] void fatalLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process at once with status 1; nothing bound to
// the normal way out runs.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velkar::util
