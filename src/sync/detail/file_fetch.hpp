// One file's way from the sync server into the installation, as a pipeline
// of named stages over one object that holds all of the file's state:
//
//   takeLocks → lookAgain → resumeOrKeepAsDeltaSource → byBlocks → whole → verify → install
//
// fetchFile (download.hpp) runs them in this order and stops after
// lookAgain when the file is installed already, and after byBlocks when the
// file was assembled from blocks. Each stage says what it needs of the ones
// before it; a test may run any prefix. verify and install are separate so
// that a caller can verify now and install later, while the object (and
// with it both locks and the verified ".part") lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "protocol/file_info.hpp"
#include "sync/detail/target_locks.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "sync/http_client.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class FileFetch {
public:
    // Everything must outlive the object.
    FileFetch(const Engine& engine, const protocol::FileInfo& entry, std::string_view root,
              const FetchOptions& options);
    // What is neither installed nor kept for a later attempt (the partial
    // download, the delta source) is removed here, while both locks
    // are still held: a writer waiting for them then finds the names gone.
    ~FileFetch();
    FileFetch(const FileFetch&) = delete;
    FileFetch& operator=(const FileFetch&) = delete;

    // Resolves the target below the root and takes both locks on it: the
    // engine's per-target lock and the ".part" file's own lock, which every
    // Velkar process takes; makes the target's folders when the part can't
    // be created without them. What an earlier writer left in the part stays
    // until resumeOrKeepAsDeltaSource. Fails, touching nothing, for an entry whose
    // path leaves the root or, in a signed series, one without a digest;
    // fails when the context ends while it waits.
    util::Status takeLocks(const util::Context& ctx);

    // After takeLocks: whether the target already has the entry's digest
    // (another download, page or process installed it while this one
    // waited). Then there is nothing to do; only an entry with a digest can
    // match. The digest cache spares reading the file when it knows it.
    bool lookAgain();

    // After takeLocks: where the new file's bytes start. A partial download
    // of this very entry (its record names the entry and a validator, and it
    // is shorter) is resumed: its bytes are hashed and resumeOffset() is
    // their length. Any other leftover is emptied, except for a file fetched
    // by blocks: there it is moved to "<part>.old" and kept as a delta
    // source, as is one kept there by an earlier attempt that ended early.
    util::Status resumeOrKeepAsDeltaSource(const util::Context& ctx);

    // After resumeOrKeepAsDeltaSource: with no resume offset, for a file the server
    // indexed, assembles it from the blocks its delta sources (the old
    // target, the partial download of another version) have and ranges of
    // the rest. True: the part
    // holds the file with the entry's digest (whole and verify's digest
    // check are then passed over). False: the part is empty again (or was
    // never touched), fetch it whole. Fails only when the context ends (the
    // larger of the new beginning and the delta source is kept for the
    // next attempt) or the disk fails.
    util::Result<bool> byBlocks(const util::Context& ctx);

    // After resumeOrKeepAsDeltaSource (and byBlocks, when it said false): fetches
    // the rest after the resume offset (Range with If-Range) or the whole
    // file into the part, at most two rounds: a resumed download that the
    // server does not continue, or that gives another digest, is followed by
    // the whole file once. The body is hashed as it streams, decoded only
    // when sent as exactly "gzip", and may not outgrow the entry's size nor
    // inflate past kMaxInflation. A transfer cut short keeps the part (and
    // the delta source) for the next attempt; a non-200 answer fails with
    // its status text and the first 512 bytes of its body.
    util::Status whole(const util::Context& ctx);

    // After whole or byBlocks: compares the part's digest with the entry's
    // (a difference is logged and reported in stats, unless the series is
    // signed: then it fails and nothing is installed) and gives the part the
    // entry's modification and access time.
    util::Status verify();

    // After verify: moves the part onto the target in one step (the old
    // target, if any, is replaced) and notes the installed file's digest in
    // the engine's digest cache.
    util::Status install();

    // For a series switched whole (see switchSeries), in place of install:
    // after verify, leaves the part (with the entry's digest, else it fails)
    // closed under its name and describes it in out.
    util::Status stage(StagedFile& out);
    // After lookAgain, in place of the rest: when the part already holds
    // this entry whole with its digest (another download, of this process
    // or another, staged it for its switch), takes it as it is, never
    // emptied under that download, and describes it in out.
    util::Result<bool> takeStaged(StagedFile& out);

    const FetchStats& stats() const { return stats_; }
    // The entry's file below the root; "" before takeLocks resolved it.
    const std::string& target() const { return target_; }
    // Bytes of a partial download resumed after (0: none).
    std::int64_t resumeOffset() const { return range_ ? range_->from : 0; }

private:
    class Body;
    class BlockSink;
    friend class Body;
    friend class BlockSink;

    HttpClient& client() const;
    util::Status openPart(const util::Context& ctx, bool keepContent);
    // The part's bytes: buffered writes that feed the digest as they go.
    util::Status write(const char* d, std::size_t n);
    // write without the digest (the caller computes it).
    util::Status store(const char* d, std::size_t n);
    util::Status flush();
    util::Status writeAll(const char* d, std::size_t n);
    // Empties the part and forgets its record: the next byte is the file's first.
    util::Status startOver();
    void forget();
    // Notes what the part is the beginning of: at once for a large file,
    // else only when its transfer is cut short (see writeRecord).
    void record(const ResponseHead& head);
    void writeRecord();
    // Removes the record unless it is known not to be there.
    void removeRecord();
    // The resume range when the part is a partial download of this entry.
    std::optional<RangeRequest> resumable();
    std::int64_t partSize() const;
    std::int64_t deltaSourceSize() const;
    // Moves the part's bytes to the delta source's name, for an attempt that ended early.
    void moveToDeltaSource();
    void reportTransfer(std::size_t n);

    const Engine& engine_;
    const protocol::FileInfo& entry_;
    const std::string root_;
    const FetchOptions& options_;
    const std::string want_;  // the entry's digest, lower case; "" when it has none
    FetchStats stats_;

    // Declared first, so it is let go last.
    std::optional<TargetLocks::Guard> guard_;
    std::string target_, partPath_, recordPath_, deltaSourcePath_;

    // The partial download (".part") and what was written to it.
    platform::File part_;
    int openErrno_ = 0;
    bool created_ = false;
    bool committed_ = false;  // moved onto the target (or to the delta source)
    bool recorded_ = false;   // its record names this entry
    bool recordMayExist_ = true;  // false: known that no record is there
    std::string pendingRecord_;   // the record for the transfer running, until written
    std::uint64_t partHeld_ = 0;  // bytes in the part file (buffered ones not counted)
    bool keepPart_ = false;   // kept for a later attempt
    std::optional<platform::Sha256> md_;
    char* buf_ = nullptr;
    std::size_t used_ = 0;
    std::int64_t length_ = 0;  // of the file, as far as written (or resumed)
    std::int64_t fromLocalCopies_ = 0;  // by blocks: what local copies give of it
    std::int64_t resumedFrom_ = 0;      // the beginning a 206 answer continues after
    std::string digest_;       // of the finished part

    // The delta source ("<part>.old"), open and locked while it is read.
    platform::File deltaSource_;
    bool keepDeltaSource_ = false;

    // What the stages decided.
    bool byBlocks_ = false;  // the server indexes this file
    bool assembled_ = false;
    std::optional<RangeRequest> range_;

    util::Clock::TimePoint nextTransferReport_{};
};

}  // namespace velkar::sync
