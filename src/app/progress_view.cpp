#include "app/progress_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace velkar::app {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string bar(double fraction, int width) {
    width = std::max(width, 5);
    int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

}  // namespace

std::string formatDuration(std::chrono::seconds s) {
    long long t = std::max<long long>(s.count(), 0);
    if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

ProgressView::ProgressView(Mode mode, Writer out, int width) : mode_(mode), out_(std::move(out)), width_(width) {}

void ProgressView::analysing(int done, int total) {
    if (mode_ != Mode::Bar) return;
    std::lock_guard lk(mu_);
    checked_ = done;
    entries_ = total;
    drawLocked(done == total);
}

void ProgressView::downloadStarted(int files, std::int64_t bytes) {
    std::lock_guard lk(mu_);
    downloading_ = true;
    filesTotal_ = files;
    bytesTotal_ = bytes;
    if (mode_ == Mode::Lines) {
        out_(fmt::format("Downloading {} files ({})\n", files, formatBytes(bytes)));
    } else if (mode_ == Mode::Bar) {
        drawLocked(true);
    }
}

void ProgressView::fileDone(int done, int total, double speedMiBps, std::chrono::seconds eta, std::string_view path,
                            std::int64_t size, bool ok) {
    std::lock_guard lk(mu_);
    // Reports of parallel workers may arrive out of order: keep the highest.
    filesDone_ = std::max(filesDone_, done);
    if (ok) bytesDone_ += size;
    speed_ = speedMiBps;
    eta_ = eta;
    if (mode_ == Mode::Lines) {
        out_(fmt::format("[{}/{}] {}{}\n", done, total, util::escapeControls(path), ok ? "" : "  FAILED"));
    } else if (mode_ == Mode::Bar) {
        drawLocked(done == total);
    }
}

void ProgressView::finish() {
    std::lock_guard lk(mu_);
    clearLocked();
}

void ProgressView::logLine(std::string_view line) {
    std::lock_guard lk(mu_);
    const std::string shown = current_;
    clearLocked();
    out_(line);
    if (!shown.empty()) drawLocked(true);
}

void ProgressView::drawLocked(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    std::string line;
    if (downloading_) {
        std::string tail = fmt::format(" {}/{} files  {} / {}  {:.1f} MiB/s  ETA {}", filesDone_, filesTotal_,
                                       formatBytes(bytesDone_), formatBytes(bytesTotal_), speed_, formatDuration(eta_));
        double frac = bytesTotal_ > 0 ? static_cast<double>(bytesDone_) / static_cast<double>(bytesTotal_)
                                      : (filesTotal_ ? static_cast<double>(filesDone_) / filesTotal_ : 1.0);
        int room = width_ - 1 - static_cast<int>(tail.size()) - 14;
        line = "Downloading " + bar(frac, std::min(room, 30)) + tail;
    } else {
        std::string tail = fmt::format(" {}/{} files", checked_, entries_);
        double frac = entries_ ? static_cast<double>(checked_) / entries_ : 1.0;
        int room = width_ - 1 - static_cast<int>(tail.size()) - 11;
        line = "Checking " + bar(frac, std::min(room, 30)) + tail;
    }
    if (static_cast<int>(line.size()) >= width_) line.resize(static_cast<std::size_t>(std::max(width_ - 1, 1)));
    out_("\r" + line + "\x1b[K");
    current_ = line;
}

void ProgressView::clearLocked() {
    if (current_.empty()) return;
    out_("\r\x1b[K");
    current_.clear();
}

}  // namespace velkar::app
