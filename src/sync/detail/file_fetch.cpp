#include "sync/detail/file_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "protocol/block_index.hpp"
#include "sync/detail/body_decoder.hpp"
#include "sync/detail/delta.hpp"
#include "sync/detail/digest_beside.hpp"
#include "sync/detail/digest.hpp"
#include "sync/detail/part_lock.hpp"
#include "sync/digest_cache.hpp"
#include "util/fs_error.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {
using protocol::FileInfo;

namespace {

// curl hands over at most 16 KiB per call; gathering them saves most of
// the write calls (one per file for small files).
constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr std::size_t kMaxRecord = 4096;
// Files from this size on get their resume record as their first bytes
// arrive, so even a process that is killed leaves a part to resume. A
// smaller file gets it only when its transfer is cut short: the record (a
// file written, renamed and removed again) costs as much as the whole
// transfer of a small file, and refetching one costs less than a megabyte.
constexpr std::int64_t kRecordAtStartFrom = 1024 * 1024;
constexpr std::size_t kExcerpt = 512;

// One buffer per worker thread, reused for every file it writes.
char* writeBuffer() {
    thread_local auto b = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    return b.get();
}

// The record kept beside a partial download (".part.meta") that says what
// the part is the beginning of. Its first lines must equal the entry's; the
// validators are the server's for the copy it started.
std::string recordHead(const FileInfo& entry, const std::string& want) {
    return fmt::format("velkar-part 1\n{}\n{}\n{}\n", entry.Size, entry.MTime, want);
}

// An ETag that can stand in If-Range (a weak one can't), else the date.
std::string validatorOf(std::string_view etag, std::string_view lastModified) {
    if (!etag.empty() && !etag.starts_with("W/")) return std::string(etag);
    return std::string(lastModified);
}

}  // namespace

// One answer of the whole stage: both statuses carry the file's bytes, 200
// the whole, 206 the rest after the resume offset. What it holds belongs to
// this one response; the file's state stays in the FileFetch.
class FileFetch::Body final : public ResponseHandler {
public:
    // range: the rest asked for, or null for the whole file.
    Body(FileFetch& f, const RangeRequest* range, const util::Context& ctx)
        : f_(f), declared_(f.entry_.Size), range_(range), ctx_(ctx) {}

    util::Status onHead(const ResponseHead& head) override {
        head_ = head;
        if (range_) {
            if (head.status == 206) {
                if (!continuesAt(head)) {
                    startOver_ = true;
                    return util::fail("unexpected partial answer: " + head.contentRange);
                }
                resumed_ = true;
                written_ = range_->from;
                f_.resumedFrom_ = range_->from;
                received_ = written_;
                decoder_.emplace(BodyDecoder::Kind::Identity, sink());
                return {};
            }
            // The server's copy changed, or it ignores ranges: all of it
            // follows, from the first byte.
            if (head.status == 200) {
                if (auto st = f_.startOver(); !st) return st;
            } else {
                startOver_ = true;
                return util::fail("range refused: " + head.statusText);
            }
        }
        if (head.status != 200) return {};
        // Only this exact spelling is decoded; anything else is stored as sent.
        compressed_ = head.contentEncoding == "gzip";
        auto kind = compressed_ ? BodyDecoder::Kind::Gzip : BodyDecoder::Kind::Identity;
        decoder_.emplace(kind, sink());
        // Only bytes stored as sent can be resumed with a range.
        if (head.contentEncoding.empty() && !f_.want_.empty() && declared_ > 0) f_.record(head);
        return {};
    }
    util::Status onBody(const char* d, std::size_t n) override {
        if (!bodyWanted()) {
            excerpt_.append(d, std::min(n, kExcerpt - excerpt_.size()));
            if (excerpt_.size() >= kExcerpt) return statusError();
            return {};
        }
        received_ += static_cast<std::int64_t>(n);
        arrived_ += static_cast<std::int64_t>(n);
        // Waiting here holds the transfer back, so the server is read at the rate too.
        if (auto* limit = f_.options_.limit)
            if (auto st = limit->take(ctx_, n); !st) return st;
        return decoder_->feed(d, n);
    }
    util::Status finish() {
        if (!bodyWanted()) return statusError();
        return decoder_->finish();
    }
    util::Status statusError() const {
        return util::fail(excerpt_.empty() ? head_.statusText : head_.statusText + ": " + excerpt_);
    }
    bool statusKnown() const { return head_.status != 0; }
    bool statusOK() const { return bodyWanted(); }
    // The answer to a range was not one to go on with: try the whole file.
    bool wantsStartOver() const { return startOver_; }
    // The file was resumed after the resume offset.
    bool resumed() const { return resumed_; }
    // Body bytes taken from the server.
    std::int64_t arrived() const { return arrived_; }

private:
    bool bodyWanted() const { return head_.status == 200 || (resumed_ && head_.status == 206); }
    std::function<util::Status(const char*, std::size_t)> sink() {
        return [this](const char* d, std::size_t n) -> util::Status {
            written_ += static_cast<std::int64_t>(n);
            if (auto st = checkGrowth(); !st) return st;
            return f_.write(d, n);
        };
    }
    // "bytes <from>-<last>/<size>", stored as sent, for the rest of exactly
    // the manifest's file.
    bool continuesAt(const ResponseHead& head) const {
        if (!head.contentEncoding.empty() && head.contentEncoding != "identity") return false;
        std::string_view cr = head.contentRange;
        if (!cr.starts_with("bytes ")) return false;
        cr.remove_prefix(6);
        auto num = [&](char stop) -> std::optional<std::int64_t> {
            std::int64_t v = 0;
            std::size_t i = 0;
            for (; i < cr.size() && cr[i] >= '0' && cr[i] <= '9'; ++i) {
                if (v > (INT64_MAX - 9) / 10) return std::nullopt;
                v = v * 10 + (cr[i] - '0');
            }
            if (i == 0 || (stop != 0 && (i >= cr.size() || cr[i] != stop))) return std::nullopt;
            if (stop == 0 && i != cr.size()) return std::nullopt;
            cr.remove_prefix(stop ? i + 1 : i);
            return v;
        };
        auto from = num('-');
        auto last = num('/');
        auto size = num(0);
        return from && last && size && *from == range_->from && *size == declared_ && *last == declared_ - 1;
    }
    // Checked before the bytes are written: a file that would outgrow what
    // the manifest promises (or a small body that inflates without end) is
    // stopped there, and the old target stays.
    util::Status checkGrowth() const {
        if (declared_ > 0 && written_ > declared_)
            return util::fail("body larger than the manifest's size of " + std::to_string(declared_) + " bytes");
        if (compressed_ && written_ > std::max(declared_, kInflationFloor) && written_ / kMaxInflation > received_)
            return util::fail("gzip body inflates more than " + std::to_string(kMaxInflation) + "-fold");
        return {};
    }

    FileFetch& f_;
    const std::int64_t declared_;
    const RangeRequest* range_;
    const util::Context& ctx_;
    std::int64_t received_ = 0;
    std::int64_t arrived_ = 0;
    std::int64_t written_ = 0;
    bool compressed_ = false;
    bool startOver_ = false;
    bool resumed_ = false;
    ResponseHead head_;
    std::optional<BodyDecoder> decoder_;
    std::string excerpt_;
};

// What a fetch by blocks writes is stored as any body, and hashed on a
// thread beside the copy (most of it comes from a local file, fast).
class FileFetch::BlockSink final : public DeltaSink {
public:
    explicit BlockSink(FileFetch& f) : f_(f) {}
    util::Status write(const char* d, std::size_t n) override {
        digest_.feed(d, n);
        return f_.store(d, n);
    }
    void planned(std::int64_t reused) override { f_.fromLocalCopies_ = reused; }
    platform::Sha256::Digest finish() { return digest_.finish(); }

private:
    FileFetch& f_;
    DigestBeside digest_;
};

FileFetch::FileFetch(const Engine& engine, const FileInfo& entry, std::string_view root, const FetchOptions& options)
    : engine_(engine), entry_(entry), root_(root), options_(options), want_(protocol::entryDigest(entry)) {}

FileFetch::~FileFetch() {
    // The delta source first: the part's lock guards its name too.
    if (deltaSource_.isOpen() && !keepDeltaSource_) platform::removeFile(deltaSourcePath_);
    deltaSource_.close();
    if (created_ && !committed_ && part_.isOpen()) {
        if (keepPart_) {
            (void)flush();
        } else {
            platform::removeFile(partPath_);
            removeRecord();
        }
    }
    part_.close();
}

HttpClient& FileFetch::client() const {
    return options_.limit ? engine_.limitedDownloadClient() : engine_.downloadClient();
}

util::Status FileFetch::takeLocks(const util::Context& ctx) {
    if (options_.signedSeries && want_.empty())
        return util::fail("Datei ohne Prüfsumme in einer signierten Serie: " + entry_.RelativePath);
    auto target = entry_.Abs(root_);
    if (!target) return util::fail("Pfad liegt außerhalb des AssettoCorsa-Verzeichnisses: " + entry_.RelativePath);
    target_ = std::move(*target);
    partPath_ = target_ + ".part";
    recordPath_ = partPath_ + ".meta";
    deltaSourcePath_ = deltaSourceOf(partPath_);

    auto guard = engine_.targetLocks().acquire(ctx, {target_, partPath_, recordPath_, deltaSourcePath_});
    if (!guard) return std::unexpected(guard.error());
    guard_.emplace(std::move(*guard));

    // Folders are created only when the part can't be: most targets of a
    // batch share folders that already exist. Asked of the failed open
    // itself: a look at the folder afterwards may find it made meanwhile by
    // another worker, and this file would fail for nothing.
    if (auto st = openPart(ctx, true); !st) {
        if (openErrno_ != ENOENT) return st;
        if (auto dir = platform::parentFolder(target_); !dir.empty())
            if (auto mk = platform::makeFolders(dir); !mk) return mk;
        if (auto again = openPart(ctx, true); !again) return again;
    }
    if (options_.onTransfer) nextTransferReport_ = engine_.clock().now() + kTransferReportInterval;
    return {};
}

// Waits while another writer, of this process or another, fills the part.
util::Status FileFetch::openPart(const util::Context& ctx, bool keepContent) {
    auto file = openLockedPart(ctx, partPath_, &openErrno_, keepContent, &partHeld_);
    if (!file) return std::unexpected(file.error());
    part_ = std::move(*file);
    created_ = true;
    md_.emplace();
    return {};
}

bool FileFetch::lookAgain() {
    // Looked at only now that both locks are held: a writer that held them
    // until a moment ago may have installed exactly this file.
    if (want_.empty()) return false;
    auto st = platform::regularFileStamp(target_);
    if (!st || static_cast<std::int64_t>(st->size) != entry_.Size) return false;
    auto* cache = engine_.digestCache();
    bool same = false;
    if (auto known = cache ? cache->lookup(target_, *st) : std::nullopt) {
        same = *known == want_;
    } else {
        const std::int64_t readStart = cache ? cache->readStartNs() : 0;
        auto digest = sha256File(target_);
        if (!digest) return false;
        if (cache) {
            if (auto after = platform::regularFileStamp(target_); after && *after == *st)
                cache->rememberRead(target_, *after, *digest, readStart);
        }
        same = *digest == want_;
    }
    stats_.alreadyInstalled = same;
    return same;
}

util::Status FileFetch::resumeOrKeepAsDeltaSource(const util::Context& ctx) {
    // Only a file the server indexed is fetched by blocks. For such a file a
    // partial download that can't be resumed (the beginning of another
    // version, cut before that was published) is not emptied but kept as a
    // delta source: it is read for blocks beside the target, or alone when
    // there is none.
    byBlocks_ = !options_.indexURL.empty() && !want_.empty() && entry_.Size >= protocol::kMinIndexedFileSize;
    range_ = resumable();
    if (range_) {
        stats_.resumeOffset = range_->from;
    } else if (!byBlocks_) {
        // Writing after a leftover that could not be emptied would install
        // it with a digest computed without it.
        return startOver();
    } else {
        forget();
        auto held = part_.stamp();
        if (!held || held->size == 0 || platform::renameReplacing(partPath_, deltaSourcePath_) != 0) {
            if (auto st = startOver(); !st) return st;
        } else {
            // The lock stays with the moved bytes: nobody else takes them
            // while they are read. A writer that waited for them finds the
            // name gone.
            deltaSource_ = std::move(part_);
            if (auto st = openPart(ctx, false); !st) return st;
        }
    }
    // A delta source kept by an attempt that ended early serves the same way
    // (and goes once this file is installed, also when it was resumed instead).
    if (byBlocks_ && !deltaSource_.isOpen())
        if (auto left = takeIdleFile(deltaSourcePath_)) deltaSource_ = std::move(*left);
    return {};
}

util::Result<bool> FileFetch::byBlocks(const util::Context& ctx) {
    if (range_ || !byBlocks_) return false;
    BlockSink sink(*this);
    platform::File current;  // only read
    if (auto f = platform::File::open(target_, platform::File::Mode::ReadRegular)) current = std::move(*f);
    platform::File* const sources[] = {&current, &deltaSource_};
    auto d = fetchByBlocks(ctx, client(), options_.indexURL, options_.url, entry_, want_, sources, sink, options_.limit,
                           engine_.oneRangePerRequest(), engine_.indexMemory());
    if (!d) {
        // Ended early: the larger of the new file's beginning and the delta
        // source serves the next attempt as its delta source. (Closed before it is replaced:
        // Windows renames nothing onto an open file.)
        if (d.error().isContextEnd()) {
            keepDeltaSource_ = true;
            if (partSize() > deltaSourceSize()) {
                deltaSource_.close();
                moveToDeltaSource();
            }
        }
        return std::unexpected(d.error());
    }
    stats_.fetched += d->fetched;
    if (d->kind == DeltaResult::Assembled) {
        const auto d2 = sink.finish();
        digest_ = util::hexLower(d2.data(), d2.size());
        assembled_ = digest_ == want_;
        if (assembled_) {
            stats_.reused = d->reused;
            return true;
        }
        util::logf("Warnung: aus Blöcken zusammengesetzte Datei {} hat eine andere Prüfsumme; wird ganz neu geladen",
                   entry_.RelativePath);
    }
    if (d->kind != DeltaResult::NotUsed)
        if (auto st = startOver(); !st) return std::unexpected(st.error());
    return false;
}

util::Status FileFetch::whole(const util::Context& ctx) {
    for (int round = 0;; ++round) {
        const RangeRequest* asked = range_ ? &*range_ : nullptr;
        Body body(*this, asked, ctx);
        // A range is of the bytes as stored, never of a compressed form.
        auto r = client().get(ctx, options_.url, asked ? "identity" : "gzip", body, asked);
        stats_.fetched += body.arrived();
        if (!r && asked && body.wantsStartOver() && !ctx.done()) {
            range_.reset();
            if (auto st = startOver(); !st) return st;
            continue;
        }
        if (!r) {
            // A transfer cut short keeps what arrived as a partial download
            // for the next attempt, and the delta source too.
            if (r.error().stage == HttpFailure::Transport || r.error().err.isContextEnd()) {
                // Not for a part that holds nothing: there is nothing to resume.
                if (!recorded_ && !pendingRecord_.empty() && partHeld_ + used_ > 0) writeRecord();
                keepPart_ = recorded_;
                keepDeltaSource_ = true;
            }
            // A non-200 answer reads as its status error, also when its body
            // was cut short (on purpose, past the excerpt, or by the server);
            // cancellation stays cancellation.
            if (body.statusKnown() && !body.statusOK() && !r.error().err.isContextEnd()) return body.statusError();
            return std::unexpected(r.error().err);
        }
        if (auto st = body.finish(); !st) return st;
        const auto d = md_->finish();
        digest_ = util::hexLower(d.data(), d.size());
        if (body.resumed() && digest_ != want_ && round == 0) {
            util::logf("Warnung: fortgesetzte Datei {} hat eine andere Prüfsumme; wird ganz neu geladen",
                       entry_.RelativePath);
            range_.reset();
            if (auto st = startOver(); !st) return st;
            continue;
        }
        stats_.resumed = body.resumed();
        return {};
    }
}

util::Status FileFetch::verify() {
    // The times go on through the open file: the rename keeps them, and no
    // second path lookup is needed.
    const auto secs = util::truncToInt64(entry_.MTime);
    if (!secs) return util::fail("chtimes " + target_ + ": time out of range");
    if (auto st = flush(); !st) return st;
    if (int e = part_.setTimes(*secs); e != 0) return util::fail(util::fsError("chtimes", partPath_, e));

    // Installed even when the digest differs (the next analysis reports
    // it), but never into a signed series: what its signer did not publish
    // is not installed.
    const bool differs = !want_.empty() && want_ != digest_;
    if (differs && options_.signedSeries)
        return util::fail("Prüfsumme von " + entry_.RelativePath + " weicht vom signierten Manifest ab (Manifest " +
                          want_ + ", geladen " + digest_ + "); nicht installiert");
    if (differs)
        util::logf("Warnung: Prüfsumme von {} weicht vom Manifest ab (Manifest {}, geladen {})", entry_.RelativePath,
                   want_, digest_);
    stats_.digestDiffers = differs;
    return {};
}

util::Status FileFetch::install() {
    // Moved onto the target while the part's lock is still held (closing
    // first would let another writer empty it before the rename), then
    // closed. The rename replaces the target in one step, so there is never
    // a moment without either the old or the new file.
    if (auto st = flush(); !st) return st;
    if (int e = platform::renameReplacing(partPath_, target_); e != 0)
        return util::fail(util::fsError("rename", partPath_, e));
    committed_ = true;
    removeRecord();
    const auto stamp = part_.stamp();
    if (int e = part_.close(); e != 0) return util::fail(util::fsError("close", target_, e));
    if (auto* cache = engine_.digestCache(); cache && stamp) cache->rememberWritten(target_, *stamp, digest_);
    return {};
}

util::Status FileFetch::stage(StagedFile& out) {
    if (!want_.empty() && want_ != digest_)
        return util::fail("Prüfsumme von " + entry_.RelativePath + " weicht vom Manifest ab (Manifest " + want_ +
                          ", geladen " + digest_ + "); nicht installiert");
    if (auto st = flush(); !st) return st;
    auto stamp = part_.stamp();
    if (!stamp) return util::fail(util::fsError("stat", partPath_, stamp.error()));
    committed_ = true;
    removeRecord();
    if (int e = part_.close(); e != 0) return util::fail(util::fsError("close", partPath_, e));
    out = StagedFile{entry_, digest_, *stamp};
    return {};
}

util::Result<bool> FileFetch::takeStaged(StagedFile& out) {
    // Known from the open: a part that is empty (the usual case) is no staged file.
    if (partHeld_ == 0) return false;
    auto st = part_.stamp();
    if (want_.empty() || !st || entry_.Size <= 0 || static_cast<std::int64_t>(st->size) != entry_.Size) return false;
    platform::Sha256 md;
    std::string buf(256 * 1024, '\0');
    for (std::int64_t at = 0; at < entry_.Size;) {
        auto n = part_.readAt(buf.data(), buf.size(), at);
        if (!n || *n == 0) return false;
        md.update(buf.data(), *n);
        at += static_cast<std::int64_t>(*n);
    }
    const auto d = md.finish();
    if (util::hexLower(d.data(), d.size()) != want_) return false;
    digest_ = want_;
    if (auto staged = stage(out); !staged) return std::unexpected(staged.error());
    return true;
}

util::Status FileFetch::write(const char* d, std::size_t n) {
    // The digest of what is stored, computed on the way (no second read).
    md_->update(d, n);
    return store(d, n);
}

util::Status FileFetch::store(const char* d, std::size_t n) {
    if (!buf_) buf_ = writeBuffer();
    if (used_ + n > kWriteBuffer) {
        if (auto st = flush(); !st) return st;
        if (n >= kWriteBuffer) {
            if (auto st = writeAll(d, n); !st) return st;
            reportTransfer(n);
            return {};
        }
    }
    std::memcpy(buf_ + used_, d, n);
    used_ += n;
    reportTransfer(n);
    return {};
}

util::Status FileFetch::flush() {
    std::size_t n = std::exchange(used_, 0);
    return n ? writeAll(buf_, n) : util::Status{};
}

util::Status FileFetch::writeAll(const char* d, std::size_t n) {
    partHeld_ += n;
    if (int e = part_.writeAll(d, n); e != 0) return util::fail(util::fsError("write", partPath_, e));
    return {};
}

void FileFetch::reportTransfer(std::size_t n) {
    length_ += static_cast<std::int64_t>(n);
    if (!options_.onTransfer) return;
    const auto now = engine_.clock().now();
    if (now < nextTransferReport_) return;
    nextTransferReport_ = now + kTransferReportInterval;
    options_.onTransfer(TransferReport{.entry = entry_,
                                       .bytes = length_,
                                       .resumedFrom = resumedFrom_,
                                       .fromLocalCopies = fromLocalCopies_});
}

util::Status FileFetch::startOver() {
    forget();
    // An empty part (the usual case) needs no truncation.
    if (partHeld_ == 0) return {};
    if (int e = part_.truncate(); e != 0) return util::fail(util::fsError("truncate", partPath_, e));
    partHeld_ = 0;
    return {};
}

// Drops the record, the buffered bytes and the digest so far.
void FileFetch::forget() {
    removeRecord();
    pendingRecord_.clear();
    recorded_ = false;
    used_ = 0;
    length_ = 0;
    fromLocalCopies_ = 0;
    resumedFrom_ = 0;
    md_.emplace();
}

void FileFetch::record(const ResponseHead& head) {
    if (validatorOf(head.etag, head.lastModified).empty()) return;
    pendingRecord_ = recordHead(entry_, want_) + head.etag + "\n" + head.lastModified + "\n";
    if (entry_.Size >= kRecordAtStartFrom) writeRecord();
}

void FileFetch::writeRecord() {
    recordMayExist_ = true;
    recorded_ = platform::replaceFile(recordPath_, pendingRecord_).has_value();
}

void FileFetch::removeRecord() {
    if (!recordMayExist_) return;
    const int e = platform::removeFile(recordPath_);
    recordMayExist_ = e != 0 && e != ENOENT;
}

std::optional<RangeRequest> FileFetch::resumable() {
    if (want_.empty() || entry_.Size <= 0) return std::nullopt;
    // Beside an empty part, only a file that gets its record as its transfer
    // starts can have one (a cut transfer records only bytes it kept): the
    // usual new small file costs no look for a record.
    if (partHeld_ == 0 && entry_.Size < kRecordAtStartFrom) {
        recordMayExist_ = false;
        return std::nullopt;
    }
    // Only a record that is not there is known to need no removal later.
    auto opened = platform::File::open(recordPath_, platform::File::Mode::ReadRegular);
    recordMayExist_ = opened || opened.error() != ENOENT;
    if (!opened) return std::nullopt;
    opened->close();
    auto text = platform::readWholeFile(recordPath_, kMaxRecord);
    if (!text) return std::nullopt;
    const std::string head = recordHead(entry_, want_);
    if (!text->starts_with(head)) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(head.size());
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view etag = rest.substr(0, nl);
    const std::string_view lastModified = util::trimSpace(rest.substr(nl + 1));
    RangeRequest range{0, validatorOf(etag, lastModified)};
    if (range.ifRange.empty()) return std::nullopt;
    auto st = part_.stamp();
    if (!st || st->size == 0 || st->size >= static_cast<std::uint64_t>(entry_.Size)) return std::nullopt;
    // The resumed bytes go into the digest, so the finished file is checked
    // as a whole, exactly as one that came in one piece.
    if (!buf_) buf_ = writeBuffer();
    std::uint64_t read = 0;
    while (true) {
        auto got = part_.read(buf_, kWriteBuffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        md_->update(buf_, *got);
        read += *got;
    }
    if (read != st->size) return std::nullopt;
    range.from = static_cast<std::int64_t>(read);
    length_ = range.from;
    recorded_ = true;
    return range;
}

std::int64_t FileFetch::partSize() const {
    auto st = part_.stamp();
    return st ? static_cast<std::int64_t>(st->size + used_) : 0;
}

std::int64_t FileFetch::deltaSourceSize() const {
    auto st = deltaSource_.isOpen() ? deltaSource_.stamp() : std::unexpected(EBADF);
    return st ? static_cast<std::int64_t>(st->size) : 0;
}

void FileFetch::moveToDeltaSource() {
    if (!flush()) return;
    if (platform::renameReplacing(partPath_, deltaSourcePath_) != 0) return;
    committed_ = true;
    removeRecord();
}

}  // namespace velkar::sync
