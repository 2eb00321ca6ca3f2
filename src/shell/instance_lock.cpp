#include "shell/instance_lock.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/fs_error.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace velkar::shell {
namespace fs = std::filesystem;

namespace {

// What stands at the lock path. Only a plain file of this user, not a
// link, counts as a lock: it is opened without waiting, so a FIFO can't hang
// the start, and in a folder that others can write to (a shared /tmp) what
// another user put there can't be removed by us and must not decide.
struct LockEntry {
    enum Kind { Nothing, Own, Foreign } kind = Nothing;
    std::string text;  // of an Own entry
};

LockEntry inspectLock(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::ReadOwn);
    if (!file) {
        // No folder to hold it counts as nothing there: creating it then fails with its error.
        const bool absent = file.error() == ENOENT || file.error() == ENOTDIR;
        return {absent ? LockEntry::Nothing : LockEntry::Foreign, {}};
    }
    std::string text;
    char buf[256];
    while (text.size() < 4096) {
        auto n = file->read(buf, sizeof buf);
        if (!n) return {LockEntry::Foreign, {}};
        if (*n == 0) break;
        text.append(buf, *n);
    }
    return {LockEntry::Own, std::move(text)};
}

// The text of our own lock file; nullopt for anything else.
std::optional<std::string> readWhole(const std::string& path) {
    auto e = inspectLock(path);
    if (e.kind != LockEntry::Own) return std::nullopt;
    return std::move(e.text);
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

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whether a running process runs the same program as this one, by the
// executable's file name (letter case aside: Windows). A number left by a
// crash and since given to another program is no instance. A name the
// system won't tell counts as ours, as before.
bool runsOurProgram(int pid) {
    auto theirs = platform::processProgramName(pid);
    auto ours = platform::executablePath();
    if (!theirs || !ours) return true;
    const std::string mine = lowerAscii(util::utf8Of(util::pathFromUtf8(*ours).filename()));
    const std::string other = lowerAscii(*theirs);
    // Linux shows another user's process by its short name: 15 bytes at most.
    if (other.size() == 15 && mine.starts_with(other)) return true;
    return other == mine;
}

// Whether the lock text names another instance that still runs. Our own
// number can only be left over from an earlier process that had it.
bool heldByOther(std::string_view text) {
    auto pid = parsePid(text);
    return pid && *pid != platform::currentPid() && platform::isProcessRunning(*pid) && runsOurProgram(*pid);
}

bool entryExists(const std::string& path) { return platform::entryKind(path, false).has_value(); }

// Removes a stale lock without ever removing a fresh one: the file is first
// renamed to a name of our own, and only deleted if what we took is still
// stale. Another starter may have replaced the stale file with its own lock
// since we read it; that one is put back.
// Returns false when a live lock turned up and was put back.
bool removeStaleLock(const std::string& path) {
    const std::string aside = fmt::format("{}.{}.stale", path, platform::currentPid());
    if (platform::renameReplacing(path, aside) != 0) return true;  // gone already: nothing to remove
    auto text = readWhole(aside);
    if (!text) {
        // Not the file we read a moment ago (a folder took its place): it
        // goes back where it was, unless something new stands there, and
        // counts as a lock we can't remove.
        if (!platform::entryKind(path, false)) platform::renameReplacing(aside, path);
        std::error_code ec;
        fs::remove(util::pathFromUtf8(aside), ec);
        return false;
    }
    if (text && trimSpace(*text).empty()) {
        // Possibly a lock just created whose number is still being written
        // (into this very file, now under our name): give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readWhole(aside);
    }
    if (text && heldByOther(*text)) {
        // A link never replaces: if yet another lock appeared, that one stands.
        platform::linkNoReplace(aside, path);
        platform::removeFile(aside);
        return false;
    }
    platform::removeFile(aside);
    return true;
}

// Creates the lock file at its name and then writes the number into it. A
// second starter can find it empty meanwhile; used only where the file
// system has no hard links.
util::Result<bool> createLockInPlace(const std::string& path, const std::string& content) {
    auto file = platform::File::open(path, platform::File::Mode::CreateNew);
    if (!file) {
        // Someone created it in between: they are the instance.
        if (entryExists(path)) return false;
        return std::unexpected(
            util::Error::wrap("konnte Lock-Datei nicht anlegen: ", util::fsError("open", path, file.error())));
    }
    if (int err = file->writeAll(content.data(), content.size())) {
        file->close();
        platform::removeFile(path);
        return std::unexpected(
            util::Error::wrap("konnte PID in Lock-Datei nicht schreiben: ", util::fsError("write", path, err)));
    }
    file->sync();  // best effort
    file->close();
    return true;
}

// The lock appears with its number already in it: written under a name of
// our own, then linked into place (a link never replaces). A lock that is
// empty even for a moment can be taken for a stale one by a second starter
// on a busy machine, and then both would run. nullopt when the draft can't
// be written or the file system has no hard links.
std::optional<bool> placeFilledLock(const std::string& path, const std::string& content) {
    const std::string draft = fmt::format("{}.{}.new", path, platform::currentPid());
    platform::removeFile(draft);  // left by an earlier process with our number
    auto file = platform::File::open(draft, platform::File::Mode::CreateNew);
    if (!file) return std::nullopt;
    const bool written = file->writeAll(content.data(), content.size()) == 0;
    if (written) file->sync();  // best effort
    file->close();
    const int linked = written ? platform::linkNoReplace(draft, path) : -1;
    platform::removeFile(draft);
    if (linked == 0) return true;
    // Someone placed theirs first: they are the instance.
    if (entryExists(path)) return false;
    return std::nullopt;
}

}  // namespace

std::string lockFilePath(const std::string& tempDir) {
    return util::utf8Of(util::pathFromUtf8(tempDir) / "velkar.lock");
}

util::Result<bool> ensureSingleInstance(const std::string& path) {
    const LockEntry found = inspectLock(path);
    if (found.kind == LockEntry::Foreign) {
        // Neither ours to read nor, in a shared folder, ours to remove:
        // waiting on it would keep Velkar from starting for good. It starts
        // without the guard instead, and leaves the entry alone on the way out.
        util::logf("Warnung: {} ist keine Lock-Datei dieses Benutzers — Start ohne Einzelinstanz-Sperre", path);
        return true;
    }
    if (found.kind == LockEntry::Own) {
        if (heldByOther(found.text)) return false;
        if (!removeStaleLock(path)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string content = fmt::format("{}\n", platform::currentPid());
    if (auto placed = placeFilledLock(path, content)) return *placed;
    return createLockInPlace(path, content);
}

util::Status cleanupSingleInstance(const std::string& path) {
    auto text = readWhole(path);
    if (!text) return {};
    const int self = platform::currentPid();
    auto pid = parsePid(*text);
    if (!pid || *pid == self) {
        if (int e = platform::removeFile(path); e != 0 && e != ENOENT)
            return util::fail(util::fsError("remove", path, e));
        return {};
    }
    return util::fail(fmt::format("lock gehört PID {} (nicht aktuelle PID {})", *pid, self));
}

}  // namespace velkar::shell
