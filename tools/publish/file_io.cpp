#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "util/fs_error.hpp"

namespace velkar::publish {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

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

util::Status copyInto(const SourceFile& src, const std::string& tmp) {
    Fd in(::open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return util::fail(util::fsError("open", src.path, errno));
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return util::fail(util::fsError("open", tmp, errno));
    constexpr std::size_t kChunk = 1 << 20;
    auto buf = std::make_unique<char[]>(kChunk);
    while (true) {
        ssize_t n = ::read(in.fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::fsError("read", src.path, errno));
        }
        if (n == 0) break;
        if (auto st = writeAll(out.fd, {buf.get(), static_cast<std::size_t>(n)}, tmp); !st) return st;
    }
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = src.stamp.mtimeNs / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = src.stamp.mtimeNs % 1'000'000'000;
    if (::futimens(out.fd, times) != 0) return util::fail(util::fsError("set times of", tmp, errno));
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return util::fail(util::fsError("close", tmp, errno));
    return {};
}

}  // namespace

util::Status makeFolders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) return util::fail(util::fsError("mkdir", cur, errno));
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::unlink(cur.c_str()) != 0 || ::mkdir(cur.c_str(), 0755) != 0)
            return util::fail(util::fsError("mkdir", cur, errno));
    }
    return {};
}

util::Result<Placement> placeFile(const SourceFile& src, const std::string& target, bool contentUnchanged) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == src.device &&
            static_cast<std::uint64_t>(st.st_ino) == src.stamp.inode)
            return Placement::Kept;
        // A copy made by an earlier run keeps the source's size and time.
        FileStamp have = stampOf(st);
        if (contentUnchanged && S_ISREG(st.st_mode) && st.st_nlink == 1 && have.size == src.stamp.size &&
            have.mtimeNs == src.stamp.mtimeNs && static_cast<std::uint64_t>(st.st_dev) != src.device)
            return Placement::Kept;
        if (S_ISDIR(st.st_mode))
            if (auto r = removeTree(target); !r) return std::unexpected(r.error());
    }
    const std::string tmp = target + ".tmp";
    ::unlink(tmp.c_str());
    Placement how = Placement::Linked;
    if (::link(src.path.c_str(), tmp.c_str()) != 0) {
        // Another file system, a file system without links, or links refused
        // for files of another owner: a copy does the same job.
        how = Placement::Copied;
        if (auto c = copyInto(src, tmp); !c) {
            ::unlink(tmp.c_str());
            return std::unexpected(c.error());
        }
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return util::fail(util::fsError("rename", tmp, err));
    }
    return how;
}

util::Status removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return util::fail(util::fsError("remove", path, ec.value()));
    return {};
}

void pruneEmptyFolders(std::string dir, const std::string& stop) {
    while (dir.size() > stop.size() && dir.starts_with(stop)) {
        if (::rmdir(dir.c_str()) != 0) return;
        auto slash = dir.rfind('/');
        if (slash == std::string::npos) return;
        dir.resize(slash);
    }
}

}  // namespace velkar::publish
