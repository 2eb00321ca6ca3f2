// A temporary file that only one writer at a time may fill, whichever process
// it belongs to (an advisory lock that every Velkar process takes).
#pragma once

#include <string>

#include "platform/files.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Opens path for reading and writing, creating it (mode 666 before umask),
// and waits for the exclusive lock on it, checking ctx now and then. A link
// or special file at that name is removed and replaced, never followed. Once
// the lock is held and path still names the locked file, empties it and
// returns the open file; the lock goes with closing it. Until then the file
// is left as it is, so a writer in another process keeps its content.
// keepContent leaves what the last holder left (a download to resume).
// Errors are "open <path>: …"; openErrno, when given, receives the errno of a
// failed open (ENOENT: the folder is missing) and 0 otherwise.
util::Result<platform::File> openLockedPart(const util::Context& ctx, const std::string& path, int* openErrno = nullptr,
                                            bool keepContent = false);

// Removes the temporary file that a writer which never got to its clean-up
// (a killed process, a power cut) left at path. A file some writer holds
// now, a link or special file, or one on a file system without locks is left
// alone. Without this, a leftover beside a target that is already up to date
// would never be looked at again. A kept part's record goes with it.
void removeStalePart(const std::string& path);

}  // namespace velkar::sync
