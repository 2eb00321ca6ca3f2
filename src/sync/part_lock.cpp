#include "sync/part_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

util::Result<int> openLockedPart(const util::Context& ctx, const std::string& path, int* openErrno) {
    if (openErrno) *openErrno = 0;
    if (path.find('\0') != std::string::npos) return util::fail(util::fsError("open", path, EINVAL));
    auto backoff = std::chrono::milliseconds(5);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        // Not truncated here: another process may be writing it right now.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != ELOOP) {
                if (openErrno) *openErrno = errno;
                return util::fail(util::fsError("open", path, errno));
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::fsError("open", path, errno));
            continue;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            // A FIFO or device: writing there would hang or go elsewhere.
            ::close(fd);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::fsError("open", path, errno));
            continue;
        }
        bool locked = false;
        while (true) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) break;  // no locks on this file system: go on without
            if (ctx.done()) break;
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
        }
        if (auto e = ctx.err()) {
            ::close(fd);
            return std::unexpected(*e);
        }
        // The holder may have renamed the file onto its target or removed it
        // while this writer waited: then the lock is on a file that path no
        // longer names, and emptying it would destroy the holder's result.
        struct stat named {};
        if (locked && (::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
            ::close(fd);
            continue;
        }
        // Only a leftover needs emptying. On ext4 a truncation to zero also
        // makes close() start writing the new data back at once, which costs
        // more than the whole transfer of a small file.
        const off_t leftover = locked ? named.st_size : held.st_size;
        if (leftover != 0 && ::ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            return util::fail(util::fsError("open", path, err));
        }
        return fd;
    }
    return util::fail(util::fsError("open", path, EBUSY));
}

}  // namespace velkar::sync
