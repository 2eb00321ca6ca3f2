// Publishing: a source folder with one sub-folder per series becomes the
// static tree that sync clients read (list_projects, file_list/<series>.json
// with .gz and .br siblings, download_file/<series>/..., and a block index
// per large file under block_index/<series>/).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "content_store.hpp"
#include "hashing.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velkar::publish {

// 30 days: a weekly run (a cron job) keeps every signed series valid.
inline constexpr std::int64_t kDefaultValidSeconds = 30 * 24 * 3600;

struct PublishOptions {
    std::string source;
    std::string out;
    unsigned jobs = 0;  // hashing threads; 0 = one per core
    // A block index beside each large file (see protocol/block_index.hpp).
    bool blockIndexes = true;
    // Publish what symbolic links lead to outside their series folder.
    bool allowOutsideLinks = false;
    // Private key file: each series gets a signed statement beside its
    // manifest (file_list/<series>.json.sig).
    std::string signKey;
    // The key signed with before: a rotation statement (file_list/key_rotation)
    // in which it names signKey as its successor. Needs signKey.
    std::string rotateFrom;
    // How long a file stays under its digest (by_hash/, see
    // content_store.hpp) after the last publish that named it.
    std::int64_t graceSeconds = kDefaultGraceSeconds;
    // How long a signed publish stands: its generation note (file_list/
    // <series>.json.gen) says until when, and players refuse it as stale
    // after that. A publish renews it once less than half is left.
    std::int64_t validSeconds = kDefaultValidSeconds;
    // Publish without signing over a tree players see signed, which drops
    // every signature (players who pinned the key then refuse every series).
    bool allowUnsigned = false;
    // Publish a path that two series list with different content (players
    // who sync both get whichever synced last) instead of refusing it.
    bool allowPathConflicts = false;
    // Check, hash and report what would change; write nothing.
    bool dryRun = false;
    // Copies (reflinks where the file system shares blocks) instead of hard
    // links to the source: a source file edited in place then reaches
    // players only with the next publish.
    bool copyFiles = false;
    // The community profile to publish (a JSON file, see
    // protocol/community_profile.hpp); "" keeps the one players see now,
    // dropCommunity removes it.
    std::string communityFile;
    bool dropCommunity = false;
    // Dates the hashing (for the digest cache) and the signed statements.
    const util::Clock* clock = &util::Clock::system();
};

// Read by another thread while a publish runs (terminal progress).
struct PublishProgress {
    enum Phase { Scanning, Hashing, Writing, Done };
    std::atomic<int> phase{Scanning};
    std::atomic<std::int64_t> filesToHash{0};
    std::atomic<std::int64_t> bytesToHash{0};
    HashProgress hashed;
    // steady_clock times in ns, 0 until the hashing starts or ends.
    std::atomic<std::int64_t> hashStartNs{0}, hashEndNs{0};
};

// One file of a series as the change list names it.
struct FileChange {
    std::string path;
    std::int64_t size = 0;
};

// What a publish changed in one series, against what players saw before.
struct SeriesChanges {
    std::string name;
    enum class State { Added, Changed, Unchanged, Removed } state = State::Unchanged;
    std::vector<FileChange> added, changed, removed;
    std::uint64_t statementGeneration = 0;  // of its signed statement; 0 unsigned
};

struct PublishSummary {
    int series = 0;
    std::int64_t files = 0, bytes = 0;
    std::int64_t hashedFiles = 0, hashedBytes = 0;
    std::int64_t linked = 0, copied = 0;  // files that were not published as they are before
    bool unchanged = false;               // nothing to publish: the tree is as it was
    std::int64_t removedFiles = 0;
    int manifestsWritten = 0;
    int statementsSigned = 0;  // series statements made anew (the others stand as they were)
    // Block indexes of the new generation: made anew, linked from the one
    // before, and the bytes they all take.
    std::int64_t indexesWritten = 0, indexesKept = 0, indexBytes = 0;
    // Entries of by_hash/ whose grace period passed, removed by this publish.
    std::int64_t contentRemoved = 0;
    std::vector<std::string> removedSeries;
    std::vector<std::string> warnings;
    // The tree's generation players see after this publish (for a dry run:
    // would see), the signing key's id ("" unsigned), every series' changes
    // in name order (removed series included), and whether the community
    // profile changed.
    unsigned long generation = 0;
    std::string keyId;
    std::vector<SeriesChanges> changes;
    bool communityChanged = false;
    bool dryRun = false;
};

// The change list as JSON (what --changes writes).
std::string changesJson(const PublishSummary& s);
// The change list as lines for the terminal.
std::string changesText(const PublishSummary& s);
// "1 file", "2 files", "3 indexes", "2 series".
std::string counted(std::int64_t n, std::string_view noun);

// Everything is checked and hashed before the tree is touched: a source with
// any problem fails with every problem listed, and the tree stays as it was.
// What players see changes in one step (see tree_layout.hpp): a publish that
// fails or stops at any point leaves them the tree as it was.
util::Result<PublishSummary> publish(const PublishOptions& opt, PublishProgress& progress);

}  // namespace velkar::publish
