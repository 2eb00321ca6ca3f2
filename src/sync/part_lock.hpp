// A temporary file that only one writer at a time may fill, whichever process
// it belongs to (an advisory lock that every Velkar process takes).
#pragma once

#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

struct LockedPart {
    int fd = -1;
    // errno of a failed open (ENOENT: the folder is missing); 0 otherwise.
    int openErrno = 0;
};

// Opens path for reading and writing, creating it (mode 666 before umask;
// never through a symbolic link),
// and waits for the exclusive lock on it, checking ctx now and then. Once the
// lock is held and path still names the locked file, empties it and returns
// the descriptor; the lock goes with closing it. Until then the file is left
// as it is, so a writer in another process keeps its partial content.
util::Result<LockedPart> openLockedPart(const util::Context& ctx, const std::string& path);

}  // namespace velkar::sync
