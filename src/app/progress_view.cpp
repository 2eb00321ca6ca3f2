/*
 * Shows the progress of an analysis and of the download after it, as a bar redrawn in place or as
 * plain lines. downloadStarted switches the display from checking to downloading; transfer then
 * updates the files in flight, and fileDone moves them into the totals. Parallel workers may
 * report, so mu_ guards the counters and is held during each out_ call; the methods ending in
 * Locked expect it to be held already. shown_ remembers the rows on screen, which drawLocked and
 * clearLocked need to find their way back over them.
 */
#include "app/progress_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::app {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// Rounds down, so the last cell fills only at 1.0: a fraction of 0.99 at width 30 gives 29 marks
// and one dot. The two brackets come on top of width.
std::string bar(double fraction, int width) {
    width = std::max(width, 5);
    int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

// The unit a size is written in, and the size in it.
int unitOf(std::int64_t bytes) {
    double v = static_cast<double>(std::max<std::int64_t>(bytes, 0));
    int u = 0;
    // Stops at 4, the last index of kUnits; larger sizes stay in TiB.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return u;
}

// bytes in unit u, in few digits: one decimal below 10 unless it is whole.
std::string amountIn(std::int64_t bytes, int u) {
    const double v = static_cast<double>(std::max<std::int64_t>(bytes, 0)) / std::pow(1024.0, u);
    if (u == 0 || v >= 10) return fmt::format("{:.0f}", v);
    std::string s = fmt::format("{:.1f}", v);
    // Also catches values that round up to a whole number: 9.97 becomes "10.0" and then "10".
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// At most width - 1 bytes (the last column stays free, so no terminal
// wraps), cut before a UTF-8 sequence rather than inside it.
std::string fitted(std::string line, int width) {
    const auto room = static_cast<std::size_t>(std::max(width - 1, 1));
    if (line.size() <= room) return line;
    // line[n] is the first byte dropped. If it continues a character, n moves back to that
    // character's lead byte, so the whole character goes: with room 9 and a two-byte character at
    // 8 and 9, 8 bytes remain.
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
    line.resize(n);
    return line;
}

// drawLocked counts each entry as one row, so a control character in a path, such as a newline,
// must not reach the terminal raw.
std::string shownPath(std::string_view path) { return util::escapeControls(util::inSystemSeparators(path)); }

}  // namespace

// 65 seconds give "1:05" and 3725 give "1:02:05"; negative durations count as zero.
std::string formatDuration(std::chrono::seconds s) {
    long long t = std::max<long long>(s.count(), 0);
    if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

std::string formatBytesShort(std::int64_t bytes) {
    const int u = unitOf(bytes);
    return amountIn(bytes, u) + " " + kUnits[u];
}

// A resumed beginning takes precedence over local copies. Its amount is written in the unit of the
// whole size, which is named once: 512 KiB of 2 MiB reads "resuming: 0.5 of 2 MiB already here".
std::string transferNote(std::int64_t size, std::int64_t resumedFrom, std::int64_t fromLocalCopies) {
    if (size <= 0) return "";
    if (resumedFrom > 0)
        return fmt::format("resuming: {} of {} already here", amountIn(std::min(resumedFrom, size), unitOf(size)),
                           formatBytesShort(size));
    if (fromLocalCopies > 0)
        return fmt::format("fetching {} of {} by blocks", formatBytesShort(size - std::min(fromLocalCopies, size)),
                           formatBytesShort(size));
    return "";
}

ProgressView::ProgressView(Mode mode, Writer out, int width, Now now)
    : mode_(mode), out_(std::move(out)), width_(width), now_(std::move(now)) {}

void ProgressView::analysing(int done, int total) {
    if (mode_ != Mode::Bar) return;
    std::lock_guard lk(mu_);
    checked_ = done;
    entries_ = total;
    // The last report is drawn even within the redraw interval, or the bar could stop short of
    // full.
    drawLocked(done == total);
}

void ProgressView::downloadStarted(int files, std::int64_t bytes) {
    std::lock_guard lk(mu_);
    downloading_ = true;
    // Speed and ETA are measured from here, so the time spent checking does not count.
    started_ = now_();
    filesTotal_ = files;
    bytesTotal_ = bytes;
    if (mode_ == Mode::Lines) {
        out_(fmt::format("Downloading {} files ({})\n", files, formatBytes(bytes)));
    } else if (mode_ == Mode::Bar) {
        drawLocked(true);
    }
}

void ProgressView::transfer(std::string_view path, std::int64_t bytes, std::int64_t size, std::int64_t resumedFrom,
                            std::int64_t fromLocalCopies) {
    if (mode_ != Mode::Bar) return;
    std::lock_guard lk(mu_);
    auto it = std::find_if(flowing_.begin(), flowing_.end(), [&](const Flow& f) { return f.path == path; });
    if (it == flowing_.end()) it = flowing_.insert(flowing_.end(), Flow{.path = std::string(path)});
    // Set before bytes, which is clamped to it; the floor of zero keeps the clamp's bounds in
    // order.
    it->size = std::max<std::int64_t>(size, 0);
    it->bytes = std::clamp<std::int64_t>(bytes, 0, it->size);
    it->resumedFrom = resumedFrom;
    it->fromLocalCopies = fromLocalCopies;
    drawLocked(false);
}

void ProgressView::fileDone(int done, int total, std::string_view path, std::int64_t size, std::int64_t fetched,
                            bool ok) {
    std::lock_guard lk(mu_);
    // Reports of parallel workers may arrive out of order: keep the highest.
    filesDone_ = std::max(filesDone_, done);
    // The file leaves flowing_ before its size joins bytesDone_, both under one lock, so no draw
    // counts it twice. A failed file adds no size, but what was fetched for it still counts
    // towards the speed.
    std::erase_if(flowing_, [&](const Flow& f) { return f.path == path; });
    if (ok) bytesDone_ += size;
    movedDone_ += std::max<std::int64_t>(fetched, 0);
    if (mode_ == Mode::Lines) {
        out_(fmt::format("[{}/{}] {}{}\n", done, total, shownPath(path), ok ? "" : "  FAILED"));
    } else if (mode_ == Mode::Bar) {
        drawLocked(done == total);
    }
}

void ProgressView::finish() {
    std::lock_guard lk(mu_);
    clearLocked();
}

// Takes the bar away, writes the line where it stood and draws the bar again below. The line
// should end in a newline, since the redraw starts by returning to column one.
void ProgressView::logLine(std::string_view line) {
    std::lock_guard lk(mu_);
    const bool wasShown = !shown_.empty();
    clearLocked();
    out_(line);
    if (wasShown) drawLocked(true);
}

// The file in flight with the most still to come.
const ProgressView::Flow* ProgressView::currentLocked() const {
    const Flow* best = nullptr;
    for (const auto& f : flowing_)
        if (!best || f.size - f.bytes > best->size - best->bytes) best = &f;
    return best;
}

std::string ProgressView::downloadLineLocked() {
    std::int64_t written = bytesDone_;
    // What came over the line: a resumed beginning and blocks of local
    // copies are no speed.
    // What came over the line, and what is still to come over it: a
    // resumed beginning and blocks of local copies are neither.
    double moved = static_cast<double>(movedDone_);
    double left = static_cast<double>(std::max<std::int64_t>(bytesTotal_ - bytesDone_, 0));
    for (const auto& f : flowing_) {
        written += f.bytes;
        // The share of a file fetched by blocks that comes from the server.
        const double share = f.fromLocalCopies > 0 && f.size > 0
                                 ? static_cast<double>(f.size - f.fromLocalCopies) / static_cast<double>(f.size)
                                 : 1.0;
        // For a file of 100 MiB with 75 in local copies the share is 0.25. At 40 MiB written, 10
        // count as moved, and the 60 to come leave 15 to fetch.
        moved += share < 1.0 ? static_cast<double>(f.bytes) * share
                             : static_cast<double>(std::max<std::int64_t>(f.bytes - f.resumedFrom, 0));
        left -= static_cast<double>(f.size) - static_cast<double>(f.size - f.bytes) * share;
    }
    const double secs = std::chrono::duration<double>(now_() - started_).count();
    // The first half second is too short for a steady figure: speed stays 0 and the ETA shows
    // "-:--".
    const double speed = secs > 0.5 ? moved / secs : 0;  // bytes per second
    const std::string eta =
        speed > 0 ? formatDuration(std::chrono::seconds(static_cast<long long>(std::ceil(std::max(left, 0.0) / speed))))
                  : std::string("-:--");
    // Without bytes to fetch, the count of files drives the bar; with no files either it is full.
    const double frac = bytesTotal_ > 0 ? static_cast<double>(written) / static_cast<double>(bytesTotal_)
                                        : (filesTotal_ ? static_cast<double>(filesDone_) / filesTotal_ : 1.0);
    const std::string tail = fmt::format(" {:3}%  {} / {}  {}/{} files  {:.1f} MiB/s  ETA {}",
                                         static_cast<int>(std::clamp(frac, 0.0, 1.0) * 100), formatBytes(written),
                                         formatBytes(bytesTotal_), filesDone_, filesTotal_, speed / 1048576.0, eta);
    // 14 is "Downloading " plus the two brackets, and the 1 is the free last column. At width 80 a
    // tail of 50 leaves a bar of 15.
    const int room = width_ - 1 - static_cast<int>(tail.size()) - 14;
    return "Downloading " + bar(frac, std::clamp(room, 5, 30)) + tail;
}

void ProgressView::drawLocked(bool force) {
    auto now = now_();
    // Frequent reports would otherwise flood the terminal. A skipped draw loses nothing, as the
    // counters are already updated and the next draw shows them.
    if (!force && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    std::vector<std::string> lines;
    if (downloading_) {
        lines.push_back(downloadLineLocked());
        if (const Flow* f = currentLocked()) {
            std::string file = "  " + shownPath(f->path);
            if (auto note = transferNote(f->size, f->resumedFrom, f->fromLocalCopies); !note.empty())
                file += "  (" + note + ")";
            lines.push_back(std::move(file));
        }
    } else {
        std::string tail = fmt::format(" {}/{} files", checked_, entries_);
        double frac = entries_ ? static_cast<double>(checked_) / entries_ : 1.0;
        int room = width_ - 1 - static_cast<int>(tail.size()) - 11;
        lines.push_back("Checking " + bar(frac, std::min(room, 30)) + tail);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i] = fitted(std::move(lines[i]), width_);
        if (i > 0) text += "\n";
        // Clears the rest of the row, where a longer earlier text would still show.
        text += lines[i] + "\x1b[K";
    }
    // Back to the first line of what is shown, then over it; a line no
    // longer needed is cleared.
    std::string move = "\r";
    // The cursor rests on the last row drawn, so it goes up one row fewer than are shown.
    for (std::size_t i = 1; i < shown_.size(); ++i) move += "\x1b[1A";
    // At most two rows are ever drawn, so one extra row is all there can be. The cursor steps
    // down, clears it and returns to the last row in use.
    if (shown_.size() > lines.size()) text += "\n\x1b[K\x1b[1A";
    out_(move + text);
    shown_ = std::move(lines);
}

void ProgressView::clearLocked() {
    if (shown_.empty()) return;
    std::string text = "\r\x1b[K";
    // Works from the bottom row upwards and leaves the cursor at the start of the first, where the
    // next output begins.
    for (std::size_t i = 1; i < shown_.size(); ++i) text += "\x1b[1A\r\x1b[K";
    out_(text);
    shown_.clear();
}

}  // namespace velkar::app
