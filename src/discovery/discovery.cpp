#include "discovery/discovery.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/steam_places.hpp"
#include "platform/files.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::discovery {
namespace fs = std::filesystem;

namespace {

bool isFolder(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_directory(util::pathFromUtf8(path), ec);
}

// base + steamapps/common/assettocorsa/AssettoCorsa.exe
std::string gamePathIn(const std::string& base) {
    return util::utf8Of(util::pathFromUtf8(base) / "steamapps" / "common" / "assettocorsa" / "AssettoCorsa.exe");
}

// The first `"path"\s*"([^"]+)"` of a line, captured text only.
std::optional<std::string_view> findPathValue(std::string_view line) {
    constexpr std::string_view key = "\"path\"";
    for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] != '"') continue;
        std::size_t start = i + 1;
        std::size_t end = line.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}

// Lines of a plain file, each at most kMaxLine bytes (a line feed ends a
// line, a carriage return before it is dropped). A longer line, or a file
// that is not a plain file, ends the reading.
class LineReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    explicit LineReader(const std::string& path) {
        if (auto f = platform::File::open(path, platform::File::Mode::ReadRegular)) file_ = std::move(*f);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool ok() const { return file_.isOpen(); }

    bool next(std::string& line) {
        line.clear();
        while (true) {
            if (pos_ == len_) {
                if (eof_) {
                    if (line.empty() || overlong(line)) return false;
                    if (line.back() == '\r') line.pop_back();
                    return true;
                }
                auto n = file_.read(buf_, sizeof buf_);
                if (!n || *n == 0) {
                    eof_ = true;
                    continue;
                }
                pos_ = 0;
                len_ = *n;
            }
            const char* start = buf_ + pos_;
            const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
            line.append(start, take);
            pos_ += take + (nl ? 1 : 0);
            if (overlong(line)) {
                eof_ = true;
                pos_ = len_;
                return false;
            }
            if (nl) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
        }
    }

private:
    // One byte past the limit may be a carriage return before the line feed.
    static bool overlong(const std::string& line) {
        return line.size() > kMaxLine + (line.size() == kMaxLine + 1 && line.back() == '\r' ? 1 : 0);
    }

    platform::File file_;
    char buf_[16384];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

class Candidates {
public:
    void add(const std::string& path) {
        if (path.empty()) return;
        std::string clean = util::cleanNativePath(path);
        if (seen_.contains(clean) || !fileExists(clean)) return;
        seen_.insert(clean);
        list_.push_back(std::move(clean));
    }
    std::vector<std::string> take() { return std::move(list_); }

private:
    std::set<std::string> seen_;  // exact text, letter case included
    std::vector<std::string> list_;
};

}  // namespace

bool fileExists(const std::string& path) {
    // An embedded NUL would silently cut the path short in every system call.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    auto st = fs::status(util::pathFromUtf8(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::vector<std::string> guessSteamRoots(const SearchEnvironment& env) {
    std::vector<std::string> paths;
    // An unset variable names no folder (rather than "Steam" in whatever the
    // working folder happens to be).
    for (const std::string* v : {&env.programFilesX86, &env.programFiles})
        if (!v->empty()) paths.push_back(util::utf8Of(util::pathFromUtf8(*v) / "Steam"));
    for (auto& r : platform::fixedSteamRoots(env.home)) paths.push_back(std::move(r));

    std::vector<std::string> roots;
    for (auto& p : paths)
        if (isFolder(p)) roots.push_back(std::move(p));
    return roots;
}

void parseLibraryFolders(const std::string& vdfPath, const std::function<void(const std::string&)>& visit) {
    // Only a plain file is read (a FIFO would block, a device never end), and
    // never more than one line's limit is held: a longer line ends the read.
    LineReader in(vdfPath);
    if (!in.ok()) return;
    std::string line;
    while (in.next(line)) {
        auto value = findPathValue(line);
        if (!value) continue;
        // The file escapes backslashes: "D:\\SteamLibrary".
        std::string path;
        for (std::size_t i = 0; i < value->size(); ++i) {
            path += (*value)[i];
            if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '\\') ++i;
        }
        std::string folder(util::trimSpace(path));
        if (!folder.empty() && isFolder(folder)) visit(folder);
    }
}

DiscoveryResult autoDiscoverAssettoCorsa(const SearchEnvironment& env) {
    Candidates c;
    for (const auto& p : platform::fixedGamePaths()) c.add(p);
    for (const std::string* v : {&env.programFilesX86Upper, &env.programFilesUpper, &env.programW6432})
        if (!v->empty()) c.add(gamePathIn(util::utf8Of(util::pathFromUtf8(*v) / "Steam")));
    for (const auto& root : guessSteamRoots(env)) {
        c.add(gamePathIn(root));
        parseLibraryFolders(util::utf8Of(util::pathFromUtf8(root) / "steamapps" / "libraryfolders.vdf"),
                            [&](const std::string& lib) { c.add(gamePathIn(lib)); });
    }
    if (!env.steam.empty()) c.add(gamePathIn(env.steam));

    DiscoveryResult r;
    r.candidates = c.take();
    if (!r.candidates.empty()) r.best = r.candidates.front();
    return r;
}

}  // namespace velkar::discovery
