#include "file_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "util/fs_error.hpp"

namespace velkar::publish {
namespace {

constexpr unsigned kFilePerms = 0644;

// write() may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty.
util::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::fsError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A new file of our own at path, 0644 whatever the umask.
util::Result<Fd> createFile(const std::string& path) {
    // O_EXCL makes an existing name an error, so a file that is already there is never
    // overwritten, nor one it shares its inode with through a hard link.
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFilePerms));
    if (out.fd < 0) return util::fail(util::fsError("create", path, errno));
    // The umask cuts down the mode given to open(): with 0077 the file would start as 0600.
    // fchmod() is not subject to it.
    if (::fchmod(out.fd, kFilePerms) != 0) return util::fail(util::fsError("set permissions of", path, errno));
    return out;
}

// Closes a file written in full, its way to the disk started (flushFiles waits).
util::Status finish(Fd& out, const std::string& path) {
    ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    int fd = out.fd;
    // Given up before close(), so that the destructor does not close the same number a second
    // time, even when close() reports an error.
    out.fd = -1;
    if (::close(fd) != 0) return util::fail(util::fsError("close", path, errno));
    return {};
}

util::Status copyBytes(int in, int out, const SourceFile& src, const std::string& target) {
    // A clone where the file system shares blocks (btrfs, XFS): no bytes are
    // written, and the copy still changes apart from the source.
    if (::ioctl(out, FICLONE, in) == 0) return {};
    // Else in the kernel where it can.
    while (true) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return util::fail(util::fsError("copy", src.path + " " + target, errno));
    }
    constexpr std::size_t kChunk = 1 << 20;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    while (true) {
        ssize_t n = ::read(in, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::fsError("read", src.path, errno));
        }
        if (n == 0) return {};
        if (auto st = writeAll(out, {buf.get(), static_cast<std::size_t>(n)}, target); !st) return st;
    }
}

util::Status copyInto(const SourceFile& src, const std::string& target) {
    auto in = openScanned(src);
    if (!in) return std::unexpected(in.error());
    auto out = createFile(target);
    if (!out) return std::unexpected(out.error());
    // copy_file_range continues from the offsets, so the fallback picks up
    // where a partial kernel copy stopped.
    if (auto st = copyBytes(in->fd, out->fd, src, target); !st) return st;
    // Checked after the last byte, so a source written to during the copy is refused instead of
    // published half old, half new.
    struct stat st {};
    if (::fstat(in->fd, &st) != 0 || !(stampOf(st) == src.stamp))
        return util::fail(src.path + ": changed while it was copied; publish again when it is written");
    timespec times[2];
    // Set after the content, because each write moves the modification time. stillServes() later
    // recognises the copy by it. A stamp of 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    times[0].tv_sec = times[1].tv_sec = src.stamp.mtimeNs / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = src.stamp.mtimeNs % 1'000'000'000;
    if (::futimens(out->fd, times) != 0) return util::fail(util::fsError("set times of", target, errno));
    return finish(*out, target);
}

// An inode number is unique only within its device, so both have to match.
bool sameFile(const struct stat& st, const SourceFile& src) {
    return static_cast<std::uint64_t>(st.st_dev) == src.device &&
           static_cast<std::uint64_t>(st.st_ino) == src.stamp.inode;
}

}  // namespace

Fd::~Fd() {
    // A moved-from Fd holds -1 and closes nothing.
    if (fd >= 0) ::close(fd);
}

util::Result<Fd> openScanned(const SourceFile& src) {
    // Non-blocking: a FIFO put in the file's place must not hang the open.
    Fd in(::open(src.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return util::fail(util::fsError("open", src.path, errno));
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // read, whatever happens to the name.
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return util::fail(util::fsError("stat", src.path, errno));
    if (!S_ISREG(st.st_mode) || !sameFile(st, src))
        return util::fail(src.path + ": replaced by another file while publishing; publish again");
    return in;
}

// Fails when path exists. After a failed write the partial file stays, and removing it is up to
// the caller.
util::Status writeNewFile(const std::string& path, std::string_view bytes) {
    auto out = createFile(path);
    if (!out) return std::unexpected(out.error());
    if (auto st = writeAll(out->fd, bytes, path); !st) return st;
    return finish(*out, path);
}

util::Status flushFiles(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        // The descriptors that wrote the files are closed by now; a new one serves as well, since
        // fdatasync() flushes the file's data whoever wrote it.
        Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (f.fd < 0) return util::fail(util::fsError("open", path, errno));
        if (::fdatasync(f.fd) != 0) return util::fail(util::fsError("flush", path, errno));
    }
    return {};
}

// The first test refuses extra bits, the second missing ones: 0664 fails on the group's write bit,
// 0600 on the read bits of group and others.
bool servablePerms(unsigned perms) { return (perms & ~kFilePerms) == 0 && (perms & 0444) == 0444; }

bool stillServes(const SourceFile& src, const struct stat& published, bool contentUnchanged, bool copies) {
    if (!S_ISREG(published.st_mode)) return false;
    const unsigned perms = published.st_mode & 07777;
    if (sameFile(published, src)) return !copies && servablePerms(perms);
    return contentUnchanged && perms == kFilePerms && published.st_size == src.stamp.size &&
           stampOf(published).mtimeNs == src.stamp.mtimeNs;
}

util::Result<Placement> placeFile(const SourceFile& src, const std::string& target, const std::string& previous,
                                  bool contentUnchanged, bool copies) {
    struct stat st {};
    if (!previous.empty() && ::lstat(previous.c_str(), &st) == 0 &&
        stillServes(src, st, contentUnchanged, copies) && ::link(previous.c_str(), target.c_str()) == 0)
        return Placement::Kept;
    if (!copies && servablePerms(src.perms) &&
        ::linkat(AT_FDCWD, src.path.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // What got linked must be the file scanned, with its permissions still
        // fit to serve; anything else is taken back and copied (or refused).
        if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && sameFile(st, src) &&
            servablePerms(st.st_mode & 07777))
            return Placement::Linked;
        ::unlink(target.c_str());
    }
    // Another file system, one without links, links refused for files of
    // another owner, or permissions a published file must not carry.
    if (auto c = copyInto(src, target); !c) {
        ::unlink(target.c_str());
        return std::unexpected(c.error());
    }
    return Placement::Copied;
}

util::Status removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return util::fail(util::fsError("remove", path, ec.value()));
    return {};
}

}  // namespace velkar::publish
