// Bounds the partial downloads (".part" files) kept for resuming: each
// analysis of a series notes the targets its manifest names, and the next one
// removes the partial downloads of targets that have left the manifest
// since. Without this a part of a file the series dropped would stay in the
// installation for good.
#pragma once

#include <set>

#include <string>
#include <string_view>
#include <vector>

namespace velkar::sync {

// The targets that the notes of every series synchronised into root name,
// in lower case (one file on Windows whatever the letter case): files of
// series, never to be taken for a download's partial download.
std::set<std::string> listedTargetsOfRoot(const std::string& notesFolder, std::string_view root);

// notesFolder: where the targets of each (root, series) are noted; "" does
// nothing. targets: the normalized relative paths ('/'-separated) that the
// manifest names now. For each target of the last note that is not among
// them, nor in the note of another series synchronised into the same root,
// its "<target>.part", "<target>.part.meta" and the part's delta source
// (see deltaSourceOf) are removed: only below root, through no linked
// folder, never a link itself, and only when the file's lock can be taken (a
// download in any process keeps its part).
// Then targets become the note. Returns the number of parts removed.
int dropPartialDownloadsOfLeftEntries(const std::string& notesFolder, std::string_view root, std::string_view series,
                                      std::vector<std::string> targets);

}  // namespace velkar::sync
