#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "util/fs_error.hpp"

namespace velkar::shell {
namespace fs = std::filesystem;

namespace {

// The text of a regular file; nullopt for anything else (a folder at the
// lock path is a lock that can't be read, so it is never taken over).
std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// A signed decimal number filling the whole (trimmed) text.
std::optional<int> parsePid(std::string_view text) {
    text = trimSpace(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// Whether the lock text names another instance that still runs. Our own
// number can only be left over from an earlier process that had it.
bool heldByOther(std::string_view text) {
    auto pid = parsePid(text);
    return pid && *pid != platform::currentPid() && platform::isProcessRunning(*pid);
}

bool entryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes a stale lock without ever removing a fresh one: the file is first
// renamed to a name of our own, and only deleted if what we took is still
// stale. Another starter may have replaced the stale file with its own lock
// since we read it; that one is put back.
// Returns false when a live lock turned up and was put back.
bool removeStaleLock(const std::string& path) {
    const std::string aside = fmt::format("{}.{}.stale", path, platform::currentPid());
    if (::rename(path.c_str(), aside.c_str()) != 0) return true;  // gone already: nothing to remove
    auto text = readWhole(aside);
    if (!text) {
        // Not the file we read a moment ago (a folder took its place): it
        // goes back where it was and counts as a lock we can't remove.
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            std::error_code ec;
            fs::remove(aside, ec);
        }
        return false;
    }
    if (text && trimSpace(*text).empty()) {
        // Possibly a lock just created whose number is still being written
        // (into this very file, now under our name): give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readWhole(aside);
    }
    if (text && heldByOther(*text)) {
        // link() never replaces: if yet another lock appeared, that one stands.
        ::link(aside.c_str(), path.c_str());
        ::unlink(aside.c_str());
        return false;
    }
    ::unlink(aside.c_str());
    return true;
}

}  // namespace

std::string lockFilePath() { return (fs::path(platform::tempDir()) / "velkar.lock").string(); }

util::Result<bool> ensureSingleInstance() {
    const std::string path = lockFilePath();
    if (auto text = readWhole(path)) {
        if (heldByOther(*text)) return false;
        if (!removeStaleLock(path)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        // Someone created it in between: they are the instance.
        if (entryExists(path)) return false;
        return std::unexpected(util::Error::wrap("konnte Lock-Datei nicht anlegen: ", util::fsError("open", path, err)));
    }
    const std::string content = fmt::format("{}\n", platform::currentPid());
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(
                util::Error::wrap("konnte PID in Lock-Datei nicht schreiben: ", util::fsError("write", path, err)));
        }
        off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);  // best effort
    ::close(fd);
    return true;
}

util::Status cleanupSingleInstance() {
    const std::string path = lockFilePath();
    auto text = readWhole(path);
    if (!text) return {};
    const int self = platform::currentPid();
    auto pid = parsePid(*text);
    if (!pid || *pid == self) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::fsError("remove", path, errno));
        return {};
    }
    return util::fail(fmt::format("lock gehört PID {} (nicht aktuelle PID {})", *pid, self));
}

}  // namespace velkar::shell
