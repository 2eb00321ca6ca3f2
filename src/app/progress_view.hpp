// What the command line shows while it works: a redrawn bar on a terminal,
// plain lines otherwise. Log lines of the engine pass through it so they
// never tear the bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace velkar::app {

using util::formatBytes;
// "0:42", "12:05", "1:02:03".
std::string formatDuration(std::chrono::seconds s);

class ProgressView {
public:
    enum class Mode {
        Bar,    // one line redrawn in place (a terminal)
        Lines,  // one plain line per finished file, no control characters
        Quiet,  // nothing until the summary
    };
    // out: where the view's text goes (standard error, in the terminal's own way).
    using Writer = std::function<void(std::string_view)>;
    ProgressView(Mode mode, Writer out, int width = 80);

    void analysing(int done, int total);
    void downloadStarted(int files, std::int64_t bytes);
    // One finished file. ok: written and, where the manifest gives a digest,
    // of that digest.
    void fileDone(int done, int total, double speedMiBps, std::chrono::seconds eta, std::string_view path,
                  std::int64_t size, bool ok);
    // Removes the bar, so what follows starts on a clean line.
    void finish();
    // A finished line from the process logger (ends in a line feed).
    void logLine(std::string_view line);

private:
    void drawLocked(bool force);
    void clearLocked();

    Mode mode_;
    Writer out_;
    int width_;
    std::mutex mu_;
    std::string current_;  // the bar as last drawn ("" when none is shown)
    std::chrono::steady_clock::time_point lastDraw_{};
    // Download state
    bool downloading_ = false;
    int filesTotal_ = 0, filesDone_ = 0;
    std::int64_t bytesTotal_ = 0, bytesDone_ = 0;
    double speed_ = 0;
    std::chrono::seconds eta_{0};
    // Analysis state
    int checked_ = 0, entries_ = 0;
};

}  // namespace velkar::app
