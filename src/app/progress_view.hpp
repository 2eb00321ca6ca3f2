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
#include <vector>

#include "util/text.hpp"

namespace velkar::app {

using util::formatBytes;
// "0:42", "12:05", "1:02:03".
std::string formatDuration(std::chrono::seconds s);
// A size in few digits: "512 B", "2.5 MiB", "140 MiB".
std::string formatBytesShort(std::int64_t bytes);
// What is special about a file being fetched: "resuming: 120 of 420 MiB
// already here" (resumedFrom: the beginning an earlier attempt left),
// "fetching 3 MiB of 140 MiB by blocks" (fromLocalCopies: what local copies
// give of it); "" for a plain transfer.
std::string transferNote(std::int64_t size, std::int64_t resumedFrom, std::int64_t fromLocalCopies);

class ProgressView {
public:
    enum class Mode {
        Bar,    // redrawn in place (a terminal): the bar, and the file being fetched below it
        Lines,  // one plain line per finished file, no control characters
        Quiet,  // nothing until the summary
    };
    // out: where the view's text goes (standard error, in the terminal's own way).
    using Writer = std::function<void(std::string_view)>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // now: the clock that speed and time left are reckoned by.
    ProgressView(Mode mode, Writer out, int width = 80, Now now = std::chrono::steady_clock::now);

    void analysing(int done, int total);
    void downloadStarted(int files, std::int64_t bytes);
    // A file still streaming: bytes of it written so far (a resumed
    // beginning and blocks of local copies included) of its size.
    void transfer(std::string_view path, std::int64_t bytes, std::int64_t size, std::int64_t resumedFrom,
                  std::int64_t fromLocalCopies);
    // One finished file. fetched: its bytes that came from the server; ok:
    // written and, where the manifest gives a digest, of that digest.
    void fileDone(int done, int total, std::string_view path, std::int64_t size, std::int64_t fetched, bool ok);
    // Removes the bar, so what follows starts on a clean line.
    void finish();
    // A finished line from the process logger (ends in a line feed).
    void logLine(std::string_view line);

private:
    struct Flow {
        std::string path;
        std::int64_t bytes = 0, size = 0, resumedFrom = 0, fromLocalCopies = 0;
        std::int64_t first = 0;  // bytes at its first report: what arrived before is no speed
    };
    void drawLocked(bool force);
    void clearLocked();
    std::string downloadLineLocked();
    const Flow* currentLocked() const;

    Mode mode_;
    Writer out_;
    int width_;
    Now now_;
    std::mutex mu_;
    // The lines as last drawn (none when nothing is shown).
    std::vector<std::string> shown_;
    std::chrono::steady_clock::time_point lastDraw_{};
    // Download state
    bool downloading_ = false;
    std::chrono::steady_clock::time_point started_{};
    int filesTotal_ = 0, filesDone_ = 0;
    std::int64_t bytesTotal_ = 0, bytesDone_ = 0;
    std::int64_t movedDone_ = 0;  // what came over the line for finished files
    std::vector<Flow> flowing_;   // in the order they were first reported
    // Analysis state
    int checked_ = 0, entries_ = 0;
};

}  // namespace velkar::app
