// One running instance per user, agreed through a lock file that holds the
// owner's process number.
#pragma once

#include <string>

#include "platform/tasklist.hpp"
#include "util/error.hpp"

namespace velkar::shell {

// The temporary folder (start-up's runtime record) joined with "velkar.lock".
std::string lockFilePath(const std::string& tempDir);

// Takes the lock at lockPath (see lockFilePath).
// true: this process now owns the lock. false: another live instance owns it
// (or won a race for it); a live process counts as an instance only when it
// runs a program of our executable's name, so a number reused after a crash
// does not keep Velkar from starting. An error only when the lock can neither be created
// nor found, or the number can't be written. Something at the lock path that
// is not a plain file of this user (a FIFO, a folder, a link, another user's
// file in a shared /tmp) is logged and passed over: true, with no lock held.
util::Result<bool> ensureSingleInstance(const std::string& lockPath);

// Removes the lock at lockPath when this process owns it; a lock of another
// process is left in place and reported.
util::Status cleanupSingleInstance(const std::string& lockPath);

using platform::isProcessRunningWindows;

}  // namespace velkar::shell
