// The installation Velkar keeps, decided from the root's ledger: what an
// analysis plans besides the files to fetch (removals, conflicts between
// series, local edits, originals, room), and the step that switches a
// series whole once every new file is staged, with the journal that a start
// or the next sync completes or rolls back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "sync/engine.hpp"
#include "protocol/file_info.hpp"
#include "sync/analyse.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// More removals than this share of the files Velkar installed for a series
// (and more than kFewRemovals) are held until the player confirms them.
inline constexpr double kMaxRemovalShare = 0.5;
inline constexpr std::size_t kFewRemovals = 2;

// Fills the ledger's half of an analysis of series into res (after its
// comparison): Removals (and why they may be held), Conflicts (entries whose
// other content stays leave FilesToUpdate and its counts), LocalEdits,
// OriginalsKept, SpaceNeeded and SpaceFree. Then notes what the series
// lists now; at the series' first analysis with a ledger, the files that
// match the manifest count as Velkar's. Completes an interrupted switch of
// the root first. Without ledgers only the room is filled in.
void planInstallation(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<protocol::FileInfo>& entries, SyncAnalysisResult& res);

// A new file fetched and verified beside its target, waiting for the switch.
struct StagedFile {
    protocol::FileInfo entry;
    std::string digest;  // of the staged bytes
    platform::FileStamp stamp;
};

// What a switch did.
struct SwitchReport {
    std::vector<std::string> installed;   // '/'-paths
    std::vector<std::string> removed;     // removed, untouched since installed
    std::vector<std::string> keptAside;   // moved or copied to the backup folder (with where)
    std::vector<std::string> restored;    // originals put back
    std::vector<std::string> originals;   // files kept in the originals store before being replaced
};

// The switch of one series: under the root's lock, keeps a copy of every
// target that is not Velkar's (originals store) or that the player changed
// (backup folder), writes the journal, moves every staged file onto its
// target in one short step, applies the removals (checked again: only what
// the ledger says Velkar installed for the series, no other series lists,
// and, to be deleted, still holds what was installed), records it all in the
// ledger and drops the journal. inPlace: files of the series found already
// in place while fetching (recorded, not moved). createdFolders: folders the
// staging made. When a staged file changed meanwhile or a move fails,
// everything moved is moved back, the staged files are removed and the
// series stays as it was (error).
util::Result<SwitchReport> switchSeries(const util::Context& ctx, const Engine& engine, std::string_view root,
                                        std::string_view series, std::vector<StagedFile> staged,
                                        const std::vector<protocol::FileInfo>& inPlace,
                                        const std::vector<PlannedRemoval>& removals,
                                        const std::vector<std::string>& createdFolders);

// Completes (or, when a staged file is gone, rolls back) every switch a kill
// or crash interrupted, for every root with a journal. Called at start.
void recoverSwitches(const Engine& engine);

// The same for one root, with its lock held by the caller.
void recoverSwitch(const Engine& engine, std::string_view root);

}  // namespace velkar::sync
