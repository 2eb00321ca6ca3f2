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

util::Result<LockedPart> openLockedPart(const util::Context& ctx, const std::string& path) {
    auto backoff = std::chrono::milliseconds(5);
    while (true) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        // Not truncated here: another process may be writing it right now.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            int err = errno;
            auto failure = util::fail(util::fsError("open", path, err));
            if (err == ENOENT) return LockedPart{-1, err};
            return failure;
        }
        bool locked = false;
        while (true) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) break;  // no locks here (some network shares): go on without
            if (ctx.done()) break;
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
        }
        if (auto e = ctx.err()) {
            ::close(fd);
            return std::unexpected(*e);
        }
        // The holder may have renamed the file onto its target or removed it
        // while this process waited: then the lock is on a file that path no
        // longer names, and writing it would destroy the holder's result.
        struct stat held {}, named {};
        if (locked && (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
                       held.st_ino != named.st_ino)) {
            ::close(fd);
            continue;
        }
        if (::ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            return util::fail(util::fsError("truncate", path, err));
        }
        return LockedPart{fd, 0};
    }
}

}  // namespace velkar::sync
