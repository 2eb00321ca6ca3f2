/*
 * Keeps the log in a file of bounded size beside the configuration. logToFile creates the folder,
 * opens a LogFile and installs it as the log sink; from then on LogFile::write appends each line
 * and copies it to standard error. When a line would pass the limit, the file is first renamed and
 * a new one begun.
 */
#include "app/log_file.hpp"
#include "app/runtime.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/files.hpp"
#include "platform/terminal.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace velkar::app {
namespace fs = std::filesystem;

namespace {

class LogFile {
public:
    LogFile(fs::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}

    bool open() {
        std::error_code ec;
        auto size = fs::file_size(path_, ec);
        if (!ec && size >= limit_) rotate();
        out_.open(path_, std::ios::binary | std::ios::app);
        size_ = ec ? 0 : fs::file_size(path_, ec);
        if (ec) size_ = 0;
        return out_.is_open();
    }

    // Called under the logger's lock.
    void write(std::string_view line) {
        // An empty file takes a line of whatever length. With a limit of 100, 90 bytes written and
        // 20 to come, the file is moved first.
        if (size_ > 0 && size_ + line.size() > limit_) {
            out_.close();
            rotate();
            out_.open(path_, std::ios::binary | std::ios::app);
            std::error_code ec;
            // Measured again because the rename may have failed: the old size then remains and the
            // next line tries once more.
            size_ = fs::file_size(path_, ec);
            if (ec) size_ = 0;
        }
        if (out_.is_open()) {
            out_.write(line.data(), static_cast<std::streamsize>(line.size()));
            out_.flush();
            size_ += line.size();
        }
        platform::writeStandard(platform::StandardStream::Error, line);
    }

private:
    // Another process still writing the file (a second start) can keep the
    // rename from happening on Windows: the file then grows a little more
    // and is moved on the next try.
    void rotate() {
        std::error_code ec;
        auto old = path_;
        old += ".1";
        fs::rename(path_, old, ec);
    }

    fs::path path_;
    std::uintmax_t limit_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
};

}  // namespace

std::string logFilePath() {
    const auto folder = util::pathFromUtf8(readRuntime().configPath).parent_path();
    return util::utf8Of(folder / "velkar.log");
}

bool logToFile(const std::string& path, std::uintmax_t limit) {
    const auto p = util::pathFromUtf8(path);
    if (p.has_parent_path()) {
        if (auto st = platform::makeFolders(util::utf8Of(p.parent_path())); !st) return false;
    }
    auto file = std::make_shared<LogFile>(p, limit);
    if (!file->open()) return false;
    // The lambda shares ownership, so the file stays open for as long as the sink exists.
    util::setLogSink([file](std::string_view line) { file->write(line); });
    return true;
}

}  // namespace velkar::app
