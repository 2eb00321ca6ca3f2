#include "sync/detail/local_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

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
        auto digest = sha256Of(*file, path, buf_.get(), kReadChunk, &ctx_, &bytes);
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
    bool ready = false;  // guarded by Handoff::mu
    LocalFile file;
};

// Hands findings from the workers to the consumer. A mutex and condition
// variables rather than atomic waits: the Windows build's standard library
// can lose an atomic wait's wake-up, and the analysis then hangs.
struct Handoff {
    std::mutex mu;
    std::condition_variable filled;  // a slot became ready
    std::condition_variable room;    // the consumer moved on, or the scan stops
    std::size_t consumed = 0;
    bool stop = false;
};

}  // namespace

util::Result<std::string> sha256Of(platform::File& file, const std::string& name, unsigned char* buf,
                                   std::size_t bufSize, const util::Context* ctx, std::int64_t* bytesRead) {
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
    int threads = opt.threads > 0 ? opt.threads : static_cast<int>(std::thread::hardware_concurrency());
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
    // consumer; finding i travels through ring slot i % kWindow.
    std::unique_ptr<Slot[]> ring(new Slot[kWindow]);
    std::atomic<std::size_t> next{0};
    Handoff h;

    auto work = [&] {
        Looker looker(ctx, opt.cache, totals);
        while (true) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            {
                std::unique_lock lk(h.mu);
                h.room.wait(lk, [&] { return h.stop || i < h.consumed + kWindow; });
                if (h.stop) return;
            }
            // The slot's previous finding has been consumed: it is this worker's now.
            Slot& s = ring[i % kWindow];
            s.file = looker.look(paths[i]);
            {
                std::lock_guard lk(h.mu);
                s.ready = true;
            }
            h.filled.notify_one();
        }
    };

    util::Status result;
    {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        // Ends the workers on every way out of this block, before the ring goes.
        struct Stopper {
            Handoff& h;
            ~Stopper() {
                {
                    std::lock_guard lk(h.mu);
                    h.stop = true;
                }
                h.room.notify_all();
            }
        } stopper{h};

        for (std::size_t i = 0; i < n; ++i) {
            if (auto e = ctx.err()) {
                result = util::fail(*e);
                break;
            }
            Slot& s = ring[i % kWindow];
            {
                std::unique_lock lk(h.mu);
                h.filled.wait(lk, [&] { return s.ready; });
            }
            consume(i, s.file);
            s.file = LocalFile{};
            {
                std::lock_guard lk(h.mu);
                s.ready = false;
                h.consumed = i + 1;
            }
            h.room.notify_all();
        }
    }
    if (!result) return std::unexpected(result.error());
    return stats();
}

}  // namespace velkar::sync
