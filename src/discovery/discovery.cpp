#include "discovery/discovery.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/steam_places.hpp"

namespace velkar::discovery {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool isFolder(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// base + steamapps/common/assettocorsa/AssettoCorsa.exe
std::string gamePathIn(const std::string& base) {
    return (fs::path(base) / "steamapps" / "common" / "assettocorsa" / "AssettoCorsa.exe").string();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The first `"path"\s*"([^"]+)"` of a line, captured text only.
std::optional<std::string_view> findPathValue(std::string_view line) {
    constexpr std::string_view key = "\"path\"";
    for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' ||
                                   line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] != '"') continue;
        std::size_t start = i + 1;
        std::size_t end = line.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}

class Candidates {
public:
    void add(const std::string& path) {
        if (path.empty()) return;
        std::string clean = cleanPath(path);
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

std::string cleanPath(const std::string& path) {
    if (path.empty()) return path;
    fs::path p = fs::path(path).lexically_normal();
    p.make_preferred();
    std::string s = p.string();
    // "a/b/" -> "a/b", but a bare root stays as it is.
    while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator))) {
        fs::path without(s.substr(0, s.size() - 1));
        if (without.has_root_path() && without == without.root_path()) break;
        s.pop_back();
    }
    return s.empty() ? "." : s;
}

bool fileExists(const std::string& path) {
    // An embedded NUL would silently cut the path short in every system call.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::vector<std::string> guessSteamRoots() {
    std::vector<std::string> paths;
    // An unset variable names no folder (rather than "Steam" in whatever the
    // working folder happens to be).
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"})
        if (auto v = env(var); !v.empty()) paths.push_back((fs::path(v) / "Steam").string());
    for (auto& r : platform::fixedSteamRoots()) paths.push_back(std::move(r));

    std::vector<std::string> roots;
    for (auto& p : paths)
        if (isFolder(p)) roots.push_back(std::move(p));
    return roots;
}

void parseLibraryFolders(const std::string& vdfPath, const std::function<void(const std::string&)>& visit) {
    if (vdfPath.find('\0') != std::string::npos) return;
    std::ifstream in(vdfPath, std::ios::binary);
    if (!in) return;
    constexpr std::size_t kMaxLine = 64 * 1024;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLine) return;
        auto value = findPathValue(line);
        if (!value) continue;
        // The file escapes backslashes: "D:\\SteamLibrary".
        std::string path;
        for (std::size_t i = 0; i < value->size(); ++i) {
            path += (*value)[i];
            if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '\\') ++i;
        }
        std::string folder(trim(path));
        if (!folder.empty() && isFolder(folder)) visit(folder);
    }
}

DiscoveryResult autoDiscoverAssettoCorsa() {
    Candidates c;
    for (const auto& p : platform::fixedGamePaths()) c.add(p);
    for (const char* var : {"PROGRAMFILES(X86)", "PROGRAMFILES", "PROGRAMW6432"})
        if (auto v = env(var); !v.empty()) c.add(gamePathIn((fs::path(v) / "Steam").string()));
    for (const auto& root : guessSteamRoots()) {
        c.add(gamePathIn(root));
        parseLibraryFolders((fs::path(root) / "steamapps" / "libraryfolders.vdf").string(),
                            [&](const std::string& lib) { c.add(gamePathIn(lib)); });
    }
    if (auto steam = env("STEAM"); !steam.empty()) c.add(gamePathIn(steam));

    DiscoveryResult r;
    r.candidates = c.take();
    if (!r.candidates.empty()) r.best = r.candidates.front();
    return r;
}

}  // namespace velkar::discovery
