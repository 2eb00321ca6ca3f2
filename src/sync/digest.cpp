/*
 * Hashes one file from disk, lending sha256OfFd an open descriptor and a reused read buffer.
 */
#include "sync/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sync/local_scan.hpp"
#include "util/fs_error.hpp"

namespace velkar::sync {

util::Result<std::string> sha256File(const std::string& path) {
    // Large reads keep the per-call overhead far below the hashing itself.
    constexpr std::size_t kChunk = 1 << 20;
    // One buffer per thread: later calls skip the 1 MiB allocation, and concurrent calls can't
    // overwrite each other's data.
    thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail(util::fsError("open", path, errno));
    // Closes fd only after sha256OfFd has returned, also if it throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return sha256OfFd(fd, path, buf.get(), kChunk);
}

}  // namespace velkar::sync
