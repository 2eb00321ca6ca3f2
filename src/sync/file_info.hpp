// The records shared by analysis, download and the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

// One file of a manifest.
struct FileInfo {
    std::string RelativePath;
    std::int64_t Size = 0;
    double MTime = 0;
    std::string Hash;

    // The local path below root (separators '/' and '\' alike), or nullopt
    // when the path would leave the root or names the root itself.
    std::optional<std::string> Abs(std::string_view root) const;
};

// A file of the installation that the series no longer lists, and how it
// goes: "remove" (untouched since Velkar installed it), "backup" (changed
// since: moved to the backup folder, never deleted); restoresOriginal: the
// file that was there before Velkar first wrote it is put back.
struct PlannedRemoval {
    std::string relativePath;  // '/'-separated, below the root
    std::string action;
    bool restoresOriginal = false;
};

// A path this series and another series of the root list with different
// digests. keptOther: the other series' content stays (it was installed
// first), so this series does not fetch it.
struct SeriesConflict {
    std::string relativePath;
    std::string otherSeries;
    bool keptOther = false;
};

struct SyncAnalysisResult {
    std::vector<FileInfo> FilesToUpdate;
    std::vector<FileInfo> FilesSkipped;
    std::int64_t TotalBytesNeed = 0;
    int MissingFiles = 0;
    int HashMismatches = 0;
    // From the installation's ledger (empty without one).
    std::vector<PlannedRemoval> Removals;
    // Why the removals are not applied without asking: "" (they may be),
    // "many" (more than a bounded share of the series), "empty" (the
    // manifest lists nothing), "no_game" (the root or AssettoCorsa.exe is
    // missing), "no_ledger" (the ledger could not be read).
    std::string RemovalsHeld;
    std::vector<SeriesConflict> Conflicts;
    // Files changed by the player since Velkar installed them: a copy goes to
    // the backup folder before they are overwritten.
    std::vector<std::string> LocalEdits;
    // Files that were there before Velkar and are not its own: kept in the
    // originals store before they are overwritten.
    std::vector<std::string> OriginalsKept;
    // Bytes the staged files take beside their targets, and the free space
    // of the installation's file system (-1 when unknown).
    std::int64_t SpaceNeeded = 0;
    std::int64_t SpaceFree = -1;
};

// JSON in record order: relative_path, size, mtime, hash.
util::json::value toJson(const FileInfo& f);
// files_to_update, files_skipped, total_bytes_needed, missing_files,
// hash_mismatches, then removals, removals_held, conflicts, local_edits,
// originals_kept, space_needed, space_free.
util::json::value toJson(const SyncAnalysisResult& r);

// Reads a JSON array of FileInfo records strictly: keys matched exactly or
// without regard to case, unknown keys ignored, null leaves a field empty,
// "size" must be an integer and every known key must have its type. null is
// an empty list.
util::Result<std::vector<FileInfo>> fileInfoListFromJson(const util::json::value& v);

// Reads a generic object by the lenient key table of manifests.
FileInfo normalizeMapToFileInfo(const util::json::object& obj);

}  // namespace velkar::sync
