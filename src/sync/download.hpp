// The parallel downloader: fetches manifest entries into the installation,
// each through a ".part" file beside its target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "protocol/file_info.hpp"
#include "sync/installation.hpp"
#include "sync/rate_limit.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// How one file of a batch ended.
// With the engine's ledgers on, a series is switched whole: Installed then
// means staged and verified, moved onto its target with the rest of the
// series once every file arrived (DownloadOptions::onSwitch tells it).
enum class FileOutcome {
    Installed,         // fetched, verified as far as the entry allows, and moved onto its target
    AlreadyInstalled,  // the target had the entry's digest when its turn came: nothing fetched
    Failed,            // the old target (or none) stays
};

// One finished file, told once, right after it ended, possibly from several
// workers at once (their done counts may then arrive out of order).
struct FileReport {
    const protocol::FileInfo& entry;
    FileOutcome outcome;
    // Why it failed; null unless outcome is Failed.
    const util::Error* error;
    // Installed, but its content does not have the manifest's (non-empty)
    // digest (installed all the same; never in a signed series).
    bool digestDiffers;
    // Body bytes that came from the server for it: less than its size when
    // a partial download was resumed or blocks came from a delta source, 0
    // when it was already installed.
    std::int64_t fetchedBytes;
    // Files finished so far (this one included) of the batch's total.
    int done;
    int total;
    // MiB/s over the sizes of the files installed since the batch began, and
    // the time the rest takes at that speed (whole seconds); both 0 until a
    // file is installed.
    double speedMiBps;
    std::chrono::seconds eta;

    bool installed() const { return outcome != FileOutcome::Failed; }
};
using FileReporter = std::function<void(const FileReport&)>;

// A file still streaming: the bytes of it written so far (a resumed
// beginning and blocks taken from local copies included) of its size.
struct TransferReport {
    const protocol::FileInfo& entry;
    std::int64_t bytes;
    // Of those, the beginning that an earlier attempt left and this one
    // continues after (0: none).
    std::int64_t resumedFrom = 0;
    // Fetched by blocks: the bytes of the file that local copies give (the
    // rest comes from the server); 0 otherwise.
    std::int64_t fromLocalCopies = 0;
};
using TransferReporter = std::function<void(const TransferReport&)>;
// A file is reported in flight at most this often, the first time this long
// after it started: a small file that ends sooner is never reported so.
inline constexpr auto kTransferReportInterval = std::chrono::milliseconds(250);

// What a caller may set besides the entries.
struct DownloadOptions {
    // Once per finished file.
    FileReporter onFile = {};
    // Files still streaming (see kTransferReportInterval), on their worker.
    TransferReporter onTransfer = {};
    // Shared by every transfer of the batch (and of other batches that use
    // it); null: as fast as the server sends.
    RateLimiter* limit = nullptr;
    // Asked before each further file is started; false leaves the rest
    // unstarted while the files under way finish. The batch still succeeds.
    std::function<bool()> startNext = {};
    // With the engine's ledgers on, the series is switched whole once every
    // file is staged: these removals (from the analysis, as confirmed) go in
    // the same step, and onSwitch hears what the step did.
    std::vector<PlannedRemoval> removals = {};
    // Install the files that arrived even when others failed (otherwise the
    // series stays as it was).
    bool installPartial = false;
    std::function<void(const SwitchReport&)> onSwitch = {};
};

// A compressed file body may decode to at most this many times the bytes
// that arrived, once past kInflationFloor decoded bytes (or past the
// manifest's size, which bounds the file anyway).
inline constexpr std::int64_t kMaxInflation = 100;
inline constexpr std::int64_t kInflationFloor = 1024 * 1024;

// Transfers that really run at once, whatever parallelism is asked for:
// each is a thread with a connection and an open file, so a huge request
// must not turn into thousands of them.
inline constexpr int kMaxParallelTransfers = 32;
// What a request below 1 (or none) stands for.
inline constexpr int kDefaultParallelism = 8;
int effectiveParallelism(std::int64_t requested, std::size_t entries);

// The longest one file's transfer may take, from connection to last byte:
// a few minutes, plus what its size needs at the slowest line served (16
// KiB/s), plus its share of a download limit (bytesPerSecond over the
// transfers that share it; 0: none). A transfer that stalls ends long
// before, on the clients' low-speed limit; this only ends one that drips.
std::chrono::seconds fileTimeCeiling(std::int64_t size, double limitBytesPerSecond = 0, int sharing = 1);

// Fetches every entry from the engine's sync server into root: by its digest
// when the server offers that (offersContentByDigest, asked once per batch),
// so a publish during the batch changes nothing it fetches (what comes from
// there must have the digest, signed series or not), and by its path
// otherwise or when that fails. With the engine's ledgers on, it first
// refuses a batch whose staged files would not fit on the installation's
// file system (naming both figures), stages every file, then switches the
// series whole (see switchSeries); a file that failed keeps the whole series
// as it was (an error) unless options.installPartial. When the server has a pinned key, every
// entry must be one of the series' manifest last verified through this
// engine (else nothing is fetched, and the error is of the untrusted kind),
// and each file must have its entry's digest (see
// FetchOptions::signedSeries). Single files that fail are reported and
// passed over; only the context ending before every entry was started fails
// the batch, with the context's error. Returns after every started transfer
// has ended.
util::Status download(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<protocol::FileInfo>& entries, std::int64_t parallel,
                      const DownloadOptions& options = {});

// How fetchFile gets one file.
struct FetchOptions {
    // The file on the sync server (protocol::layout::fileURL).
    std::string url;
    // Its block index (protocol::layout::blockIndexURL); "": never fetched by blocks.
    std::string indexURL = {};
    // Every body byte is paid for there before it is taken; null: as fast
    // as the server sends.
    RateLimiter* limit = nullptr;
    // The series is signed: an entry without a digest, or content with
    // another digest, fails; its ".part" is removed and the old target stays.
    bool signedSeries = false;
    // The file while it streams, timed by the engine's clock.
    TransferReporter onTransfer = {};
    // Given: the verified file stays under its ".part" name (described
    // here) for switchSeries instead of being installed (FileFetch::stage),
    // and a digest other than the entry's fails it.
    StagedFile* staged = nullptr;
};

// What fetchFile did besides its result.
struct FetchStats {
    // The target already had the entry's digest once the locks were held:
    // nothing was fetched.
    bool alreadyInstalled = false;
    // Bytes of a partial download from an earlier attempt that were offered
    // to the server to continue after (the resume offset), and whether it did.
    std::int64_t resumeOffset = 0;
    bool resumed = false;
    // Body bytes received from the server, over every attempt (a block
    // index included).
    std::int64_t fetched = 0;
    // Bytes of the installed file taken from delta sources (the old target,
    // a partial download of another version) by blocks.
    std::int64_t reused = 0;
    // Installed although its content lacks the entry's non-empty digest.
    bool digestDiffers = false;
};

// One file through the engine's download client: options.url into
// entry.Abs(root) through "<target>.part", by the stages of FileFetch
// (sync/detail/file_fetch.hpp, where each stage's contract is): take the
// locks, look again, resume or keep as delta source, by blocks, whole,
// verify, install. Two calls for one target (from any batch of any Velkar
// process) never write it at the same time. Content that lacks the entry's
// non-empty digest is logged and installed all the same (digestDiffers),
// except in a signed series. *stats tells what was done, also on failure.
util::Status fetchFile(const util::Context& ctx, const Engine& engine, const protocol::FileInfo& entry,
                       std::string_view root, const FetchOptions& options, FetchStats* stats = nullptr);

}  // namespace velkar::sync
