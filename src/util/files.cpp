#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs_error.hpp"

namespace velkar::util {
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fsError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fsError("open", path, errno));
    // Read in place into a buffer sized from the file; one byte more than the
    // limit is room enough to tell a file that is too large.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    struct stat st {};
    const std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string text(std::min(expected + 1, cap), '\0');
    std::size_t have = 0;
    while (have < cap) {
        if (have == text.size()) text.resize(std::min(have + std::max<std::size_t>(have, 16384), cap));
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(fsError("read", path, e));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (have > limit) return fail("read " + path + ": file too large");
    text.resize(have);
    return text;
}

Result<int> openFreshFile(const std::string& path, mode_t mode) {
    if (path.find('\0') != std::string::npos) return fail(fsError("open", path, EINVAL));
    constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, mode);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
        ::close(fd);  // a FIFO or device: writing there would hang or go elsewhere
    } else if (errno != ELOOP) {
        return fail(fsError("open", path, errno));
    }
    // A link (ELOOP under O_NOFOLLOW) or a special file: remove the entry
    // itself and create the file anew; O_EXCL refuses whatever appears in
    // between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fsError("open", path, errno));
    fd = ::open(path.c_str(), kFlags | O_EXCL, mode);
    if (fd < 0) return fail(fsError("open", path, errno));
    return fd;
}

Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& opt) {
    const std::string tmp = path + ".tmp";
    auto fd = openFreshFile(tmp, opt.mode);
    if (!fd) return std::unexpected(fd.error());
    auto st = writeAll(*fd, bytes, tmp);
    if (st && opt.syncBeforeRename) ::fsync(*fd);
    if (::close(*fd) != 0 && st) st = fail(fsError("close", tmp, errno));
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        if (!opt.keepTempOnFailedRename) ::unlink(tmp.c_str());
        return fail(fsError("rename", tmp + " " + path, e));
    }
    return {};
}

Status makeFolders(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) == 0) {
        if (!path.empty() && !S_ISDIR(st.st_mode)) return fail(fsError("mkdir", path, ENOTDIR));
        return {};
    }
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto st2 = makeFolders(path.substr(0, slash)); !st2) return st2;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
        return fail(fsError("mkdir", path, errno));
    }
    // mkdir applies the umask; the bits are set exactly here.
    if (::chmod(path.c_str(), 0755) != 0) return fail(fsError("mkdir", path, errno));
    return {};
}

}  // namespace velkar::util
