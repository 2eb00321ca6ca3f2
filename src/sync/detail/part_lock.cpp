#include "sync/detail/part_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/fs_error.hpp"

namespace velkar::sync {
namespace {

// Gives up on a name that keeps turning into a link or special file, or keeps
// being replaced under the waiting writer.
constexpr int kMaxAttempts = 100;

}  // namespace

util::Result<platform::File> openLockedPart(const util::Context& ctx, const std::string& path, int* openErrno,
                                            bool keepContent, std::uint64_t* size) {
    if (openErrno) *openErrno = 0;
    if (path.find('\0') != std::string::npos) return util::fail(util::fsError("open", path, EINVAL));
    auto backoff = std::chrono::milliseconds(5);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        // Not truncated here: another process may be writing it right now.
        // A link or special file at the name is replaced, never followed.
        auto file = platform::File::open(path, platform::File::Mode::OpenOrCreate);
        if (!file) {
            if (openErrno) *openErrno = file.error();
            return util::fail(util::fsError("open", path, file.error()));
        }
        auto held = file->stamp();
        if (!held) continue;  // replaced by something else meanwhile: open again
        bool locked = false;
        bool gaveUp = false;
        while (true) {
            const int e = file->tryLock();
            if (e == 0) {
                locked = true;
                break;
            }
            if (e != EWOULDBLOCK) break;  // no locks on this file system: go on without
            if (ctx.done()) {
                gaveUp = true;
                break;
            }
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
        }
        // Only a writer that gave up waiting for another returns here. A file
        // this one holds goes back to the caller even when ctx has ended
        // meanwhile: it may have just created it, and only the caller's
        // clean-up knows whether to remove it or keep it.
        if (gaveUp) {
            if (auto e = ctx.err()) return std::unexpected(*e);
        }
        // The holder may have renamed the file onto its target or removed it
        // while this writer waited: then the lock is on a file that path no
        // longer names, and emptying it would destroy the holder's result.
        std::uint64_t leftover = held->size;
        if (locked) {
            auto named = platform::regularFileStamp(path);
            if (!named || named->volume != held->volume || named->fileId != held->fileId) continue;
            leftover = named->size;  // as the last holder left it
        }
        // Only a leftover needs emptying. On ext4 a truncation to zero also
        // makes close() start writing the new data back at once, which costs
        // more than the whole transfer of a small file.
        if (leftover != 0 && !keepContent) {
            if (int e = file->truncate(); e != 0) return util::fail(util::fsError("open", path, e));
        }
        if (size) *size = keepContent ? leftover : 0;
        return std::move(*file);
    }
    return util::fail(util::fsError("open", path, EBUSY));
}

std::string deltaSourceOf(const std::string& part) { return part + ".old"; }

std::optional<platform::File> takeIdleFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    auto file = platform::File::open(path, platform::File::Mode::ReadOwn);
    if (!file || file->tryLock() != 0) return std::nullopt;
    // Holding the lock, and path still names the locked file: no writer can
    // be filling it, and one that waits for it finds the name gone once it
    // is removed, and starts a file of its own.
    auto held = file->stamp();
    auto named = platform::regularFileStamp(path);
    if (!held || !named || named->volume != held->volume || named->fileId != held->fileId) return std::nullopt;
    return std::move(*file);
}

void removeStalePart(const std::string& path, bool withDeltaSource) {
    if (auto held = takeIdleFile(path)) {
        // With the record of what it was the beginning of, if it was kept.
        platform::removeFile(path + ".meta");
        platform::removeFile(path);
    }
    if (withDeltaSource) {
        const std::string source = deltaSourceOf(path);
        if (auto held = takeIdleFile(source)) platform::removeFile(source);
    }
}

}  // namespace velkar::sync
