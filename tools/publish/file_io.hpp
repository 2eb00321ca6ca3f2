// Small file-system steps of the publisher, with errors as "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "source_scan.hpp"
#include "util/error.hpp"

namespace velkar::publish {

// An open descriptor, closed with the object.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&&) = delete;
    ~Fd();
};

// Opens the source file for reading, never through a link, and only while it
// is the file the scan found (same device and inode): a file swapped for
// another since then is an error, not a silent publish of something else.
util::Result<Fd> openScanned(const SourceFile& src);

// Writes bytes to a new file at path (nothing may be there), 0644 whatever
// the umask. Like copies, it is on its way to the disk, not yet there.
util::Status writeNewFile(const std::string& path, std::string_view bytes);

// Waits until the content of the files written is on the disk, so that no
// crash after a switch leaves a named file empty.
util::Status flushFiles(const std::vector<std::string>& paths);

// Whether permissions suit a published file: readable by everyone, writable
// by no one but the owner, not executable, no special bits (0644 or 0444).
// Hard links share the source's permissions, so only such files are linked.
bool servablePerms(unsigned perms);

// Whether `published` (an entry of an earlier generation, as lstat saw it)
// still serves the source's content as it should: the source file itself (a
// hard link) while its permissions are servable, or, when contentUnchanged
// (the source's stamp is the one its digest was made with), a copy of it
// (the source's size and modification time, 0644). With copies, the source
// file itself no longer does.
bool stillServes(const SourceFile& src, const struct ::stat& published, bool contentUnchanged, bool copies = false);

enum class Placement { Kept, Linked, Copied };

// Puts the source's content at target, where nothing is yet: a second name of
// `previous` (the same path in the generation before, may be empty) when that
// still serves it; else a hard link to the source when its permissions are
// servable and the file system allows; else a copy, 0644, with the source's
// modification time. Links always name the file itself, never a symbolic link.
// With copies, never a link to the source: a copy (a clone where the file
// system can make one).
util::Result<Placement> placeFile(const SourceFile& src, const std::string& target, const std::string& previous,
                                  bool contentUnchanged, bool copies = false);

// Removes path (a file, or a folder with everything in it); absent is fine.
util::Status removeTree(const std::string& path);

}  // namespace velkar::publish
