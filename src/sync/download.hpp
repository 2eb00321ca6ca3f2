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
#include "sync/rate_limit.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Called once per finished file (successful or not), possibly from several
// workers at once: files done, total files, MiB/s over successful bytes,
// estimated time left (whole seconds) and the entry's RelativePath.
using DownloadReporter = std::function<void(int done, int total, double speedMiBps, std::chrono::seconds eta,
                                            const std::string& relativePath)>;

// How one file of a batch ended, told right after it ended (before its
// progress report): error is null when the file was written; digestDiffers
// says that its content does not have the manifest's (non-empty) digest
// (it is installed all the same).
struct FileOutcome {
    const protocol::FileInfo& entry;
    const util::Error* error;
    bool digestDiffers;
    // Body bytes that came from the server for it: less than its size when
    // a kept beginning was continued, 0 when it was already in place.
    std::int64_t fetchedBytes = 0;
};
using OutcomeReporter = std::function<void(const FileOutcome&)>;

// What a caller may set besides the entries.
struct DownloadControls {
    // Shared by every transfer of the batch (and of other batches that use
    // it); null: as fast as the server sends.
    RateLimiter* limit = nullptr;
    // Asked before each further file is started; false leaves the rest
    // unstarted while the files under way finish. The batch still succeeds.
    std::function<bool()> startNext;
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

// Fetches every entry from the engine's sync server into root. When the
// server has a pinned key, every entry must be one of the series' manifest
// last verified through this engine (else nothing is fetched, and the error
// is of the untrusted kind), and each file must have its entry's digest (see
// fetchFile's signedSeries). Single files
// that fail are counted and passed over; only the context ending before every
// entry was started fails the batch, with the context's error. Returns after
// every started transfer has ended.
util::Status download(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<protocol::FileInfo>& entries, std::int64_t parallel,
                      const DownloadReporter& report = {}, const OutcomeReporter& onOutcome = {},
                      const DownloadControls& controls = {});

// What fetchFile did besides its result.
struct FetchStats {
    // The target already had the entry's digest when its turn came: nothing
    // was fetched.
    bool alreadyInPlace = false;
    // Bytes of a ".part" kept from an earlier attempt that were offered to
    // the server to continue after, and whether it did.
    std::int64_t kept = 0;
    bool resumed = false;
    // Body bytes received from the server, over every attempt (a block
    // index included).
    std::int64_t fetched = 0;
    // Bytes of the installed file taken from the old local copy by blocks.
    std::int64_t reused = 0;
};

// One file through the engine's download client: url into entry.Abs(root)
// through "<target>.part", modification and access time from MTime. A body
// that decodes to more than the entry's Size (when above zero), or inflates
// past kMaxInflation, is stopped there and fails. Two calls
// for one target (from any batch of any Velkar process) never write it at the
// same time. The content's SHA-256 is computed while it streams; when it
// differs from the entry's non-empty Hash a warning is logged (and
// *digestDiffers set), and the file is installed all the same, unless
// signed: then an entry without a digest, or content with another digest,
// fails, its ".part" is removed and the old target stays. A written file
// goes into the engine's digest cache with that digest.
// Once both locks on the target are held, a target that already has the
// entry's digest is left as it is. A transfer cut short keeps its ".part"
// with a record of the entry and the server's validator (only for an entry
// with a digest and a body stored as sent); the next call for the same
// entry asks for the rest with Range and If-Range, hashes the kept bytes
// with the rest, and fetches the whole file once when the server does not
// continue it or the result has another digest. A part whose record names
// another entry is emptied, never continued.
// With indexURL (see protocol::layout::blockIndexURL) and no kept part to continue, a large
// file whose older copy is in place is fetched by blocks (see delta.hpp):
// the assembled file must have the entry's digest, else, and on any other
// doubt, the whole file is fetched once.
util::Status fetchFile(const util::Context& ctx, const Engine& engine, const std::string& url,
                       const protocol::FileInfo& entry, std::string_view root, bool* digestDiffers = nullptr,
                       RateLimiter* limit = nullptr, bool signedSeries = false, FetchStats* stats = nullptr,
                       std::string_view indexURL = {});

}  // namespace velkar::sync
