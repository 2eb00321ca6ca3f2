/*
 * Turns the digest cache file into a map and back. load fills old_, which find looks in; put fills
 * current_, which is what save writes. The two maps never mix, so a digest that find returned
 * lasts into the next run only if the caller hands it to put again.
 */
#include "source_digest_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace velkar::publish {
namespace {

// One line per file: series, path, size, mtime in ns, inode, digest, split by
// tabs. Names with control characters are never published, so a tab or a
// line feed never occurs inside a field.
constexpr std::string_view kHeader = "velkar-publish digest cache 1\n";

// The number must fill the whole field: an empty field, an overflow or "12x", where parsing stops
// at the x, gives false.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

SourceDigestCache SourceDigestCache::load(const std::string& path) {
    SourceDigestCache cache;
    auto text = platform::readWholeFile(path);
    // A file that starts with any other header counts as empty, so a change to the line format
    // needs a change to kHeader too.
    if (!text || !std::string_view(*text).starts_with(kHeader)) return cache;
    std::string_view rest = std::string_view(*text).substr(kHeader.size());
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;  // a cut last line is ignored
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        std::string_view f[6];
        int n = 0;
        // n ends as the index of the last field. Five tabs leave the loop at n == 5; fewer leave
        // it earlier, and a sixth tab lets n reach 6, so the test for 5 below refuses both.
        for (; n < 6; ++n) {
            auto tab = line.find('\t');
            f[n] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        Entry e;
        if (n != 5 || f[5].size() != 64 || !parseNumber(f[2], e.stamp.size) || !parseNumber(f[3], e.stamp.mtimeNs) ||
            !parseNumber(f[4], e.stamp.inode))
            continue;
        e.digest = std::string(f[5]);
        // emplace keeps the first of two lines for the same file.
        cache.old_.emplace(key(std::string(f[0]), std::string(f[1])), std::move(e));
    }
    return cache;
}

const std::string* SourceDigestCache::find(const std::string& series, const std::string& rel,
                                           const SourceStamp& stamp) const {
    auto it = old_.find(key(series, rel));
    if (it == old_.end() || !(it->second.stamp == stamp)) return nullptr;
    return &it->second.digest;
}

void SourceDigestCache::put(const std::string& series, const std::string& rel, const SourceStamp& stamp,
                            std::string digest, std::int64_t readStartNs) {
    if (stamp.mtimeNs > readStartNs - platform::kRacyWindowNs) return;
    current_.insert_or_assign(key(series, rel), Entry{stamp, std::move(digest)});
}

util::Status SourceDigestCache::save(const std::string& path) const {
    std::vector<const std::pair<const std::string, Entry>*> rows;
    rows.reserve(current_.size());
    for (const auto& kv : current_) rows.push_back(&kv);
    // The map has no fixed order. Sorting makes equal entries give equal bytes, which the
    // comparison before the write relies on.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out(kHeader);
    for (const auto* r : rows) {
        std::string_view k = r->first;
        // key() joined the two with a NUL, which no file name can hold, so the first one is the
        // border.
        auto nul = k.find('\0');
        out.append(k.substr(0, nul)).push_back('\t');
        out.append(k.substr(nul + 1)).push_back('\t');
        out.append(std::to_string(r->second.stamp.size)).push_back('\t');
        out.append(std::to_string(r->second.stamp.mtimeNs)).push_back('\t');
        out.append(std::to_string(r->second.stamp.inode)).push_back('\t');
        out.append(r->second.digest).push_back('\n');
    }
    if (auto old = platform::readWholeFile(path); old && *old == out) return {};
    return platform::replaceFile(path, out);
}

}  // namespace velkar::publish
