#include "sync/digest_cache.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "util/hex.hpp"
#include "util/fs_error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

// File layout, all integers little-endian:
//   magic (8 bytes) | entry count (u64) | entries | SHA-256 of everything before (32 bytes)
// entry: device, inode (u64) | size, mtime ns, ctime ns, last use s (i64) |
//        digest (32 bytes) | path length (u32) | path bytes
constexpr char kMagic[8] = {'V', 'L', 'K', 'H', 'A', 'S', 'H', '1'};
constexpr std::size_t kDigestLen = 32;
constexpr std::size_t kMaxPathLen = 64 * 1024;
constexpr std::size_t kMaxFileBytes = 256u * 1024 * 1024;
// Last-use times are refreshed at most this often, so a plain re-analysis
// does not rewrite the file.
constexpr std::int64_t kUseGranularitySec = 24 * 3600;

using Digest = platform::Sha256::Digest;

struct Entry {
    FileStamp stamp;
    Digest digest{};
    std::int64_t usedSec = 0;
};
using Map = std::unordered_map<std::string, Entry>;

std::int64_t nowSec() { return static_cast<std::int64_t>(std::time(nullptr)); }

void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class Reader {
public:
    explicit Reader(std::string_view d) : d_(d) {}
    bool u64(std::uint64_t& v) {
        if (d_.size() - pos_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool i64(std::int64_t& v) {
        std::uint64_t u;
        if (!u64(u)) return false;
        v = static_cast<std::int64_t>(u);
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (d_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool bytes(std::size_t n, std::string_view& out) {
        if (d_.size() - pos_ < n) return false;
        out = d_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    bool atEnd() const { return pos_ == d_.size(); }

private:
    std::string_view d_;
    std::size_t pos_ = 0;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Digest> fromHex(const std::string& hex) {
    if (hex.size() != 2 * kDigestLen) return std::nullopt;
    Digest d{};
    for (std::size_t i = 0; i < kDigestLen; ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return d;
}

std::string toHex(const Digest& d) { return util::hexLower(d.data(), d.size()); }

// The entries of a cache file, or nullopt when anything about it is off.
std::optional<Map> decode(std::string_view data) {
    if (data.size() < sizeof kMagic + 8 + kDigestLen) return std::nullopt;
    std::string_view body = data.substr(0, data.size() - kDigestLen);
    const Digest sum = platform::Sha256::of(body.data(), body.size());
    if (std::memcmp(sum.data(), data.data() + body.size(), kDigestLen) != 0) return std::nullopt;
    if (body.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) return std::nullopt;
    Reader r(body.substr(sizeof kMagic));
    std::uint64_t count;
    if (!r.u64(count) || count > DigestCache::kMaxEntries) return std::nullopt;
    Map m;
    m.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry e;
        std::uint32_t pathLen;
        std::string_view digest, path;
        if (!r.u64(e.stamp.volume) || !r.u64(e.stamp.fileId) || !r.u64(e.stamp.size) || !r.i64(e.stamp.modifiedNs) ||
            !r.i64(e.stamp.changedNs) || !r.i64(e.usedSec) || !r.bytes(kDigestLen, digest) || !r.u32(pathLen) ||
            pathLen == 0 || pathLen > kMaxPathLen || !r.bytes(pathLen, path))
            return std::nullopt;
        std::memcpy(e.digest.data(), digest.data(), kDigestLen);
        if (!m.emplace(std::string(path), e).second) return std::nullopt;
    }
    if (!r.atEnd()) return std::nullopt;
    return m;
}

// The cache file's bytes, handed to out in pieces of about kPiece bytes
// (never held whole); stops once out returns false.
constexpr std::size_t kPiece = 64 * 1024;

void encode(const Map& m, const platform::PieceWriter& out) {
    platform::Sha256 sum;
    std::string buf(kMagic, sizeof kMagic);
    buf.reserve(kPiece + 1024);
    auto send = [&] {
        sum.update(buf.data(), buf.size());
        const bool ok = out(buf);
        buf.clear();
        return ok;
    };
    putU64(buf, m.size());
    for (const auto& [path, e] : m) {
        putU64(buf, e.stamp.volume);
        putU64(buf, e.stamp.fileId);
        putU64(buf, static_cast<std::uint64_t>(e.stamp.size));
        putU64(buf, static_cast<std::uint64_t>(e.stamp.modifiedNs));
        putU64(buf, static_cast<std::uint64_t>(e.stamp.changedNs));
        putU64(buf, static_cast<std::uint64_t>(e.usedSec));
        buf.append(reinterpret_cast<const char*>(e.digest.data()), kDigestLen);
        putU32(buf, static_cast<std::uint32_t>(path.size()));
        buf.append(path);
        if (buf.size() >= kPiece && !send()) return;
    }
    if (!send()) return;
    const Digest d = sum.finish();
    out(std::string_view(reinterpret_cast<const char*>(d.data()), kDigestLen));
}

std::optional<FileStamp> statPath(const std::string& path) {
    auto st = platform::regularFileStamp(path);
    if (!st) return std::nullopt;
    return *st;
}

// The whole file, or nullopt when it is missing, unreadable or too large.
std::optional<std::string> readSmallFile(const std::string& path) {
    auto data = platform::readWholeFile(path, kMaxFileBytes);
    if (!data) return std::nullopt;
    return std::move(*data);
}

// No fsync: a file cut short by a crash fails its checksum and is discarded,
// which costs one full analysis and nothing else. Owner-only, like its folder.
util::Status writeAtomically(const std::string& file, const Map& m) {
    if (auto dir = platform::parentFolder(file); !dir.empty())
        if (auto r = platform::makeFolders(dir, 0700); !r) return r;
    return platform::replaceFileWith(file, [&](const platform::PieceWriter& write) { encode(m, write); },
                                     {.privateTemp = true});
}

}  // namespace

struct DigestCache::State {
    std::string file;
    mutable std::mutex mu;
    bool loaded = false;
    bool dirty = false;
    // The cache file as last read or written; another stamp means another
    // process saved in between.
    std::optional<FileStamp> fileStamp;
    Map entries;

    // Entries from disk, or nothing (and a warning) when the file is damaged.
    std::optional<Map> readFile() {
        auto data = readSmallFile(file);
        if (!data) return std::nullopt;
        auto m = decode(*data);
        if (!m) util::logf("Warnung: Prüfsummen-Cache {} ist beschädigt und wird verworfen", file);
        return m;
    }

    void ensureLoaded() {
        if (loaded) return;
        loaded = true;
        if (file.empty()) return;
        fileStamp = statPath(file);
        if (auto m = readFile())
            entries = std::move(*m);
        else
            dirty = fileStamp.has_value();  // overwrite a damaged file at the next save
    }

    void store(const std::string& path, const FileStamp& stamp, const std::string& hex) {
        auto d = fromHex(hex);
        if (!d) return;
        ensureLoaded();
        entries.insert_or_assign(path, Entry{stamp, *d, nowSec()});
        dirty = true;
    }

    void evict() {
        if (entries.size() <= kMaxEntries) return;
        std::vector<std::int64_t> used;
        used.reserve(entries.size());
        for (const auto& [p, e] : entries) used.push_back(e.usedSec);
        auto cut = used.begin() + static_cast<std::ptrdiff_t>(used.size() - kMaxEntries);
        std::nth_element(used.begin(), cut, used.end());
        const std::int64_t threshold = *cut;
        // Strictly older ones first, then as many of the threshold age as needed.
        std::erase_if(entries, [&](const auto& kv) { return kv.second.usedSec < threshold; });
        for (auto it = entries.begin(); entries.size() > kMaxEntries && it != entries.end();)
            it = it->second.usedSec == threshold ? entries.erase(it) : std::next(it);
    }
};

DigestCache::DigestCache(std::string file, const util::Clock& clock) : clock_(clock), s_(std::make_unique<State>()) {
    s_->file = std::move(file);
}
DigestCache::~DigestCache() = default;

std::optional<std::string> DigestCache::lookup(const std::string& path, const FileStamp& now) {
    std::lock_guard lk(s_->mu);
    s_->ensureLoaded();
    auto it = s_->entries.find(path);
    if (it == s_->entries.end()) return std::nullopt;
    if (!(it->second.stamp == now)) {
        s_->entries.erase(it);
        s_->dirty = true;
        return std::nullopt;
    }
    std::int64_t t = nowSec();
    // Compared this way round: usedSec comes from the file and may be anything.
    if (it->second.usedSec < t - kUseGranularitySec) {
        it->second.usedSec = t;
        s_->dirty = true;
    }
    return toHex(it->second.digest);
}

void DigestCache::rememberRead(const std::string& path, const FileStamp& stamp, const std::string& hexDigest,
                               std::int64_t readStartNs) {
    const std::int64_t lastChange = std::max(stamp.modifiedNs, stamp.changedNs);
    if (lastChange > readStartNs - kRacyWindowNs) return;
    std::lock_guard lk(s_->mu);
    s_->store(path, stamp, hexDigest);
}

void DigestCache::rememberWritten(const std::string& path, const FileStamp& stamp, const std::string& hexDigest) {
    std::lock_guard lk(s_->mu);
    s_->store(path, stamp, hexDigest);
}

util::Status DigestCache::save() {
    std::lock_guard lk(s_->mu);
    if (s_->file.empty() || !s_->loaded || !s_->dirty) return {};
    // Keep what another process saved meanwhile for paths this one does not
    // know; every entry is checked against the file before use, so taking a
    // stale one costs a re-hash at most.
    if (auto current = statPath(s_->file); current && current != s_->fileStamp) {
        if (auto disk = s_->readFile())
            for (auto& [path, e] : *disk) s_->entries.try_emplace(path, e);
    }
    s_->evict();
    if (auto st = writeAtomically(s_->file, s_->entries); !st) return st;
    s_->fileStamp = statPath(s_->file);
    s_->dirty = false;
    return {};
}

std::size_t DigestCache::size() const {
    std::lock_guard lk(s_->mu);
    s_->ensureLoaded();
    return s_->entries.size();
}

}  // namespace velkar::sync
