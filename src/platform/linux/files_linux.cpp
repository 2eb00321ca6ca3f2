/*
 * Implements file and folder access on POSIX calls, turning failures into errno values handed back
 * to the caller, while makeFolders builds a worded status instead. File::open picks the flags for
 * a mode and wraps the descriptor, which the other File methods use until close gives it up. Fresh
 * and OpenOrCreate go through openOwnFile, which clears links and special files out of the way.
 * Stamps taken from an open file and from a path come from the same helper, so the two can be
 * compared.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fs_error.hpp"

namespace velkar::platform {

const std::string_view kPathSeparators = "/";

namespace {
int fdOf(std::intptr_t h) { return static_cast<int>(h); }
}  // namespace

namespace {

// tv_sec is widened before the multiplication so the product is formed in 64 bits: 2 s and 5 ns
// give 2000000005.
std::int64_t nsOf(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Device and inode tell which file it is; size and times tell whether it changed. The ctime
// matters because setTimes can put the mtime back to an old value, while the ctime still moves
// forward.
FileStamp stampOf(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nsOf(st.st_mtim), nsOf(st.st_ctim)};
}

// A failed fstat counts as not regular, so the caller closes the descriptor.
bool isRegular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens with O_NOFOLLOW; a link (ELOOP) or a special file at the path is
// removed and the file created anew. With exclusive, O_EXCL refuses whatever
// appears in between; without it, a plain file that appears is taken.
int openOwnFile(const std::string& path, int flags, mode_t perms, bool exclusive) {
    flags |= O_NOFOLLOW;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The first attempt goes without O_EXCL even when exclusive, so an existing plain file is
        // opened at once. Only after something was unlinked must the file be newly created.
        int fd = ::open(path.c_str(), flags | (attempt > 0 && exclusive ? O_EXCL : 0), perms);
        if (fd >= 0) {
            if (isRegular(fd)) return fd;
            ::close(fd);  // a FIFO or device: writing there would hang or go elsewhere
        } else if (errno != ELOOP || (attempt > 0 && exclusive)) {
            return -1;
        }
        // ENOENT means somebody else already removed the entry, which serves as well, so the loop
        // goes on.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    // Reached only without exclusive, when unsuitable entries kept reappearing for 100 rounds; an
    // exclusive second attempt either succeeds or returns.
    errno = EBUSY;
    return -1;
}

}  // namespace

std::expected<File, int> File::open(const std::string& path, Mode mode) {
    // c_str() would end at the NUL, so "a\0b" would open "a", a different file than the one named.
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    int fd = -1;
    switch (mode) {
        case Mode::Read:
        case Mode::ReadSequential: fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); break;
        case Mode::ReadRegular:
        case Mode::ReadOwn: {
            // Non-blocking so that opening a FIFO does not wait for a writer.
            const int nofollow = mode == Mode::ReadOwn ? O_NOFOLLOW : 0;
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow);
            if (fd < 0) break;
            struct stat st {};
            int e = 0;
            // A directory opens without error for reading, so the type has to be checked on the
            // descriptor. Checking the open file rather than the path also rules out a swap
            // between check and use.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            else if (mode == Mode::ReadOwn && st.st_uid != ::geteuid())
                e = EPERM;
            if (e != 0) {
                ::close(fd);
                return std::unexpected(e);
            }
            break;
        }
        // O_EXCL fails with EEXIST for whatever is at the path, a dangling link included. The file
        // is accessible to its owner only.
        case Mode::CreateNew: fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); break;
        case Mode::CreateNewShared:
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            break;
        // Unlike Fresh, this follows a link at the path and truncates its target.
        case Mode::Replace: fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); break;
        case Mode::Fresh: fd = openOwnFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, true); break;
        case Mode::OpenOrCreate: fd = openOwnFile(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666, false); break;
    }
    if (fd < 0) return std::unexpected(errno);
    // Offset and length 0 cover the whole file. It is only a hint to the kernel, so its result
    // doesn't decide whether the open succeeded.
    if (mode == Mode::ReadSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

// May deliver fewer bytes than asked for; 0 means end of file when n is not 0. A call interrupted
// by a signal is repeated.
std::expected<std::size_t, int> File::read(void* buf, std::size_t n) {
    while (true) {
        ssize_t got = ::read(fdOf(h_), buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// pread leaves the file position alone, so this doesn't disturb a sequence of read or writeAll
// calls.
std::expected<std::size_t, int> File::readAt(void* buf, std::size_t n, std::int64_t offset) {
    while (true) {
        ssize_t got = ::pread(fdOf(h_), buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// write may take only part: of 10 bytes with 4 taken, p moves on by 4 and 6 remain. After an
// error, an unknown part of the data may already be in the file.
int File::writeAll(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fdOf(h_), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that takes nothing would repeat forever.
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int File::sync() { return ::fsync(fdOf(h_)) == 0 ? 0 : errno; }

int File::setTimes(std::int64_t secs) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::futimens(fdOf(h_), times) == 0 ? 0 : errno;
}

int File::truncate() {
    if (::ftruncate(fdOf(h_), 0) != 0) return errno;
    // ftruncate doesn't move the position; without the seek, the next write would leave a gap of
    // zeros at the start.
    return ::lseek(fdOf(h_), 0, SEEK_SET) == 0 ? 0 : errno;
}

// Returns EWOULDBLOCK at once when another open of the file holds the lock. The lock belongs to
// the open file, so closing its last descriptor releases it.
int File::tryLock() {
    while (true) {
        if (::flock(fdOf(h_), LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int File::lock() {
    while (true) {
        if (::flock(fdOf(h_), LOCK_EX) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

std::expected<FileStamp, int> File::stamp() const {
    struct stat st {};
    if (::fstat(fdOf(h_), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return stampOf(st);
}

int File::close() {
    if (h_ == kClosed) return 0;
    // The handle is cleared before closing, so a second close returns 0 and can't hit a reused
    // descriptor number. An EINTR isn't retried for the same reason: Linux has released the number
    // by then.
    int fd = fdOf(std::exchange(h_, kClosed));
    return ::close(fd) == 0 ? 0 : errno;
}

// Without followLinks a symbolic link is Other; with it, the target decides, and a dangling link
// gives ENOENT.
std::expected<EntryKind, int> entryKind(const std::string& path, bool followLinks) {
    struct stat st {};
    int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

std::expected<std::vector<std::string>, int> folderEntryNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it
    // starts at 0 and is saved before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return std::unexpected(e);
    return names;
}

std::expected<FileStamp, int> regularFileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return stampOf(st);
}

int renameReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// link fails with EEXIST when newPath is taken, where renameReplacing would overwrite it.
int linkNoReplace(const std::string& existing, const std::string& newPath) {
    return ::link(existing.c_str(), newPath.c_str()) == 0 ? 0 : errno;
}

int makeDirectory(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present, it makes "/a/b", then
// "/a/b/c". Folders that already exist keep their mode.
util::Status makeFolders(const std::string& path, unsigned mode) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) == 0) {
        if (!path.empty() && !S_ISDIR(st.st_mode)) return util::fail(util::fsError("mkdir", path, ENOTDIR));
        return {};
    }
    // A slash at position 0 is the root and ends the recursion. For a new "a/b/" the parent step
    // already makes "a/b", and the EEXIST branch below then accepts it.
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto st2 = makeFolders(path.substr(0, slash), mode); !st2) return st2;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
        return util::fail(util::fsError("mkdir", path, errno));
    }
    // mkdir applies the umask; the bits are set exactly here.
    if (::chmod(path.c_str(), mode) != 0) return util::fail(util::fsError("mkdir", path, errno));
    return {};
}

}  // namespace velkar::platform
