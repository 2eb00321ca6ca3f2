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

#include "platform/sha256.hpp"
#include "sync/body_decoder.hpp"
#include "sync/digest_cache.hpp"
#include "sync/part_lock.hpp"
#include "sync/target_locks.hpp"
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
namespace {

constexpr auto kPerFileDeadline = std::chrono::minutes(5);

// The ".part" file: removed on every way out unless committed.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        // Removed while the lock is still held: a writer waiting for it then
        // finds the name gone and starts a file of its own.
        if (created_ && !committed_ && file_.isOpen()) platform::removeFile(path_);
        file_.close();
    }
    // Waits while another writer, of this process or another, fills the
    // same temporary file.
    util::Status open(const util::Context& ctx) {
        auto file = openLockedPart(ctx, path_, &openErrno_);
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
            if (n >= kBuffer) return writeAll(d, n);
        }
        std::memcpy(buf_ + used_, d, n);
        used_ += n;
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
    static constexpr std::size_t kBuffer = 128 * 1024;
    // One buffer per worker thread, reused for every file it writes.
    static char* writeBuffer() {
        thread_local auto b = std::make_unique_for_overwrite<char[]>(kBuffer);
        return b.get();
    }
    util::Status writeAll(const char* d, std::size_t n) {
        if (int e = file_.writeAll(d, n); e != 0) return util::fail(util::fsError("write", path_, e));
        return {};
    }
    std::optional<platform::Sha256> md_;
    char* buf_ = nullptr;
    std::size_t used_ = 0;
    std::string path_;
    platform::File file_;
    int openErrno_ = 0;
    bool created_ = false;
    bool committed_ = false;
};

class FileWriter final : public ResponseHandler {
public:
    // declaredSize: the manifest's size; above zero, the file may not grow past it.
    // limit: when set, every body byte is paid for there before it is taken.
    FileWriter(TempFile& tmp, std::int64_t declaredSize, const util::Context& ctx, RateLimiter* limit)
        : tmp_(tmp), declared_(declaredSize), ctx_(ctx), limit_(limit) {}

    util::Status onHead(const ResponseHead& head) override {
        head_ = head;
        if (head.status != 200) return {};
        // Only this exact spelling is decoded; anything else is stored as sent.
        compressed_ = head.contentEncoding == "gzip";
        auto kind = compressed_ ? BodyDecoder::Kind::Gzip : BodyDecoder::Kind::Identity;
        decoder_.emplace(kind, [this](const char* d, std::size_t n) -> util::Status {
            written_ += static_cast<std::int64_t>(n);
            if (auto st = checkGrowth(); !st) return st;
            return tmp_.write(d, n);
        });
        return {};
    }
    util::Status onBody(const char* d, std::size_t n) override {
        if (head_.status != 200) {
            excerpt_.append(d, std::min(n, kExcerpt - excerpt_.size()));
            if (excerpt_.size() >= kExcerpt) return statusError();
            return {};
        }
        received_ += static_cast<std::int64_t>(n);
        // Waiting here holds the transfer back, so the server is read at the rate too.
        if (limit_)
            if (auto st = limit_->take(ctx_, n); !st) return st;
        return decoder_->feed(d, n);
    }
    util::Status finish() {
        if (head_.status != 200) return statusError();
        return decoder_->finish();
    }
    util::Status statusError() const {
        return util::fail(excerpt_.empty() ? head_.statusText : head_.statusText + ": " + excerpt_);
    }
    bool statusKnown() const { return head_.status != 0; }
    bool statusOK() const { return head_.status == 200; }

private:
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
    const std::int64_t declared_;
    const util::Context& ctx_;
    RateLimiter* limit_;
    std::int64_t received_ = 0;
    std::int64_t written_ = 0;
    bool compressed_ = false;
    ResponseHead head_;
    std::optional<BodyDecoder> decoder_;
    std::string excerpt_;
};

}  // namespace

int effectiveParallelism(std::int64_t requested, std::size_t entries) {
    std::int64_t n = requested < 1 ? kDefaultParallelism : requested;
    n = std::min<std::int64_t>(n, kMaxParallelTransfers);
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::max<std::size_t>(entries, 1)));
    return static_cast<int>(n);
}

util::Status fetchFile(const util::Context& ctx, const Engine& engine, const std::string& url, const FileInfo& entry,
                       std::string_view root, bool* digestDiffers, RateLimiter* limit, bool signedSeries) {
    const std::string want = util::toLowerAscii(util::trimSpace(entry.Hash));
    if (signedSeries && want.empty())
        return util::fail("Datei ohne Prüfsumme in einer signierten Serie: " + entry.RelativePath);
    auto target = entry.Abs(root);
    if (!target) return util::fail("Pfad liegt außerhalb des AssettoCorsa-Verzeichnisses: " + entry.RelativePath);
    const std::string part = *target + ".part";

    auto guard = engine.targetLocks().acquire(ctx, {*target, part});
    if (!guard) return std::unexpected(guard.error());

    // Folders are created only when the temporary file can't be: most
    // targets of a batch share folders that already exist.
    TempFile tmp(part);
    if (auto st = tmp.open(ctx); !st) {
        if (!tmp.folderWasMissing()) return st;
        if (auto dir = platform::parentFolder(*target); !dir.empty())
            if (auto mk = platform::makeFolders(dir); !mk) return mk;
        if (auto again = tmp.open(ctx); !again) return again;
    }

    FileWriter writer(tmp, entry.Size, ctx, limit);
    auto& client = limit ? engine.limitedDownloadClient() : engine.downloadClient();
    auto r = client.get(ctx, url, "gzip", writer);
    if (!r) {
        // A non-200 answer reads as its status error, also when its body was
        // cut short (on purpose, past the excerpt, or by the server);
        // cancellation stays cancellation.
        if (writer.statusKnown() && !writer.statusOK() && !r.error().err.isContextEnd()) return writer.statusError();
        return std::unexpected(r.error().err);
    }
    if (auto st = writer.finish(); !st) return st;
    // The times go on through the open file: the rename below keeps them,
    // and no second path lookup is needed.
    const auto secs = util::truncToInt64(entry.MTime);
    if (!secs) return util::fail("chtimes " + *target + ": time out of range");
    if (auto st = tmp.setTimes(*secs); !st) return st;

    // Installed even when the digest differs (the next analysis reports
    // it), but never into a signed series: what its signer did not publish
    // is not put in place.
    const std::string digest = tmp.digest();
    const bool differs = !want.empty() && want != digest;
    if (differs && signedSeries)
        return util::fail("Prüfsumme von " + entry.RelativePath + " weicht vom signierten Manifest ab (Manifest " +
                          want + ", geladen " + digest + "); nicht installiert");
    if (differs)
        util::logf("Warnung: Prüfsumme von {} weicht vom Manifest ab (Manifest {}, geladen {})", entry.RelativePath,
                   want, digest);
    if (digestDiffers) *digestDiffers = differs;
    FileStamp stamp;
    bool stamped = false;
    if (auto st = tmp.renameOnto(*target, stamp, stamped); !st) return st;
    if (auto* cache = engine.digestCache(); cache && stamped) cache->rememberWritten(*target, stamp, digest);
    return {};
}

util::Status download(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<FileInfo>& entries, std::int64_t parallel, const DownloadReporter& report,
                      const OutcomeReporter& onOutcome, const DownloadControls& controls) {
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
    const auto start = std::chrono::steady_clock::now();
    // Under a limit a large file can take longer than the usual deadline
    // even at the full rate: it gets the time its share of the rate needs on top.
    const double limitRate = controls.limit ? controls.limit->rate() : 0;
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
            if (controls.startNext && !controls.startNext()) {
                next = static_cast<std::size_t>(totalFiles);  // nobody starts another
                return;
            }
            const FileInfo& e = entries[i];
            bool ok;
            {
                util::Context fileCtx = ctx.withTimeout(fileDeadline(e));
                bool differs = false;
                auto st = fetchFile(fileCtx, engine, buildDownloadURL(base, series, e.RelativePath), e, root, &differs,
                                    controls.limit, signedSeries);
                ok = st.has_value();
                if (onOutcome) onOutcome(FileOutcome{e, ok ? nullptr : &st.error(), ok && differs});
            }
            if (ok) util::addSaturating(bytesDone, e.Size);
            int done = filesDone.fetch_add(1) + 1;
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::int64_t bd = bytesDone.load();
            double speed = elapsed > 0 ? static_cast<double>(bd) / 1048576.0 / elapsed : 0;
            std::int64_t eta = 0;
            if (speed > 0) {
                double left =
                    std::trunc((static_cast<double>(totalBytes) - static_cast<double>(bd)) / 1048576.0 / speed);
                // Whole seconds that still fit in nanoseconds as int64.
                eta = static_cast<std::int64_t>(std::clamp(left, -9.2e9, 9.2e9));
            }
            if (report) report(done, totalFiles, speed, std::chrono::seconds(eta), e.RelativePath);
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
