#include "sync/download.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/sha256.hpp"
#include "protocol/block_index.hpp"
#include "protocol/layout.hpp"
#include "sync/detail/body_decoder.hpp"
#include "sync/detail/delta.hpp"
#include "sync/detail/digest.hpp"
#include "sync/digest_cache.hpp"
#include "sync/detail/part_lock.hpp"
#include "sync/detail/target_locks.hpp"
#include "sync/trust.hpp"
#include "sync/client.hpp"
#include "sync/http_client.hpp"
#include "util/hex.hpp"
#include "platform/files.hpp"
#include "util/fs_error.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {
using protocol::FileInfo;
using protocol::kMinIndexedFileSize;

namespace {

constexpr auto kPerFileDeadline = std::chrono::minutes(5);

// Where an interrupted transfer may go on: the record kept beside a ".part"
// that says what the part is the beginning of. Its first lines must equal
// the entry's; the validators are the server's for the copy it started.
std::string recordHead(const FileInfo& entry, const std::string& want) {
    return fmt::format("velkar-part 1\n{}\n{}\n{}\n", entry.Size, entry.MTime, want);
}

// An ETag that can stand in If-Range (a weak one can't), else the date.
std::string validatorOf(std::string_view etag, std::string_view lastModified) {
    if (!etag.empty() && !etag.starts_with("W/")) return std::string(etag);
    return std::string(lastModified);
}

// Tells a file's bytes while it streams, at most every
// kTransferReportInterval; the first time that long after it started.
class TransferMeter {
public:
    TransferMeter(const TransferReporter& report, const FileInfo& entry, const util::Clock& clock)
        : report_(report), entry_(entry), clock_(clock), next_(clock.now() + kTransferReportInterval) {}
    void wrote(std::int64_t bytes) {
        const auto now = clock_.now();
        if (now < next_) return;
        next_ = now + kTransferReportInterval;
        report_(TransferReport{entry_, bytes});
    }

private:
    const TransferReporter& report_;
    const FileInfo& entry_;
    const util::Clock& clock_;
    util::Clock::TimePoint next_;
};

// The ".part" file: removed on every way out unless committed or kept for
// a later attempt to go on with.
class TempFile {
public:
    // meter: told of the part's length as it grows; null: nobody asks.
    TempFile(std::string path, TransferMeter* meter)
        : path_(std::move(path)), record_(path_ + ".meta"), meter_(meter) {}
    ~TempFile() {
        // Removed while the lock is still held: a writer waiting for it then
        // finds the name gone and starts a file of its own.
        if (created_ && !committed_ && file_.isOpen()) {
            if (keep_) {
                (void)flush();
            } else {
                platform::removeFile(path_);
                platform::removeFile(record_);
            }
        }
        file_.close();
    }
    // Waits while another writer, of this process or another, fills the
    // same temporary file. What an earlier writer left stays until
    // resumeOrStartOver() decides.
    util::Status open(const util::Context& ctx) {
        auto file = openLockedPart(ctx, path_, &openErrno_, true);
        if (!file) return std::unexpected(file.error());
        file_ = std::move(*file);
        created_ = true;
        md_.emplace();
        return {};
    }
    // The folder was missing when open() failed. Asked of the failed open
    // itself: a look at the folder afterwards may find it made meanwhile by
    // another worker, and this file would fail for nothing.
    bool folderWasMissing() const { return openErrno_ == ENOENT; }

    // The range to ask for when the part on disk is a kept beginning of this
    // very entry (its record says so, and it is shorter than the entry);
    // its bytes are then hashed and the file stands at its end. Otherwise
    // the part is emptied and nothing is returned.
    util::Result<std::optional<RangeRequest>> resumeOrStartOver(const FileInfo& entry, const std::string& want) {
        auto range = kept(entry, want);
        if (!range) {
            // Writing after a leftover that could not be emptied would
            // install it with a digest computed without it.
            if (auto st = startOver(); !st) return std::unexpected(st.error());
        }
        return range;
    }
    // The same, except that the bytes of a part that can't be continued
    // are moved to `aside` and handed over in `old`, still open and locked,
    // instead of being emptied: the beginning of another version shares
    // most blocks with this one. The part then starts empty under its own
    // name. When the move fails the part is emptied as usual.
    util::Result<std::optional<RangeRequest>> resumeOrSetAside(const util::Context& ctx, const FileInfo& entry,
                                                               const std::string& want, const std::string& aside,
                                                               platform::File& old) {
        if (auto range = kept(entry, want)) return range;
        forget();
        auto held = file_.stamp();
        if (!held || held->size == 0 || platform::renameReplacing(path_, aside) != 0) {
            if (auto st = startOver(); !st) return std::unexpected(st.error());
            return std::nullopt;
        }
        // The lock stays with the moved bytes: nobody else takes them while
        // they are read. A writer that waited for them finds the name gone.
        old = std::move(file_);
        auto file = openLockedPart(ctx, path_, &openErrno_);
        if (!file) return std::unexpected(file.error());
        file_ = std::move(*file);
        return std::nullopt;
    }
    // Empties the part and forgets its record: the next bytes are the
    // file's first.
    util::Status startOver() {
        forget();
        if (int e = file_.truncate(); e != 0) return util::fail(util::fsError("truncate", path_, e));
        return {};
    }
    // Notes what the part is the beginning of, before its first byte, so a
    // transfer cut short can go on from where it stopped.
    void record(const FileInfo& entry, const std::string& want, const ResponseHead& head) {
        if (validatorOf(head.etag, head.lastModified).empty()) return;
        const std::string text = recordHead(entry, want) + head.etag + "\n" + head.lastModified + "\n";
        recorded_ = platform::replaceFile(record_, text).has_value();
    }
    // Keep the part and its record for the next attempt, when there is
    // something worth keeping.
    void keepIfResumable() { keep_ = recorded_; }
    // Bytes written so far.
    std::int64_t size() const {
        auto st = file_.stamp();
        return st ? static_cast<std::int64_t>(st->size + used_) : 0;
    }
    // Moves what was written so far to `to` instead of removing it, for a
    // part that can't be continued but holds blocks worth reading again.
    void moveTo(const std::string& to) {
        if (!flush()) return;
        if (platform::renameReplacing(path_, to) != 0) return;
        committed_ = true;
        platform::removeFile(record_);
    }

    util::Status setTimes(std::int64_t secs) {
        if (auto st = flush(); !st) return st;
        if (int e = file_.setTimes(secs); e != 0) return util::fail(util::fsError("chtimes", path_, e));
        return {};
    }
    // curl hands over at most 16 KiB per call; gathering them saves most of
    // the write calls (one per file for small files).
    util::Status write(const char* d, std::size_t n) {
        // The digest of what is stored, computed on the way (no second read).
        md_->update(d, n);
        if (!buf_) buf_ = writeBuffer();
        if (used_ + n > kBuffer) {
            if (auto st = flush(); !st) return st;
            if (n >= kBuffer) {
                if (auto st = writeAll(d, n); !st) return st;
                wrote(n);
                return {};
            }
        }
        std::memcpy(buf_ + used_, d, n);
        used_ += n;
        wrote(n);
        return {};
    }
    util::Status flush() {
        std::size_t n = std::exchange(used_, 0);
        return n ? writeAll(buf_, n) : util::Status{};
    }
    // 64 lower-case hex digits of everything written.
    std::string digest() {
        const auto d = md_->finish();
        return util::hexLower(d.data(), d.size());
    }
    // Moves the file onto target while its lock is still held (closing
    // first would let another writer empty it before the rename), then
    // closes it. On success, stamp is the file's state after the rename.
    util::Status renameOnto(const std::string& target, FileStamp& stamp, bool& stamped) {
        if (auto st = flush(); !st) return st;
        // The rename replaces the target in one step, so there is never a
        // moment without either the old or the new file (no delete first).
        if (int e = platform::renameReplacing(path_, target); e != 0)
            return util::fail(util::fsError("rename", path_, e));
        committed_ = true;
        platform::removeFile(record_);
        auto now = file_.stamp();
        stamped = now.has_value();
        if (stamped) stamp = *now;
        if (int e = file_.close(); e != 0) {
            stamped = false;
            return util::fail(util::fsError("close", target, e));
        }
        return {};
    }

private:
    // Drops the record, the buffered bytes and the digest so far: what is
    // written next is the file's first byte.
    void forget() {
        platform::removeFile(record_);
        recorded_ = false;
        used_ = 0;
        length_ = 0;
        md_.emplace();
    }
    void wrote(std::size_t n) {
        length_ += static_cast<std::int64_t>(n);
        if (meter_) meter_->wrote(length_);
    }
    static constexpr std::size_t kBuffer = 128 * 1024;
    static constexpr std::size_t kMaxRecord = 4096;
    // One buffer per worker thread, reused for every file it writes.
    static char* writeBuffer() {
        thread_local auto b = std::make_unique_for_overwrite<char[]>(kBuffer);
        return b.get();
    }
    util::Status writeAll(const char* d, std::size_t n) {
        if (int e = file_.writeAll(d, n); e != 0) return util::fail(util::fsError("write", path_, e));
        return {};
    }
    std::optional<RangeRequest> kept(const FileInfo& entry, const std::string& want) {
        if (want.empty() || entry.Size <= 0) return std::nullopt;
        auto text = platform::readWholeFile(record_, kMaxRecord);
        if (!text) return std::nullopt;
        const std::string head = recordHead(entry, want);
        if (!text->starts_with(head)) return std::nullopt;
        std::string_view rest = std::string_view(*text).substr(head.size());
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        const std::string_view etag = rest.substr(0, nl);
        const std::string_view lastModified = util::trimSpace(rest.substr(nl + 1));
        RangeRequest range{0, validatorOf(etag, lastModified)};
        if (range.ifRange.empty()) return std::nullopt;
        auto st = file_.stamp();
        if (!st || st->size == 0 || st->size >= static_cast<std::uint64_t>(entry.Size)) return std::nullopt;
        // The kept bytes go into the digest, so the finished file is checked
        // as a whole, exactly as one that came in one piece.
        if (!buf_) buf_ = writeBuffer();
        std::uint64_t read = 0;
        while (true) {
            auto got = file_.read(buf_, kBuffer);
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

    std::optional<platform::Sha256> md_;
    char* buf_ = nullptr;
    std::size_t used_ = 0;
    std::string path_;
    std::string record_;
    TransferMeter* meter_;
    std::int64_t length_ = 0;  // of the file, as far as written (and kept)
    platform::File file_;
    int openErrno_ = 0;
    bool created_ = false;
    bool committed_ = false;
    bool recorded_ = false;
    bool keep_ = false;
};

// Both statuses carry the file's bytes: 200 the whole, 206 the rest after
// a kept beginning.
class FileWriter final : public ResponseHandler {
public:
    // range: the rest asked for, or null for the whole file. The manifest's
    // size, above zero, is what the file may not grow past. limit: when set,
    // every body byte is paid for there before it is taken.
    FileWriter(TempFile& tmp, const FileInfo& entry, const std::string& want, const RangeRequest* range,
               const util::Context& ctx, RateLimiter* limit)
        : tmp_(tmp), entry_(entry), want_(want), declared_(entry.Size), range_(range), ctx_(ctx), limit_(limit) {}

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
                received_ = written_;
                decoder_.emplace(BodyDecoder::Kind::Identity, sink());
                return {};
            }
            // The server's copy changed, or it ignores ranges: all of it
            // follows, from the first byte.
            if (head.status == 200) {
                if (auto st = tmp_.startOver(); !st) return st;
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
        // Only bytes stored as sent can be continued with a range.
        if (head.contentEncoding.empty() && !want_.empty() && declared_ > 0) tmp_.record(entry_, want_, head);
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
        if (limit_)
            if (auto st = limit_->take(ctx_, n); !st) return st;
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
    // The file was continued after a kept beginning.
    bool resumed() const { return resumed_; }
    // Body bytes taken from the server.
    std::int64_t arrived() const { return arrived_; }

private:
    bool bodyWanted() const { return head_.status == 200 || (resumed_ && head_.status == 206); }
    std::function<util::Status(const char*, std::size_t)> sink() {
        return [this](const char* d, std::size_t n) -> util::Status {
            written_ += static_cast<std::int64_t>(n);
            if (auto st = checkGrowth(); !st) return st;
            return tmp_.write(d, n);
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

    static constexpr std::size_t kExcerpt = 512;
    TempFile& tmp_;
    const FileInfo& entry_;
    const std::string& want_;
    const std::int64_t declared_;
    const RangeRequest* range_;
    const util::Context& ctx_;
    RateLimiter* limit_;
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

// Bytes of an older part set aside (see asideOf) while they serve as a
// source of blocks. Declared after the part, so they are removed while the
// part's lock, which guards their name too, is still held; unless kept for
// an attempt after one that ended early.
struct AsideFile {
    explicit AsideFile(std::string at) : path(std::move(at)) {}
    ~AsideFile() {
        if (file.isOpen() && !keep) platform::removeFile(path);
    }
    std::int64_t size() const {
        auto st = file.isOpen() ? file.stamp() : std::unexpected(EBADF);
        return st ? static_cast<std::int64_t>(st->size) : 0;
    }
    std::string path;
    platform::File file;
    bool keep = false;
};

// What a fetch by blocks writes goes through the part's digest like any body.
class PartSink final : public DeltaSink {
public:
    explicit PartSink(TempFile& tmp) : tmp_(tmp) {}
    util::Status write(const char* d, std::size_t n) override { return tmp_.write(d, n); }

private:
    TempFile& tmp_;
};

// The target already holds what the entry names (another download, page
// or process wrote it meanwhile): nothing to fetch. Only an entry with a
// digest can be matched; the digest cache spares reading the file when it
// knows it.
bool alreadyInPlace(const Engine& engine, const std::string& target, const FileInfo& entry, const std::string& want) {
    if (want.empty()) return false;
    auto st = platform::regularFileStamp(target);
    if (!st || static_cast<std::int64_t>(st->size) != entry.Size) return false;
    auto* cache = engine.digestCache();
    if (cache) {
        if (auto known = cache->lookup(target, *st)) return *known == want;
    }
    const std::int64_t readStart = cache ? cache->readStartNs() : 0;
    auto digest = sha256File(target);
    if (!digest) return false;
    if (cache) {
        if (auto after = platform::regularFileStamp(target); after && *after == *st)
            cache->rememberRead(target, *after, *digest, readStart);
    }
    return *digest == want;
}

bool isDigest(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

int effectiveParallelism(std::int64_t requested, std::size_t entries) {
    std::int64_t n = requested < 1 ? kDefaultParallelism : requested;
    n = std::min<std::int64_t>(n, kMaxParallelTransfers);
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::max<std::size_t>(entries, 1)));
    return static_cast<int>(n);
}

util::Status fetchFile(const util::Context& ctx, const Engine& engine, const FileInfo& entry, std::string_view root,
                       const FetchOptions& options, FetchStats* statsOut) {
    FetchStats ownStats;
    FetchStats* const stats = statsOut ? statsOut : &ownStats;
    const std::string& url = options.url;
    const std::string_view indexURL = options.indexURL;
    RateLimiter* const limit = options.limit;
    const bool signedSeries = options.signedSeries;
    const std::string want = protocol::entryDigest(entry);
    if (signedSeries && want.empty())
        return util::fail("Datei ohne Prüfsumme in einer signierten Serie: " + entry.RelativePath);
    auto target = entry.Abs(root);
    if (!target) return util::fail("Pfad liegt außerhalb des AssettoCorsa-Verzeichnisses: " + entry.RelativePath);
    const std::string part = *target + ".part";

    auto guard = engine.targetLocks().acquire(ctx, {*target, part, part + ".meta", asideOf(part)});
    if (!guard) return std::unexpected(guard.error());

    // Folders are created only when the temporary file can't be: most
    // targets of a batch share folders that already exist.
    std::optional<TransferMeter> meter;
    if (options.onTransfer) meter.emplace(options.onTransfer, entry, engine.clock());
    TempFile tmp(part, meter ? &*meter : nullptr);
    if (auto st = tmp.open(ctx); !st) {
        if (!tmp.folderWasMissing()) return st;
        if (auto dir = platform::parentFolder(*target); !dir.empty())
            if (auto mk = platform::makeFolders(dir); !mk) return mk;
        if (auto again = tmp.open(ctx); !again) return again;
    }
    // Looked at only now that both locks are held: a writer that held them
    // until a moment ago may have put exactly this file in place.
    if (alreadyInPlace(engine, *target, entry, want)) {
        stats->alreadyInstalled = true;
        return {};
    }

    // Only a file the server indexed is fetched by blocks. For such a file a
    // part that can't be continued (the beginning of another version, cut
    // before that was published) is not emptied but set aside: it is read
    // for blocks beside the target, or alone when there is none. A set-aside
    // part left by an attempt that ended early serves the same way.
    const bool byBlocks = !indexURL.empty() && !want.empty() && entry.Size >= kMinIndexedFileSize;
    AsideFile aside(asideOf(part));
    auto resumable =
        byBlocks ? tmp.resumeOrSetAside(ctx, entry, want, aside.path, aside.file) : tmp.resumeOrStartOver(entry, want);
    if (!resumable) return std::unexpected(resumable.error());
    std::optional<RangeRequest> range = std::move(*resumable);
    if (byBlocks && !aside.file.isOpen())
        if (auto left = takeIdleFile(aside.path)) aside.file = std::move(*left);
    if (range) stats->resumeOffset = range->from;
    std::string digest;
    // Older copies at hand, and no kept beginning to go on with: only the
    // blocks they lack are fetched, when the server indexed this version.
    bool assembled = false;
    if (!range && byBlocks) {
        PartSink sink(tmp);
        auto& client = limit ? engine.limitedDownloadClient() : engine.downloadClient();
        platform::File current;  // only read
        if (auto f = platform::File::open(*target, platform::File::Mode::ReadRegular)) current = std::move(*f);
        platform::File* const locals[] = {&current, &aside.file};
        auto d = fetchByBlocks(ctx, client, options.indexURL, url, entry, want, locals, sink, limit,
                               engine.oneRangePerRequest());
        if (!d) {
            // Ended early: the larger of the new file's beginning and the
            // bytes set aside serves the next attempt. (Closed before it is
            // replaced: Windows renames nothing onto an open file.)
            if (d.error().isContextEnd()) {
                aside.keep = true;
                if (tmp.size() > aside.size()) {
                    aside.file.close();
                    tmp.moveTo(aside.path);
                }
            }
            return std::unexpected(d.error());
        }
        stats->fetched += d->fetched;
        if (d->kind == DeltaResult::Assembled) {
            digest = tmp.digest();
            assembled = digest == want;
            if (!assembled)
                util::logf(
                    "Warnung: aus Blöcken zusammengesetzte Datei {} hat eine andere Prüfsumme; wird ganz neu "
                    "geladen",
                    entry.RelativePath);
            else
                stats->reused = d->reused;
        }
        if (!assembled && d->kind != DeltaResult::NotUsed)
            if (auto st = tmp.startOver(); !st) return st;
    }
    // At most two rounds: a kept beginning that can't be continued, or that
    // gives a file with the wrong digest, is followed by the whole file once.
    for (int round = 0; !assembled; ++round) {
        const RangeRequest* asked = range ? &*range : nullptr;
        FileWriter writer(tmp, entry, want, asked, ctx, limit);
        // A range is of the bytes as stored, never of a compressed form.
        auto& client = limit ? engine.limitedDownloadClient() : engine.downloadClient();
        auto r = client.get(ctx, url, asked ? "identity" : "gzip", writer, asked);
        stats->fetched += writer.arrived();
        if (!r && asked && writer.wantsStartOver() && !ctx.done()) {
            range.reset();
            if (auto st = tmp.startOver(); !st) return st;
            continue;
        }
        if (!r) {
            // A transfer cut short keeps what arrived, for the next attempt,
            // and what was set aside too.
            if (r.error().stage == HttpFailure::Transport || r.error().err.isContextEnd()) {
                tmp.keepIfResumable();
                aside.keep = true;
            }
            // A non-200 answer reads as its status error, also when its body was
            // cut short (on purpose, past the excerpt, or by the server);
            // cancellation stays cancellation.
            if (writer.statusKnown() && !writer.statusOK() && !r.error().err.isContextEnd())
                return writer.statusError();
            return std::unexpected(r.error().err);
        }
        if (auto st = writer.finish(); !st) return st;
        digest = tmp.digest();
        if (writer.resumed() && digest != want && round == 0) {
            util::logf("Warnung: fortgesetzte Datei {} hat eine andere Prüfsumme; wird ganz neu geladen",
                       entry.RelativePath);
            range.reset();
            if (auto st = tmp.startOver(); !st) return st;
            continue;
        }
        stats->resumed = writer.resumed();
        break;
    }
    // The times go on through the open file: the rename below keeps them,
    // and no second path lookup is needed.
    const auto secs = util::truncToInt64(entry.MTime);
    if (!secs) return util::fail("chtimes " + *target + ": time out of range");
    if (auto st = tmp.setTimes(*secs); !st) return st;

    // Installed even when the digest differs (the next analysis reports
    // it), but never into a signed series: what its signer did not publish
    // is not put in place.
    const bool differs = !want.empty() && want != digest;
    if (differs && signedSeries)
        return util::fail("Prüfsumme von " + entry.RelativePath + " weicht vom signierten Manifest ab (Manifest " +
                          want + ", geladen " + digest + "); nicht installiert");
    if (differs)
        util::logf("Warnung: Prüfsumme von {} weicht vom Manifest ab (Manifest {}, geladen {})", entry.RelativePath,
                   want, digest);
    stats->digestDiffers = differs;
    FileStamp stamp;
    bool stamped = false;
    if (auto st = tmp.renameOnto(*target, stamp, stamped); !st) return st;
    if (auto* cache = engine.digestCache(); cache && stamped) cache->rememberWritten(*target, stamp, digest);
    return {};
}

util::Status download(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<FileInfo>& entries, std::int64_t parallel, const DownloadOptions& options) {
    if (entries.empty()) return {};
    const std::string& base = engine.baseURL();
    const int workers = effectiveParallelism(parallel, entries.size());
    const int totalFiles = static_cast<int>(std::min<std::size_t>(entries.size(), INT32_MAX));
    std::int64_t totalBytes = 0;
    for (const auto& e : entries) totalBytes = util::addSaturating(totalBytes, e.Size);

    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> bytesDone{0};
    std::atomic<std::int32_t> filesDone{0};
    std::atomic<bool> stoppedEarly{false};
    const bool signedSeries = serverIsPinned(engine);
    // With a key pinned, only what the signature check of this series
    // accepted is installed: not a list a caller made up.
    if (signedSeries)
        if (auto st = engine.verifiedManifests().admit(series, entries); !st) return st;
    // One question per batch: servers gain or lose the digest addresses
    // only with a new publisher.
    const bool byDigest =
        std::ranges::any_of(entries, [](const FileInfo& e) { return isDigest(protocol::entryDigest(e)); }) &&
        offersContentByDigest(ctx, engine);
    const util::Clock& clock = engine.clock();
    const auto start = clock.now();
    // Under a limit a large file can take longer than the usual deadline
    // even at the full rate: it gets the time its share of the rate needs on top.
    const double limitRate = options.limit ? options.limit->rate() : 0;
    auto fileDeadline = [&](const FileInfo& e) -> std::chrono::steady_clock::duration {
        if (limitRate <= 0 || e.Size <= 0) return kPerFileDeadline;
        const double secs = static_cast<double>(e.Size) * workers / limitRate;
        return kPerFileDeadline + std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, 1e9)));
    };

    // Entries are taken strictly in order; a worker that finds the batch's
    // context ended leaves the rest unstarted.
    auto work = [&] {
        while (true) {
            std::size_t i = next.fetch_add(1);
            if (i >= static_cast<std::size_t>(totalFiles)) return;
            if (ctx.done()) {
                stoppedEarly = true;
                return;
            }
            if (options.startNext && !options.startNext()) {
                next = static_cast<std::size_t>(totalFiles);  // nobody starts another
                return;
            }
            const FileInfo& e = entries[i];
            FetchStats stats;
            util::Status st;
            {
                util::Context fileCtx = ctx.withTimeout(fileDeadline(e));
                const std::string want = protocol::entryDigest(e);
                auto byPath = [&] {
                    return fetchFile(fileCtx, engine, e, root,
                                     {.url = protocol::layout::fileURL(base, series, e.RelativePath),
                                      .indexURL = protocol::layout::blockIndexURL(base, series, want),
                                      .limit = options.limit,
                                      .signedSeries = signedSeries,
                                      .onTransfer = options.onTransfer},
                                     &stats);
                };
                const std::string contentURL = byDigest ? protocol::layout::contentURL(base, want) : std::string();
                // What an address by digest holds is installed only with that
                // digest, as in a signed series.
                st = contentURL.empty() ? byPath()
                                        : fetchFile(fileCtx, engine, e, root,
                                                    {.url = contentURL,
                                                     .indexURL = protocol::layout::contentIndexURL(base, want),
                                                     .limit = options.limit,
                                                     .signedSeries = true,
                                                     .onTransfer = options.onTransfer},
                                                    &stats);
                // Gone from its digest's address (kept only for a while after
                // the last publish that named it), or not right there: the
                // path may still hold it.
                if (!st && !st.error().isContextEnd() && !contentURL.empty()) {
                    const std::int64_t fetched = stats.fetched;
                    stats = FetchStats{};
                    st = byPath();
                    stats.fetched += fetched;
                }
            }
            const bool ok = st.has_value();
            if (ok) util::addSaturating(bytesDone, e.Size);
            int done = filesDone.fetch_add(1) + 1;
            double elapsed = std::chrono::duration<double>(clock.now() - start).count();
            std::int64_t bd = bytesDone.load();
            double speed = elapsed > 0 ? static_cast<double>(bd) / 1048576.0 / elapsed : 0;
            std::int64_t eta = 0;
            if (speed > 0) {
                double left =
                    std::trunc((static_cast<double>(totalBytes) - static_cast<double>(bd)) / 1048576.0 / speed);
                // Whole seconds that still fit in nanoseconds as int64.
                eta = static_cast<std::int64_t>(std::clamp(left, -9.2e9, 9.2e9));
            }
            if (options.onFile)
                options.onFile(FileReport{.entry = e,
                                          .outcome = !ok                      ? FileOutcome::Failed
                                                     : stats.alreadyInstalled ? FileOutcome::AlreadyInstalled
                                                                              : FileOutcome::Installed,
                                          .error = ok ? nullptr : &st.error(),
                                          .digestDiffers = ok && stats.digestDiffers,
                                          .fetchedBytes = stats.fetched,
                                          .done = done,
                                          .total = totalFiles,
                                          .speedMiBps = speed,
                                          .eta = std::chrono::seconds(eta)});
        }
    };

    {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<std::size_t>(workers - 1));
        for (int w = 1; w < workers; ++w) pool.emplace_back(work);
        work();
    }
    if (auto* cache = engine.digestCache()) {
        if (auto st = cache->save(); !st)
            util::logf("Warnung: Prüfsummen-Cache konnte nicht gespeichert werden: {}", st.error().text());
    }
    if (stoppedEarly) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        return util::fail("context canceled");
    }
    return {};
}

}  // namespace velkar::sync
