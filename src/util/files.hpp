// Whole-file reads and writes that replace a file in one step. A name that
// already exists as a link or as something other than a plain file is never
// written through: it is removed and a fresh file is created in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::util {

// The whole content of a file. Reads stop at `limit` bytes; a longer file
// fails with "read <path>: file too large". Errors are "open <path>: …" or
// "read <path>: …".
Result<std::string> readWholeFile(const std::string& path,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of bytes to fd (named path in errors), going on after partial
// writes and interruptions. Errors are "write <path>: …".
Status writeAll(int fd, std::string_view bytes, const std::string& path);

// Opens path for reading and writing as an empty plain file of its own
// (created with `mode`, or truncated). A link or a non-regular entry at that
// name (left behind or planted) is removed first, never followed; a folder
// there is an error. The descriptor is close-on-exec. Errors are "open <path>: …".
Result<int> openFreshFile(const std::string& path, mode_t mode);

struct ReplaceOptions {
    mode_t mode = 0644;
    // fsync before the rename, so a crash never leaves an empty file.
    bool syncBeforeRename = false;
    // When the rename fails, leave "<path>.tmp" in place (the next write
    // overwrites it) instead of removing it.
    bool keepTempOnFailedRename = false;
};

// Writes bytes to "<path>.tmp" (see openFreshFile) and renames it over path,
// so readers see either the old or the new content, never half a file.
// Errors: "open|write|close <path>.tmp: …", "rename <path>.tmp <path>: …".
Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& opt = {});

// Creates the folder and its missing parents. Each folder it creates gets
// permission bits 0755 whatever the umask (so a umask of 0 never leaves a
// world-writable settings folder); existing ones are left as they are.
// Errors: "mkdir <path>: …".
Status makeFolders(const std::string& path);

}  // namespace velkar::util
