/*
 * Makes and inspects file system entries that the standard library covers poorly or differently
 * per system: links, fifos, files of another owner and files that can't be read. The Windows and
 * POSIX halves offer the same functions; where a system has no counterpart, the Windows half
 * answers false or nullopt, so callers must check the result.
 */
#include "support/special_entries.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "support/sandbox.hpp"

namespace velkar::test {
namespace fs = std::filesystem;

#ifdef _WIN32

// The standard library of mingw makes no links; the system can, without
// administrator rights where developer mode allows it. Wine answers success
// and makes nothing: only a link that is there counts.
bool makeSymlink(const fs::path& target, const fs::path& link) {
    fs::path to = target;
    to.make_preferred();
    std::error_code ec;
    // Windows stores in the link whether it leads to a folder, so the target is looked up first. A
    // relative target counts from the link's folder: for a/link to "b" this checks a/b. A missing
    // target gives a file link.
    const bool folder = fs::is_directory(to.is_absolute() ? to : link.parent_path() / to, ec);
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.c_str(), to.c_str(), flags)) return false;
    const DWORD attrs = GetFileAttributesW(link.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeFifo(const fs::path&) { return false; }

bool giveAway(const fs::path&) { return false; }

std::string entryIdentity(const fs::path& path) {
    // Access 0 is enough to query attributes. Backup semantics are needed to open a folder, and
    // the reparse flag opens a link itself instead of its target.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return {};
    // The volume and file index tell entries apart. Only the folder and link bits are kept, so a
    // change such as read-only leaves the identity alone.
    return fmt::format("{:x}:{:x}:{:x}:{:x}",
                       info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
                       info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
}

std::optional<unsigned> permissionBits(const fs::path&) { return std::nullopt; }

UnreadableFile::UnreadableFile(const fs::path& path, std::size_t size) {
    writeFile(path, std::string(size, 'x'));
    // Share mode 0 makes other opens for reading fail for as long as this handle lives; the last
    // copy of holder_ closes it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) holder_ = std::shared_ptr<void>(h, [](void* x) { CloseHandle(x); });
}

#else

bool makeSymlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}

bool makeFifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Changing the owner takes privileges, so without root this is false and the file stays untouched.
bool giveAway(const fs::path& path) { return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0; }

std::string entryIdentity(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // lstat describes a link itself. The whole mode is included, so here a chmod changes the
    // identity too.
    return fmt::format("{:o}:{:x}:{:x}", st.st_mode, st.st_dev, st.st_ino);
}

std::optional<unsigned> permissionBits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Drops the file type and special bits: 0100644 gives 0644. stat follows links, so a link
    // reports its target's bits.
    return st.st_mode & 0777;
}

// Opening the process's own memory works; reading at offset 0 (never mapped)
// fails. Its size is 0 whatever the caller asks for.
UnreadableFile::UnreadableFile(const fs::path& path, std::size_t) { fs::create_symlink("/proc/self/mem", path); }

#endif

}  // namespace velkar::test
