#include "sync/detail/local_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "sync/digest_cache.hpp"
#include "util/hex.hpp"
#include "util/fs_error.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

// Large enough that a big file costs few read calls, small enough to stay in
// the CPU cache while it is hashed.
constexpr std::size_t kReadChunk = 256 * 1024;
// Findings that may wait for the consumer; bounds memory and the work done
// in vain after a cancellation.
constexpr std::size_t kWindow = 256;
constexpr std::size_t kRoomBatch = kWindow / 4;
constexpr int kMaxThreads = 8;

struct Totals {
    std::atomic<std::size_t> filesRead{0};
    std::atomic<std::size_t> fromCache{0};
    std::atomic<std::int64_t> bytesRead{0};
};

class Looker {
public:
    Looker(const util::Context& ctx, DigestCache* cache, Totals& totals)
        : ctx_(ctx),
          cache_(cache),
          totals_(totals),
          buf_(std::make_unique_for_overwrite<unsigned char[]>(kReadChunk)) {}

    LocalFile look(const std::string& path) {
        LocalFile f;
        if (path.empty()) return f;
        auto st = platform::regularFileStamp(path);
        if (!st) {
            f.state = LocalFile::State::Missing;
            return f;
        }
        f.size = static_cast<std::int64_t>(st->size);
        if (cache_) {
            if (auto d = cache_->lookup(path, *st)) {
                f.state = LocalFile::State::Hashed;
                f.digest = std::move(*d);
                totals_.fromCache.fetch_add(1, std::memory_order_relaxed);
                return f;
            }
        }
        // Taken before the file is opened: whatever changes it from here on
        // moves its stamps past this moment (see DigestCache::rememberRead).
        const std::int64_t readStart = cache_ ? cache_->readStartNs() : 0;
        const auto mode = st->size > kReadChunk ? platform::File::Mode::ReadSequential : platform::File::Mode::Read;
        auto file = platform::File::open(path, mode);
        if (!file) return unreadable(util::fsError("open", path, file.error()));
        std::optional<platform::FileStamp> opened;
        if (cache_) {
            if (auto s = file->stamp()) opened = *s;
        }
        std::int64_t bytes = 0;
        const std::uint64_t size = opened ? opened->size : st->size;
        auto digest = sha256Of(*file, path, buf_.get(), kReadChunk, &ctx_, &bytes, static_cast<std::int64_t>(size));
        totals_.bytesRead.fetch_add(bytes, std::memory_order_relaxed);
        if (!digest) return unreadable(std::move(digest.error()));
        totals_.filesRead.fetch_add(1, std::memory_order_relaxed);
        if (opened) cache_->rememberRead(path, *opened, *digest, readStart);
        f.state = LocalFile::State::Hashed;
        f.digest = std::move(*digest);
        return f;
    }

private:
    static LocalFile unreadable(util::Error e) {
        LocalFile f;
        f.state = LocalFile::State::Unreadable;
        f.error = std::move(e);
        return f;
    }

    const util::Context& ctx_;
    DigestCache* cache_;
    Totals& totals_;
    std::unique_ptr<unsigned char[]> buf_;
};

// One finding on its way from a worker to the consumer.
struct Slot {
    std::atomic<bool> ready{false};
    LocalFile file;  // the worker's until ready, then the consumer's
};

// Hands findings from the workers to the consumer. A side sleeps only when
// it must wait (the consumer for the finding it needs next, a worker for
// room in the window) and is woken only then, so a scan of many small or
// missing files costs no lock and no wake-up per file. Sleeping is a mutex
// and condition variables rather than an atomic wait: the Windows build's
// standard library can lose an atomic wait's wake-up, and the analysis then
// hangs. Whoever sleeps announces it under the mutex before it checks once
// more; whoever makes progress publishes it before it looks for sleepers
// (both sequentially consistent), so no wake-up is lost.
struct Handoff {
    std::mutex mu;
    std::condition_variable filled;  // the finding the consumer waits for is ready
    std::condition_variable room;    // the consumer moved on, or the scan stops
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> awaited{0};  // 1 + the index the consumer sleeps on; 0: it does not sleep
    std::atomic<int> waitingForRoom{0};
    std::atomic<bool> stop{false};

    void wake(std::condition_variable& cv) {
        { std::lock_guard lk(mu); }
        cv.notify_all();
    }
};

}  // namespace

util::Result<std::string> sha256Of(platform::File& file, const std::string& name, unsigned char* buf,
                                   std::size_t bufSize, const util::Context* ctx, std::int64_t* bytesRead,
                                   std::int64_t knownSize) {
    platform::Sha256 md;
    std::int64_t total = 0;
    for (bool first = true;; first = false) {
        if (!first && ctx) {
            if (auto e = ctx->err()) return util::fail(*e);
        }
        auto n = file.read(buf, bufSize);
        if (!n) {
            if (bytesRead) *bytesRead = total;
            return util::fail(util::fsError("read", name, n.error()));
        }
        if (*n == 0) break;
        total += static_cast<std::int64_t>(*n);
        md.update(buf, *n);
        // A short read of a regular file is its end; at the size it was
        // found with, the read that would return nothing is saved.
        if (*n < bufSize && total == knownSize) break;
    }
    if (bytesRead) *bytesRead = total;
    const auto digest = md.finish();
    return util::hexLower(digest.data(), digest.size());
}

util::Result<ScanStats> scanInOrder(const util::Context& ctx, const std::vector<std::string>& paths,
                                    const std::function<void(std::size_t, const LocalFile&)>& consume,
                                    const ScanOptions& opt) {
    Totals totals;
    auto stats = [&] { return ScanStats{totals.filesRead.load(), totals.fromCache.load(), totals.bytesRead.load()}; };
    const std::size_t n = paths.size();
    std::size_t toLook = 0;
    for (const auto& p : paths) toLook += p.empty() ? 0 : 1;
    int threads = opt.threads > 0 ? opt.threads : platform::usableProcessors();
    threads = std::clamp(threads, 1, kMaxThreads);
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), toLook));

    if (threads <= 1) {
        Looker looker(ctx, opt.cache, totals);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto e = ctx.err()) return util::fail(*e);
            consume(i, looker.look(paths[i]));
        }
        return stats();
    }

    // Workers claim indices in order but stay less than kWindow ahead of the
    // consumer; finding i travels through ring slot i % kWindow. The
    // consumer is one of the lookers too: while the finding it needs next is
    // not ready, it looks at the next unclaimed file itself rather than
    // sleep, and sleeps only when every file within the window is taken.
    std::unique_ptr<Slot[]> ring(new Slot[kWindow]);
    std::atomic<std::size_t> next{0};
    Handoff h;

    auto work = [&] {
        Looker looker(ctx, opt.cache, totals);
        while (true) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            if (i >= h.consumed.load() + kWindow) {
                std::unique_lock lk(h.mu);
                h.waitingForRoom.fetch_add(1);
                h.room.wait(lk, [&] { return h.stop.load() || i < h.consumed.load() + kWindow; });
                h.waitingForRoom.fetch_sub(1);
            }
            if (h.stop.load()) return;
            // The slot's previous finding has been consumed: it is this worker's now.
            Slot& s = ring[i % kWindow];
            s.file = looker.look(paths[i]);
            s.ready.store(true);
            if (h.awaited.load() == i + 1) h.wake(h.filled);
        }
    };

    util::Status result;
    {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<std::size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
        // Ends the workers on every way out of this block, before the ring goes.
        struct Stopper {
            Handoff& h;
            ~Stopper() {
                h.stop.store(true);
                h.wake(h.room);
            }
        } stopper{h};

        std::optional<Looker> own;
        // Claims the next file when it lies within the window of the finding
        // i (whose slot it then can't be), and looks at it.
        auto help = [&](std::size_t i) {
            std::size_t j = next.load();
            while (j < n && j < i + kWindow)
                if (next.compare_exchange_weak(j, j + 1)) {
                    if (!own) own.emplace(ctx, opt.cache, totals);
                    Slot& t = ring[j % kWindow];
                    t.file = own->look(paths[j]);
                    t.ready.store(true);
                    return true;
                }
            return false;
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (auto e = ctx.err()) {
                result = util::fail(*e);
                break;
            }
            Slot& s = ring[i % kWindow];
            while (!s.ready.load() && help(i)) {
            }
            if (!s.ready.load()) {
                if (h.waitingForRoom.load() > 0) h.wake(h.room);
                std::unique_lock lk(h.mu);
                h.awaited.store(i + 1);
                h.filled.wait(lk, [&] { return s.ready.load(); });
                h.awaited.store(0);
            }
            consume(i, s.file);
            s.file = LocalFile{};
            s.ready.store(false);
            h.consumed.store(i + 1);
            // Workers that ran a window ahead go on in batches, not one per file.
            if ((i + 1) % kRoomBatch == 0 && h.waitingForRoom.load() > 0) h.wake(h.room);
        }
    }
    if (!result) return std::unexpected(result.error());
    return stats();
}

}  // namespace velkar::sync
