// A temporary file that only one writer at a time may fill, whichever process
// it belongs to (an advisory lock that every Velkar process takes).
#pragma once

#include <cstdint>
#include <optional>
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
// failed open (ENOENT: the folder is missing) and 0 otherwise. size, when
// given, receives the size of the returned file (0 unless keepContent).
util::Result<platform::File> openLockedPart(const util::Context& ctx, const std::string& path, int* openErrno = nullptr,
                                            bool keepContent = false, std::uint64_t* size = nullptr);

// The delta source of a part: where its bytes go while they serve as a
// source of blocks for another version of its target, "<part>.old". Only a
// writer holding the part's lock moves bytes there, and it removes them when
// done.
std::string deltaSourceOf(const std::string& part);

// The file at path opened for reading and locked, when no writer holds it
// and path still names it; nothing for a link, a special file, a file held
// by a writer, or one on a file system without locks.
std::optional<platform::File> takeIdleFile(const std::string& path);

// Removes the temporary file that a writer which never got to its clean-up
// (a killed process, a power cut) left at path. A file some writer holds
// now, a link or special file, or one on a file system without locks is left
// alone. Without this, a leftover beside a target that is already up to date
// would never be looked at again. A partial download's record goes with it,
// and so does its delta source (see deltaSourceOf) when withDeltaSource.
void removeStalePart(const std::string& path, bool withDeltaSource = false);

}  // namespace velkar::sync
