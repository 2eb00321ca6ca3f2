// Files at the level the tool needs them: whole reads, sequential reads,
// exclusive creation, flushed writes, times, identity stamps, renames that
// replace. Paths are UTF-8. Failures are errno values (Windows codes are
// translated), so every caller words them the same way on every system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velkar::platform {

// Characters that separate path elements: "/" on Linux, "/" and "\" on Windows.
extern const std::string_view kPathSeparators;

class File {
public:
    enum class Mode {
        Read,            // an existing file
        ReadSequential,  // the same, read once from start to end (a hint for the cache)
        CreateNew,       // writing; EEXIST when anything is at the path; owner-only (0600)
        Replace,         // reading and writing; created or emptied
    };
    static std::expected<File, int> open(const std::string& path, Mode mode);

    File() = default;
    File(File&& o) noexcept : h_(std::exchange(o.h_, kClosed)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Bytes read; 0 at the end.
    std::expected<std::size_t, int> read(void* buf, std::size_t n);
    // Writes everything; 0 or the errno.
    int writeAll(const void* data, std::size_t n);
    // Flushes the content to the disk.
    int sync();
    // Sets the access and modification times to secs after 1970-01-01 UTC.
    int setTimes(std::int64_t secs);
    // 0 or the errno; the file is closed either way.
    int close();

private:
    static constexpr std::intptr_t kClosed = -1;
    explicit File(std::intptr_t h) : h_(h) {}
    std::intptr_t h_ = kClosed;  // a descriptor, or a HANDLE on Windows
};

// The whole content of a file, with few system calls.
std::expected<std::string, int> readFile(const std::string& path);

enum class EntryKind { File, Directory, Other };
// The kind of the entry at path; followLinks false looks at a link itself.
std::expected<EntryKind, int> entryKind(const std::string& path, bool followLinks = true);

// Identity of a regular file: equal stamps mean, in practice, the same
// unchanged file (volume, file number, size, change and modification times).
struct FileStamp {
    std::uint64_t volume = 0, fileId = 0, size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at path; the errno (EISDIR etc.) otherwise.
std::expected<FileStamp, int> regularFileStamp(const std::string& path);

// Moves from onto to in one step, replacing what is there.
int renameReplacing(const std::string& from, const std::string& to);
// Deletes a file (not a folder).
int removeFile(const std::string& path);
// A second name for existing; never replaces an entry at newPath.
int linkNoReplace(const std::string& existing, const std::string& newPath);
// Creates one folder level (EEXIST when something is there).
int makeDirectory(const std::string& path);

}  // namespace velkar::platform
