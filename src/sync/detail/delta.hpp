// Fetching a file by blocks: with the block index the publisher wrote for
// the manifest's version of a file, the blocks that local copies (an older
// target, the partial download of another version) already have, anywhere in
// them, are copied, and only the rest is fetched as byte ranges of the
// file. Used by the downloader; it writes the new file in order into a sink
// (the ".part") and leaves the check of the whole file's digest to its
// caller.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/files.hpp"
#include "protocol/file_info.hpp"
#include "sync/http_client.hpp"
#include "sync/rate_limit.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Ranges asked for in one request, and the longest Range header sent (a
// line of 8 KiB is what servers and caches commonly take); a server may
// send them in one multipart/byteranges answer.
inline constexpr std::size_t kMaxRangesPerRequest = 256;
inline constexpr std::size_t kMaxRangeHeaderBytes = 4000;
// Spans of one file at most: a more scattered change is joined across its
// smallest gaps first.
inline constexpr std::size_t kMaxSpans = 1024;
// Requests for one file at most, one range each, one after the other, for a
// server that sends no several ranges in one answer (Varnish answers 416,
// nginx's slice and a cold proxy_cache the whole file, S3-style stores the
// whole object): the missing spans are joined across the smallest gaps
// until no more remain.
inline constexpr std::size_t kMaxSingleRanges = 32;

// The memory that block indexes being read and searched may take together,
// in the whole process: a file whose index would not fit now is fetched
// whole instead. Safe for concurrent use.
class IndexMemoryBudget {
public:
    explicit IndexMemoryBudget(std::uint64_t bytes) : free_(bytes) {}
    // What one file holds of it, given back when the share ends.
    class Share {
    public:
        Share() = default;
        Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
        Share& operator=(Share&&) = delete;
        ~Share();
        explicit operator bool() const { return budget_ != nullptr; }

    private:
        friend class IndexMemoryBudget;
        Share(IndexMemoryBudget* b, std::uint64_t n) : budget_(b), bytes_(n) {}
        IndexMemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };
    // An empty share when bytes do not fit what is free now.
    Share take(std::uint64_t bytes);

private:
    std::mutex mu_;
    std::uint64_t free_;
};

// What reading and searching the index of a file of this size can take at
// most, whatever the index says (its block count is bounded by the size).
std::uint64_t indexMemoryFor(std::int64_t fileSize);

class DeltaSink {
public:
    virtual ~DeltaSink() = default;
    virtual util::Status write(const char* data, std::size_t n) = 0;
    // Told once the index was searched, before any byte is written: the
    // bytes of the file that local copies give (the rest is fetched).
    virtual void planned(std::int64_t reused) { (void)reused; }
};

struct DeltaResult {
    enum Kind {
        NotUsed,    // nothing written: no index (404), one that does not fit the entry, nothing to reuse
        Assembled,  // the sink holds the whole file, entry.Size bytes
        Abandoned,  // a doubt after bytes were written (ranges refused or odd): the sink must start over
    };
    Kind kind = NotUsed;
    std::int64_t fetched = 0;  // bytes that came from the server, the index included
    std::int64_t reused = 0;   // bytes taken from the local copy
};

// For an entry with a digest (want, 64 lower-case hex digits): reads the
// index at indexURL, which must name exactly the entry's size and digest,
// finds its blocks in the local files (open, only read; searched in this
// order; closed ones are skipped), and for the blocks not found reads their
// fine sums beside the index by range (layout::fineSumsURL; a tree without
// them is fetched by the index's blocks alone) and finds the fine blocks of
// those; then writes the new file into sink, fetching the rest from fileURL. Fails only when the context
// ends or the sink fails; every other doubt is a Kind. Index size, block
// and range counts, and the work of the search are bounded whatever the
// index says. A request for several ranges answered with 416 or the whole
// file sets oneRangePerRequest (shared by every file of the server for the
// engine's life), and from then on the spans are asked for one per request
// (see kMaxSingleRanges). The index's memory is taken from budget first;
// when it does not fit, nothing is fetched (NotUsed).
util::Result<DeltaResult> fetchByBlocks(const util::Context& ctx, HttpClient& client, const std::string& indexURL,
                                        const std::string& fileURL, const protocol::FileInfo& entry,
                                        const std::string& want, std::span<platform::File* const> locals,
                                        DeltaSink& sink, RateLimiter* limit, std::atomic<bool>& oneRangePerRequest,
                                        IndexMemoryBudget& budget);

// What fetching an entry by blocks is likely to take from the server (its
// index and fine sums included), worked out before anything is written: the
// index and the fine sums of the blocks not found are read as a download
// reads them, but the local copy's blocks are looked for only at their own
// places and where a change of size before them moved them, not searched
// for at every offset. The copy is read about twice at most and the sums
// of the blocks not found a few times, whatever the index says; its memory
// is taken from budget. Nothing when there is no usable index (or no room in
// the budget); fails only when the context ends.
util::Result<std::optional<std::int64_t>> estimateByBlocks(const util::Context& ctx, HttpClient& client,
                                                           const std::string& indexURL,
                                                           const protocol::FileInfo& entry, const std::string& want,
                                                           platform::File& local,
                                                           std::atomic<bool>& oneRangePerRequest,
                                                           IndexMemoryBudget& budget);

}  // namespace velkar::sync
