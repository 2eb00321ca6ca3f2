// Where everything lies in a published tree: the same places below the
// tree's root on the publisher's disk and under the sync server's base URL.
// The publisher writes these paths and the player's side asks for these
// URLs; neither spells them anywhere else.
//
//   list_projects                              the series names (JSON)
//   file_list/<series>.json                    a series' manifest, with the
//   file_list/<series>.json.gz, .json.br       same bytes compressed beside it
//   file_list/<series>.json.sig                its signed statement
//   file_list/<series>.json.gen                its generation (generation_note.hpp)
//   file_list/key_rotation                     the rotation statement
//   download_file/<series>/<path>              the files
//   block_index/<series>/<sha256>.vbi2.gz      a file version's block index
//   block_index/<series>/<sha256>.vbf1         its fine sums (read by range)
//   by_hash/<sha256>                           a file by its content's digest
//   by_hash/<sha256>.vbi2.gz                   its block index
//   by_hash/<sha256>.vbf1                      its fine sums
//
// What lies under by_hash/ never changes under its address and stays
// published for a while after the last publish that named it, so a player
// who read an older manifest still finds every file it names there, and a
// cache may keep it for good. by_hash/<kEmptyDigest> (an empty file) is
// always there on a server that offers it: asking for it is how a player
// finds out.
//   community.json                             the community's profile
//   community.json.sig                         its signed statement
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::protocol::layout {

// The entries at the top of a tree.
inline constexpr std::string_view kSeriesList = "list_projects";
inline constexpr std::string_view kManifestFolder = "file_list";
inline constexpr std::string_view kFileFolder = "download_file";
inline constexpr std::string_view kBlockIndexFolder = "block_index";
inline constexpr std::string_view kContentFolder = "by_hash";

// The SHA-256 of no bytes: the one address every server that addresses
// content by digest holds.
inline constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kCommunityProfile = "community.json";
inline constexpr std::string_view kCommunityStatement = "community.json.sig";

// What follows a series' name in the manifest folder: the manifest, its
// compressed twins (all three or none are served), the statement.
inline constexpr std::string_view kManifestExtension = ".json";
inline constexpr std::array<std::string_view, 3> kManifestForms = {".json", ".json.gz", ".json.br"};
inline constexpr std::string_view kStatementExtension = ".json.sig";
inline constexpr std::string_view kGenerationNoteExtension = ".json.gen";
// The last part of a block index's name. It changes with the stored form, so
// a tree's indexes of an older form are neither linked into a new generation
// nor asked for by a newer player.
inline constexpr std::string_view kBlockIndexExtension = ".vbi2.gz";
// The fine sums beside a block index (block_index.hpp), stored as they are
// so that a player can read only the parts it needs. A tree from an older
// publisher has none; an older player never asks for them.
inline constexpr std::string_view kFineSumsExtension = ".vbf1";

// Paths below the tree's root, '/'-separated and not escaped. Series names
// and entry paths are taken as they are: the publisher publishes no name
// that could leave its folder.

// "file_list/key_rotation"
inline constexpr std::string_view kRotationStatementPath = "file_list/key_rotation";
// "file_list/<series><form>", form one of kManifestForms.
std::string manifestPath(std::string_view series, std::string_view form = kManifestExtension);
// "file_list/<series>.json.sig"
std::string statementPath(std::string_view series);
// "file_list/<series>.json.gen"
std::string generationNotePath(std::string_view series);
// "download_file/<series>/<relPath>"
std::string filePath(std::string_view series, std::string_view relPath);
// "block_index/<series>", the folder of a series' block indexes.
std::string blockIndexFolderPath(std::string_view series);
// "block_index/<series>/<sha256>.vbi2.gz", or "" unless sha256 is 64
// lower-case hex digits. Named by content, so an index never collides with
// another and is never changed in place.
std::string blockIndexPath(std::string_view series, std::string_view sha256);
// "block_index/<series>/<sha256>.vbf1", or "" as above.
std::string fineSumsPath(std::string_view series, std::string_view sha256);
// "by_hash/<sha256>" and "by_hash/<sha256>.vbi2.gz", or "" unless sha256 is
// 64 lower-case hex digits.
std::string contentPath(std::string_view sha256);
std::string contentIndexPath(std::string_view sha256);
// "by_hash/<sha256>.vbf1", or "" as above.
std::string contentFineSumsPath(std::string_view sha256);

// A sync server's address as a player joins it (the installer's /SERVER=,
// `velkar join`, the admin's invitation): http:// or https://, a host, no
// user name, query or fragment, and none of the characters a command line
// or a shell would read (blanks, quotes, % & ^ < > | and the like). The
// address without trailing slashes, or why it is refused.
util::Result<std::string> joinableServerURL(std::string_view text);

// URLs under a base URL (absolute, without a trailing slash), every piece of
// a name escaped on its own: a '/' in a series name stays inside its piece.

// "<base>/list_projects" (trailing slashes of base are dropped here too).
std::string seriesListURL(std::string_view baseURL);
// "<base>/file_list/<series>.json"
std::string manifestURL(std::string_view baseURL, std::string_view series);
// "<base>/file_list/<series>.json.sig"
std::string statementURL(std::string_view baseURL, std::string_view series);
// "<base>/file_list/<series>.json.gen"
std::string generationNoteURL(std::string_view baseURL, std::string_view series);
// "<base>/file_list/key_rotation"
std::string rotationStatementURL(std::string_view baseURL);
// "<base>/community.json" and "<base>/community.json.sig"
std::string communityProfileURL(std::string_view baseURL);
std::string communityStatementURL(std::string_view baseURL);
// "<base>/download_file/<series>/<each piece of relPath escaped>"
std::string fileURL(std::string_view baseURL, std::string_view series, std::string_view relPath);
// "<base>/block_index/<series>/<sha256>.vbi2.gz", or "" unless sha256 is 64
// lower-case hex digits.
std::string blockIndexURL(std::string_view baseURL, std::string_view series, std::string_view sha256);
// "<base>/by_hash/<sha256>" and "<base>/by_hash/<sha256>.vbi2.gz", or ""
// unless sha256 is 64 lower-case hex digits.
std::string contentURL(std::string_view baseURL, std::string_view sha256);
std::string contentIndexURL(std::string_view baseURL, std::string_view sha256);
// The fine sums beside the block index at indexURL (one of the two above):
// its name with kFineSumsExtension in place of kBlockIndexExtension, or ""
// for any other URL.
std::string fineSumsURL(std::string_view indexURL);

}  // namespace velkar::protocol::layout
