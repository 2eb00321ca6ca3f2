/*
 * Stamps a message with the local time, escapes it and hands it to one taker: the sink if set,
 * else the standard error writer if set, else stderr itself. The setters swap those targets under
 * the mutex that delivery holds, so neither is replaced while a line passes through it.
 */
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "util/text.hpp"

namespace velkar::util {
namespace {
std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}
LogSink& logSink() {
    static LogSink sink;
    return sink;
}
LogSink& standardError() {
    static LogSink writer;
    return writer;
}
}  // namespace

void logLine(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = prefix;
    // Names and server texts reach log lines: written out, their control
    // characters can't change the terminal or fake a line of their own.
    if (line.ends_with('\n')) line.remove_suffix(1);
    // Only one trailing feed was dropped, so "a\n\n" comes out as "a\x0a" and a single real line
    // feed.
    out.append(escapeControls(line));
    out.push_back('\n');
    // The mutex isn't recursive: a sink or writer must not call logLine or a setter.
    std::lock_guard lk(logMutex());
    if (auto& sink = logSink()) {
        sink(out);
        return;
    }
    if (auto& writer = standardError()) {
        writer(out);
        return;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void setLogSink(LogSink sink) {
    std::lock_guard lk(logMutex());
    logSink() = std::move(sink);
}

void setLogStandardError(LogSink writer) {
    std::lock_guard lk(logMutex());
    standardError() = std::move(writer);
}

void fatalLine(std::string_view line) {
    logLine(line);
    std::_Exit(1);
}

}  // namespace velkar::util
