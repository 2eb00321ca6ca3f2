// Remembered SHA-256 digests of local files, so an analysis of an unchanged
// installation reads no file content. An entry is used only while the file is
// provably the one that was hashed: same device and inode, size, and
// modification and change times to the nanosecond. The cache lives in one
// file that is written atomically and discarded whole when it is damaged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Entries are keyed by path and checked against the file's platform::FileStamp.
// Every write, every replacement and every change of a file's metadata moves
// at least one of its fields: userland can set the modification time back,
// but not the change time.
using platform::FileStamp;

class DigestCache {
public:
    // Digests read within this of the file's last change are not remembered.
    static constexpr std::int64_t kRacyWindowNs = platform::kRacyWindowNs;
    // Entries kept at most; the least recently used go first.
    static constexpr std::size_t kMaxEntries = 100'000;

    // Backed by `file` (read at first use, written by save()); an empty name
    // keeps the cache in memory only. The clock dates reads for the racy rule.
    explicit DigestCache(std::string file, const util::Clock& clock = util::Clock::system());
    ~DigestCache();
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    // The digest (64 lower-case hex digits) remembered for path, when the
    // file still has exactly this stamp.
    std::optional<std::string> lookup(const std::string& path, const FileStamp& now);

    // A digest computed by reading the file, whose stamp was taken after
    // readStartNs (readStartNs() before opening it). Refused when the file
    // changed within kRacyWindowNs before that moment.
    void rememberRead(const std::string& path, const FileStamp& stamp, const std::string& hexDigest,
                      std::int64_t readStartNs);

    // The digest of content this process has just written and renamed into
    // place; the stamp is the file's right after the rename.
    void rememberWritten(const std::string& path, const FileStamp& stamp, const std::string& hexDigest);

    // Writes the file when something changed since it was read or written,
    // keeping entries another process saved meanwhile for other paths.
    util::Status save();

    std::size_t size() const;

    // Now on the clock that stamps file times, in nanoseconds since 1970.
    std::int64_t readStartNs() const { return clock_.wallNs(); }

private:
    const util::Clock& clock_;
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace velkar::sync
