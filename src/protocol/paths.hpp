// Lexical path rules of manifest entries: normalization for display, the
// inside-the-root test, and joining below the installation root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkar::protocol {

// The entry's path trimmed, '\' turned into '/', leading separators removed
// and cleaned ('/'-separated). Empty when the trimmed path is blank.
std::string normalizeEntryPath(std::string_view relativePath);

// True when a cleaned relative '/'-path names something strictly below the
// root: not ".", no leading "..", not absolute, no drive ("C:") or volume,
// and no byte that a file name can't hold (a NUL would cut the path short
// and name another file).
bool staysInsideRoot(std::string_view cleaned);

// The local file of a normalized entry path: root joined with it and
// cleaned, or nullopt when the path leaves the root or the root itself holds
// a byte no path can (nothing may then be looked at or written).
std::optional<std::string> localPath(std::string_view root, std::string_view cleanedRel);

// Whether the last element of a path ends like the files a download keeps
// beside its target (".part", ".part.meta", ".part.old", and ".part.prev",
// the old file's second name while a series is switched), in any letter case
// (one file on Windows). Such names are never published nor installed: a
// part of one entry must never be another entry's file.
bool isReservedTemporaryName(std::string_view path);
inline constexpr std::string_view kReservedSuffixesText = ".part, .part.meta, .part.old, .part.prev";

// '/' turned into '\' (the form shown in logs and progress).
std::string displayForm(std::string_view slashPath);

}  // namespace velkar::protocol
