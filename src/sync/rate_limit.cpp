#include "sync/rate_limit.hpp"

#include <algorithm>
#include <condition_variable>

namespace velkar::sync {
namespace {
// Unused budget kept for a later burst: small, so a pause never turns into
// a spell above the rate.
constexpr double kBurstSeconds = 0.05;
// The longest single wait: far beyond any rate that is taken, and well
// inside what a clock's nanoseconds hold.
constexpr double kMaxWaitSeconds = 24 * 3600;
// How soon a waiting transfer sees its context end.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}  // namespace

void RateLimiter::setRate(double bytesPerSecond) {
    std::lock_guard lk(mu_);
    const double r = bytesPerSecond > 0 ? bytesPerSecond : 0;
    if (r == rate_) return;
    rate_ = r;
    tokens_ = 0;
    last_ = clock_.now();
}

double RateLimiter::rate() const {
    std::lock_guard lk(mu_);
    return rate_;
}

util::Status RateLimiter::take(const util::Context& ctx, std::size_t n) {
    util::Clock::TimePoint until;
    {
        std::lock_guard lk(mu_);
        if (rate_ <= 0) return {};
        const auto now = clock_.now();
        tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - last_).count() * rate_, rate_ * kBurstSeconds);
        last_ = now;
        // Taken at once and paid for by waiting: transfers that come while
        // others wait queue up behind them, so together they keep the rate.
        tokens_ -= static_cast<double>(n);
        if (tokens_ >= 0) return {};
        // Checked before it becomes a duration: a rate near zero would give
        // a wait that no clock's integer holds.
        const double wait = std::min(-tokens_ / rate_, kMaxWaitSeconds);
        until = now + std::chrono::duration_cast<util::Clock::TimePoint::duration>(std::chrono::duration<double>(wait));
    }
    // The wait is this transfer's own: nothing wakes it but the clock, and
    // the context is looked at every slice.
    std::mutex waitMu;
    std::condition_variable unused;
    std::unique_lock lk(waitMu);
    for (auto now = clock_.now(); now < until && !ctx.done(); now = clock_.now())
        clock_.waitUntil(unused, lk, std::min(until, now + kWaitSlice), [&] { return ctx.done(); });
    if (auto e = ctx.err()) return std::unexpected(*e);
    return {};
}

}  // namespace velkar::sync
