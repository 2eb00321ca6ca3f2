// Files at the level the tool needs them: whole reads, sequential reads,
// exclusive creation, flushed writes, times, identity stamps, renames that
// replace. Paths are UTF-8. Failures are errno values (Windows codes are
// translated), so every caller words them the same way on every system.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velkar::platform {

// Characters that separate path elements: "/" on Linux, "/" and "\" on Windows.
extern const std::string_view kPathSeparators;

// Identity of a regular file: equal stamps mean, in practice, the same
// unchanged file (volume, file number, size, change and modification times).
struct FileStamp {
    std::uint64_t volume = 0, fileId = 0, size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// A file that changed this close before a read of it began may have changed
// again in the same time-stamp tick, leaving its stamp as it was (the "racy"
// case): a digest read then must not be remembered against that stamp. Two
// seconds cover the coarsest file systems in use (FAT keeps modification
// times in 2 s).
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

class File {
public:
    enum class Mode {
        Read,            // an existing file
        ReadSequential,  // the same, read once from start to end (a hint for the cache)
        ReadRegular,     // an existing plain file; anything else (a FIFO or device, whose open could
                         // hang) fails with EINVAL, a folder with EISDIR
        ReadOwn,         // the same, and neither a link (ELOOP) nor, on Linux, a file of another
                         // user (EPERM): for names in a folder that others can write to
        CreateNew,       // writing; EEXIST when anything is at the path; owner-only (0600)
        CreateNewShared, // the same, readable by everyone (0644)
        Replace,         // reading and writing; created or emptied
        Fresh,           // reading and writing, an empty plain file of its own (0644): a link or
                         // special file at the path is removed first, never followed; a folder
                         // there is an error
        OpenOrCreate,    // reading and writing, created (0666) but never emptied; a link or special
                         // file at the path is removed first, never followed
    };
    static std::expected<File, int> open(const std::string& path, Mode mode);

    File() = default;
    File(File&& o) noexcept : h_(std::exchange(o.h_, kClosed)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return h_ != kClosed; }

    // Bytes read; 0 at the end.
    std::expected<std::size_t, int> read(void* buf, std::size_t n);
    // Bytes read at offset, whatever the file position (which it may move on
    // Windows); 0 at or past the end.
    std::expected<std::size_t, int> readAt(void* buf, std::size_t n, std::int64_t offset);
    // Writes everything; 0 or the errno.
    int writeAll(const void* data, std::size_t n);
    // Flushes the content to the disk.
    int sync();
    // Sets the access and modification times to secs after 1970-01-01 UTC.
    int setTimes(std::int64_t secs);
    // Cuts the file to length 0; the next read or write starts at its start.
    int truncate();
    // Takes the exclusive lock that every Velkar process honours on this file
    // without waiting: 0, EWOULDBLOCK while another handle holds it, or
    // another errno when the file system has no locks. Closing releases it.
    int tryLock();
    // The same lock, waiting while another handle holds it: 0, or the errno
    // when the file system has no locks.
    int lock();
    // The stamp of the open file (see FileStamp); EISDIR or EINVAL when it
    // is not a plain file.
    std::expected<FileStamp, int> stamp() const;
    // 0 or the errno; the file is closed either way.
    int close();

private:
    static constexpr std::intptr_t kClosed = -1;
    explicit File(std::intptr_t h) : h_(h) {}
    std::intptr_t h_ = kClosed;  // a descriptor, or a HANDLE on Windows
};

enum class EntryKind { File, Directory, Other };
// The kind of the entry at path; followLinks false looks at a link itself.
std::expected<EntryKind, int> entryKind(const std::string& path, bool followLinks = true);

// The stamp of the regular file at path; the errno (EISDIR etc.) otherwise.
std::expected<FileStamp, int> regularFileStamp(const std::string& path);

// Moves from onto to in one step, replacing what is there.
int renameReplacing(const std::string& from, const std::string& to);
// Deletes a file (not a folder).
int removeFile(const std::string& path);
// A second name for existing; never replaces an entry at newPath.
int linkNoReplace(const std::string& existing, const std::string& newPath);
// Creates one folder level (EEXIST when something is there), with these
// permission bits before the umask (Linux; Windows ignores them).
int makeDirectory(const std::string& path, unsigned mode = 0755);

// The names of the entries of a folder ("." and ".." left out), in no
// particular order; the errno when it can't be read.
std::expected<std::vector<std::string>, int> folderEntryNames(const std::string& path);

// The folder part of a path ("" when it has none).
std::string parentFolder(const std::string& path);

// The whole content of a plain file (File::Mode::ReadRegular: a FIFO or
// device fails at once instead of blocking). Reads stop at `limit` bytes; a longer file
// fails with "read <path>: file too large". Errors are "open <path>: …" or
// "read <path>: …".
util::Result<std::string> readWholeFile(const std::string& path,
                                        std::size_t limit = std::numeric_limits<std::size_t>::max());

struct ReplaceOptions {
    // Flushed to the disk before the rename, so a crash never leaves an empty file.
    bool syncBeforeRename = false;
    // When the rename fails, leave "<path>.tmp" in place (the next write
    // overwrites it) instead of removing it.
    bool keepTempOnFailedRename = false;
    // Writes through a temporary name of this process's own
    // ("<path>.tmp.<pid>.<n>", owner-only), for a file that several processes
    // may replace at once. A leftover of a crashed process with the same name
    // is cleared first.
    bool privateTemp = false;
    // With privateTemp: the file readable by everyone (0644) rather than
    // owner-only, as an ordinary settings file is.
    bool readableByAll = false;
};

// Writes bytes to "<path>.tmp" (a fresh file: see File::Mode::Fresh; or see
// privateTemp) and
// renames it over path, so readers see either the old or the new content,
// never half a file. Errors: "open|write|close <path>.tmp: …",
// "rename <path>.tmp <path>: …".
util::Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& opt = {});

// The same for a content made piece by piece (never held whole): fill hands
// each piece to write, which returns false once writing has failed; fill
// then stops, and the error is the write's.
using PieceWriter = std::function<bool(std::string_view)>;
util::Status replaceFileWith(const std::string& path, const std::function<void(const PieceWriter&)>& fill,
                             const ReplaceOptions& opt = {});

// Creates the folder and its missing parents. Each folder it creates gets
// exactly the permission bits mode whatever the umask (Linux: so a umask of 0
// never leaves a world-writable settings folder; Windows ignores them);
// existing ones are left as they are. Errors: "mkdir <path>: …".
util::Status makeFolders(const std::string& path, unsigned mode = 0755);

}  // namespace velkar::platform
