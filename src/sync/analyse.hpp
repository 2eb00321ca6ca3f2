// The comparison of a series' manifest with the installation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sync/engine.hpp"
#include "protocol/file_info.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

// A file of the installation that the series no longer lists, and how it
// goes: "remove" (untouched since Velkar installed it), "backup" (changed
// since: moved to the backup folder, never deleted), "restore" (already
// gone: only its original comes back); restoresOriginal: the file that was
// there before Velkar first wrote it is put back.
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
    // This series' entry: what a player who lets this series win fetches.
    protocol::FileInfo entry = {};
    // The other series' server (base URL): with several servers followed,
    // two of them may have a series of one name.
    std::string otherServer = {};
};

// A changed file that comes by blocks: its size, and the bytes that fetching
// it so is estimated to take from the server (its index and sums included).
struct BlockEstimate {
    std::string relativePath;
    std::int64_t size = 0;
    std::int64_t fetch = 0;
};

// What an analysis found: the entries to fetch, those passed over, and the
// sum of what the fetch needs; then what the installation's ledger plans.
struct SyncAnalysisResult {
    std::vector<protocol::FileInfo> FilesToUpdate;
    std::vector<protocol::FileInfo> FilesSkipped;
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
    // The changed files that the series' block indexes let come by blocks,
    // in manifest order (see kMaxBlockEstimates), with what each is
    // estimated to fetch; a file without an index is not listed. Empty
    // unless asked for (BlockEstimates::Make).
    std::vector<BlockEstimate> ByBlocks;
};

// Changed files estimated in one analysis at most (one or two small
// requests each); the others are not listed.
inline constexpr std::size_t kMaxBlockEstimates = 64;

// files_to_update, files_skipped, total_bytes_needed, missing_files,
// hash_mismatches, then removals, removals_held, conflicts, local_edits,
// originals_kept, space_needed, space_free, then by_blocks (relative_path,
// size, fetch).
util::json::value toJson(const SyncAnalysisResult& r);

// What an analysis read of the installation.
struct ScanStats {
    std::size_t filesRead = 0;  // files whose content was hashed
    std::size_t fromCache = 0;  // digests the cache supplied
    std::int64_t bytesRead = 0;
};

// Called once per manifest entry after it has been handled: done (1..total),
// total, and the entry's display path ("" for a blank path).
using AnalysisReporter = std::function<void(int done, int total, std::string_view file)>;

// Whether an analysis estimates what changed files fetch by blocks
// (ByBlocks): worth its requests and the second read of those files only
// where someone is shown the plan before a run.
enum class BlockEstimates { Skip, Make };

// Fetches the series' manifest from the engine's sync server and compares
// every entry with the file below root by SHA-256, several files at once and
// with the engine's digest cache, reporting in manifest order. Never writes
// to the installation. Callers check that root is set. stats, when given,
// tells how many files were read and how many digests came from the cache.
util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report = {},
                                         ScanStats* stats = nullptr, BlockEstimates estimates = BlockEstimates::Skip);

}  // namespace velkar::sync
