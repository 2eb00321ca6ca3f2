#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/long_path.hpp"
#include "platform/windows/win_text.hpp"
#include "util/fs_error.hpp"

namespace velkar::platform {

// A set of characters for find_last_of, not a sequence: Windows takes either separator, and a path
// may mix them.
const std::string_view kPathSeparators = "/\\";

namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Every path handed to a file call: absolute ones in the extended-length
// form, so that deep folders (skins below a Steam library) work without
// the system's LongPathsEnabled, which is off on a stock Windows.
std::wstring systemPath(const std::string& path) { return win::widen(extendedLengthPath(path)); }

// The errno that says the same as a Windows error code, so file errors read
// alike on every system.
int errnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        // Another program (the game, a virus scanner) has the file open.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: return EBUSY;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

// The last error belongs to the thread and another Win32 call may replace it, so this has to come
// directly after the call that failed.
int lastErrno() { return errnoOf(GetLastError()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle for reading attributes only; folders open too, links are followed.
HANDLE openForAttributes(const std::string& path) {
    return CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 100 ns ticks since 1601 <-> nanoseconds since 1970.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
// One second after the start of 1970 is kEpochTicks + 10000000 ticks, which gives 1000000000 ns.
std::int64_t unixNs(std::int64_t ticks) { return (ticks - kEpochTicks) * 100; }
std::int64_t ticksOf(const FILETIME& ft) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The stamp of an open file or folder handle.
std::expected<FileStamp, int> stampOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h, &info)) return std::unexpected(lastErrno());
    // The change time moves on every metadata change too; not every file
    // system has one, and then the other fields have to do.
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) basic.ChangeTime.QuadPart = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(EISDIR);
    if (GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(EINVAL);
    FileStamp s;
    s.volume = info.dwVolumeSerialNumber;
    // The index is unique only within its volume, so a file is identified by volume and fileId
    // together.
    s.fileId = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.modifiedNs = unixNs(ticksOf(info.ftLastWriteTime));
    // A missing change time stays 0 and is not converted: 0 ticks would become -116444736000000000
    // * 100, which does not fit into 64 bits.
    s.changedNs = basic.ChangeTime.QuadPart ? unixNs(basic.ChangeTime.QuadPart) : 0;
    return s;
}

// A link (reparse point) or device at path is removed so the file that
// follows is one of its own; a folder stays (the open then fails).
int removeForeignEntry(const std::wstring& wpath) {
    // This call describes a link itself, not its target, so a link shows its reparse bit here. If
    // nothing can be read at the path, there is nothing to remove and the open that follows
    // reports any error.
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    if (!(attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) return 0;
    if (!DeleteFileW(wpath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return lastErrno();
    return 0;
}

}  // namespace

std::expected<File, int> File::open(const std::string& path, Mode mode) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    const std::wstring wpath = systemPath(path);
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING, flags = FILE_ATTRIBUTE_NORMAL;
    // Others may read, rename or delete the file while it is open, as on Linux.
    DWORD share = kShareAll;
    switch (mode) {
        case Mode::Read:
        case Mode::ReadRegular: break;
        // The link itself, so that it can be told apart below.
        case Mode::ReadOwn: flags |= FILE_FLAG_OPEN_REPARSE_POINT; break;
        case Mode::ReadSequential: flags |= FILE_FLAG_SEQUENTIAL_SCAN; break;
        case Mode::CreateNew:
        case Mode::CreateNewShared:
            access = GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
        case Mode::Replace:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case Mode::Fresh:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case Mode::OpenOrCreate:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    if (mode == Mode::Fresh || mode == Mode::OpenOrCreate) {
        if (int e = removeForeignEntry(wpath); e != 0) return std::unexpected(e);
    }
    HANDLE h = CreateFileW(wpath.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A folder at the path: say so as Linux does.
        if (code == ERROR_ACCESS_DENIED) {
            DWORD attrs = GetFileAttributesW(wpath.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                return std::unexpected(mode == Mode::CreateNew || mode == Mode::CreateNewShared ? EEXIST : EISDIR);
        }
        return std::unexpected(errnoOf(code));
    }
    File f(reinterpret_cast<std::intptr_t>(h));
    if ((mode == Mode::ReadRegular || mode == Mode::ReadOwn) && GetFileType(h) != FILE_TYPE_DISK)
        return std::unexpected(EINVAL);
    if (mode == Mode::ReadOwn) {
        // The temporary folder and the settings folder are the user's own:
        // no owner to compare, but a link is refused as on Linux.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info)) return std::unexpected(EINVAL);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ELOOP);
    }
    return f;
}

std::expected<std::size_t, int> File::read(void* buf, std::size_t n) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB. Without the cap a request of
    // 4 GiB would be cut to 0 and look like the end of the file. Callers must expect fewer bytes
    // than they asked for.
    const DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
    if (!ReadFile(handleOf(h_), buf, want, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(lastErrno());
    }
    return got;
}

std::expected<std::size_t, int> File::readAt(void* buf, std::size_t n, std::int64_t offset) {
    // The offset travels in two halves: 5 GiB (0x140000000) becomes Offset 0x40000000 and
    // OffsetHigh 1. The file position moves along as well, so a later read() goes on after these
    // bytes.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
    if (!ReadFile(handleOf(h_), buf, want, &got, &at)) {
        // With an explicit offset, a read starting at or past the end fails with this code instead
        // of succeeding with no bytes. Both mean 0 to the caller.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(lastErrno());
    }
    return got;
}

int File::writeAll(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    // Goes on after partial writes and splits large data into pieces of up to 1 GiB. After an
    // error, earlier pieces may already be in the file.
    while (n > 0) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
        if (!WriteFile(handleOf(h_), p, want, &put, nullptr)) return lastErrno();
        // A write that succeeds without taking a byte would keep this loop running forever.
        if (put == 0) return EIO;
        p += put;
        n -= put;
    }
    return 0;
}

// Flushing needs a handle with write access, so it fails on files opened in a reading mode.
int File::sync() { return FlushFileBuffers(handleOf(h_)) ? 0 : lastErrno(); }

int File::setTimes(std::int64_t secs) {
    // FILETIME counts from 1601; earlier or far-future times can't be set.
    constexpr std::int64_t kMinSecs = -11644473600LL, kMaxSecs = 910692730085LL;
    // The lower bound gives exactly 0 ticks. The upper one gives 9223372036850000000, the last
    // whole second whose tick count fits into a signed 64-bit number, so the sum below can't
    // overflow.
    if (secs < kMinSecs || secs > kMaxSecs) return EINVAL;
    const auto ticks = static_cast<std::uint64_t>(secs * 10000000LL + kEpochTicks);
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    // Sets last access and last write to the same time; the null pointer leaves the creation time
    // as it is.
    return SetFileTime(handleOf(h_), nullptr, &ft, &ft) ? 0 : lastErrno();
}

int File::truncate() {
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the current position, so the position goes to the start first. Later
    // writes then begin at 0 too.
    if (!SetFilePointerEx(handleOf(h_), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handleOf(h_))) return lastErrno();
    return 0;
}

int File::tryLock() {
    OVERLAPPED at{};
    // The whole possible range, so every writer locks the same bytes.
    if (LockFileEx(handleOf(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
        return 0;
    const DWORD code = GetLastError();
    // A lock held elsewhere becomes EWOULDBLOCK, so the caller can tell "busy" from a real
    // failure.
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? EWOULDBLOCK : errnoOf(code);
}

int File::lock() {
    OVERLAPPED at{};
    if (LockFileEx(handleOf(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    return errnoOf(GetLastError());
}

std::expected<FileStamp, int> File::stamp() const { return stampOfHandle(handleOf(h_)); }

int File::close() {
    if (h_ == kClosed) return 0;
    // Marked closed before CloseHandle runs, so a second close() does nothing even if this one
    // fails. Windows may reuse the handle value, and closing it twice could hit something else.
    HANDLE h = handleOf(std::exchange(h_, kClosed));
    return CloseHandle(h) ? 0 : lastErrno();
}

std::expected<EntryKind, int> entryKind(const std::string& path, bool followLinks) {
    DWORD attrs = 0;
    if (followLinks) {
        HANDLE h = openForAttributes(path);
        if (h != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            BOOL ok = GetFileInformationByHandle(h, &info);
            CloseHandle(h);
            if (!ok) return std::unexpected(lastErrno());
            attrs = info.dwFileAttributes;
        } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
            return std::unexpected(lastErrno());
        } else {
            followLinks = false;  // a file held open exclusively (page file): its attributes will do
        }
    }
    if (!followLinks) {
        attrs = GetFileAttributesW(systemPath(path).c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(lastErrno());
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attrs & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) return EntryKind::Other;
    return EntryKind::File;
}

std::expected<std::vector<std::string>, int> folderEntryNames(const std::string& path) {
    WIN32_FIND_DATAW found{};
    HANDLE h =
        FindFirstFileExW(systemPath(path + "\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrno());
    std::vector<std::string> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(win::narrow(std::wstring(name)));
    } while (FindNextFileW(h, &found));
    const DWORD end = GetLastError();
    FindClose(h);
    if (end != ERROR_NO_MORE_FILES) return std::unexpected(errnoOf(end));
    return names;
}

std::expected<FileStamp, int> regularFileStamp(const std::string& path) {
    HANDLE h = openForAttributes(path);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrno());
    // The result already holds its errno, so closing the handle afterwards can't disturb it.
    auto s = stampOfHandle(h);
    CloseHandle(h);
    return s;
}

namespace {

// Whether another program holds the file open in a way that keeps it from
// being replaced (opened without FILE_SHARE_DELETE: the running game does
// so with its content). A rename onto such a file fails as "access
// denied", which would read as a matter of rights.
bool heldOpen(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

int renameReplacing(const std::string& from, const std::string& to) {
    const std::wstring wfrom = systemPath(from), wto = systemPath(to);
    // A virus scanner opens a new file for a moment after it was written,
    // and another process replacing the same target holds it for the time
    // of its own rename: such short locks, which fail as "access denied" or
    // as a sharing violation, are waited out (about 1.5 s in all). What
    // still holds then is reported: a file in use when another program has
    // it open (the running game), else the error itself.
    DWORD code = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
        code = GetLastError();
        const bool transient =
            code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
        if (!transient || attempt == 7) break;
        Sleep(static_cast<DWORD>(25 << std::min(attempt, 4)));
    }
    if (code == ERROR_ACCESS_DENIED && (heldOpen(wto) || heldOpen(wfrom))) return EBUSY;
    return errnoOf(code);
}

int removeFile(const std::string& path) { return DeleteFileW(systemPath(path).c_str()) ? 0 : lastErrno(); }

int linkNoReplace(const std::string& existing, const std::string& newPath) {
    return CreateHardLinkW(systemPath(newPath).c_str(), systemPath(existing).c_str(), nullptr) ? 0 : lastErrno();
}

int makeDirectory(const std::string& path, unsigned /*mode*/) {
    return CreateDirectoryW(systemPath(path).c_str(), nullptr) ? 0 : lastErrno();
}

// Creates parents first by calling itself on the shorter path. For "C:\a\b" with only the drive
// present, the calls go down to "C:", which exists, then "C:\a" and "C:\a\b" are made on the way
// back. Folders already made stay if a later one fails.
util::Status makeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    if (auto kind = entryKind(path)) {
        if (*kind != EntryKind::Directory) return util::fail(util::fsError("mkdir", path, ENOTDIR));
        return {};
    }
    // "C:" and "\\server\share" end the walk up: they are never created.
    auto sep = path.find_last_of(kPathSeparators);
    // A separator at position 0 has no parent text before it, so the walk ends there.
    if (sep != std::string::npos && sep > 0) {
        if (auto st = makeFolders(path.substr(0, sep), mode); !st) return st;
    }
    if (int e = makeDirectory(path, mode); e != 0) {
        // A trailing separator also leads here: for "C:\a\" the inner call has just made "C:\a".
        if (e == EEXIST && entryKind(path) == EntryKind::Directory) return {};  // made meanwhile
        return util::fail(util::fsError("mkdir", path, e));
    }
    return {};
}

}  // namespace velkar::platform
