// Small file-system steps of the publisher, with errors as "<op> <path>: <reason>".
// Whole-file reads and replacing writes are platform/files.hpp's.
#pragma once

#include <string>

#include "source_scan.hpp"
#include "util/error.hpp"

namespace velkar::publish {

// Creates path and its parents. A file standing where a folder is needed (a
// layout that changed since the last publish) is removed.
util::Status makeFolders(const std::string& path);

enum class Placement { Kept, Linked, Copied };

// Makes target hold the source file's content: kept when it already is the
// same file (or, with contentUnchanged, a copy of the same size and time), else a hard link when the file system
// allows one, else a copy with the source's modification time. The swap is a
// rename, so the target is never missing or half written.
util::Result<Placement> placeFile(const SourceFile& src, const std::string& target, bool contentUnchanged);

// Removes path (a file, or a folder with everything in it); absent is fine.
util::Status removeTree(const std::string& path);

// Removes the empty folders from dir of path upwards, stopping at stop.
void pruneEmptyFolders(std::string dir, const std::string& stop);

}  // namespace velkar::publish
