#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velkar::platform {

const std::string_view kPathSeparators = "/";

namespace {
int fdOf(std::intptr_t h) { return static_cast<int>(h); }
}  // namespace

std::expected<File, int> File::open(const std::string& path, Mode mode) {
    int flags = O_CLOEXEC;
    mode_t perms = 0;
    switch (mode) {
        case Mode::Read:
        case Mode::ReadSequential: flags |= O_RDONLY; break;
        case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; perms = 0600; break;
        case Mode::Replace: flags |= O_RDWR | O_CREAT | O_TRUNC; perms = 0666; break;
    }
    int fd = ::open(path.c_str(), flags, perms);
    if (fd < 0) return std::unexpected(errno);
    if (mode == Mode::ReadSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, kClosed);
    }
    return *this;
}

File::~File() { close(); }

std::expected<std::size_t, int> File::read(void* buf, std::size_t n) {
    while (true) {
        ssize_t got = ::read(fdOf(h_), buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

int File::writeAll(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fdOf(h_), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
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

int File::close() {
    if (h_ == kClosed) return 0;
    int fd = fdOf(std::exchange(h_, kClosed));
    return ::close(fd) == 0 ? 0 : errno;
}

std::expected<std::string, int> readFile(const std::string& path) {
    auto f = File::open(path, File::Mode::Read);
    if (!f) return std::unexpected(f.error());
    std::string text;
    char buf[16384];
    while (true) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        text.append(buf, *n);
    }
    return text;
}

std::expected<EntryKind, int> entryKind(const std::string& path, bool followLinks) {
    struct stat st {};
    int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

std::expected<FileStamp, int> regularFileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int renameReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int linkNoReplace(const std::string& existing, const std::string& newPath) {
    return ::link(existing.c_str(), newPath.c_str()) == 0 ? 0 : errno;
}

int makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

}  // namespace velkar::platform
