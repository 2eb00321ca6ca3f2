#include "sync/rate_limit.hpp"

#include <algorithm>
#include <thread>

namespace velkar::sync {
namespace {
// Unused budget kept for a later burst: small, so a pause never turns into
// a spell above the rate.
constexpr double kBurstSeconds = 0.05;
// How soon a waiting transfer sees its context end.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}  // namespace

void RateLimiter::setRate(double bytesPerSecond) {
    std::lock_guard lk(mu_);
    const double r = bytesPerSecond > 0 ? bytesPerSecond : 0;
    if (r == rate_) return;
    rate_ = r;
    tokens_ = 0;
    last_ = std::chrono::steady_clock::now();
}

double RateLimiter::rate() const {
    std::lock_guard lk(mu_);
    return rate_;
}

util::Status RateLimiter::take(const util::Context& ctx, std::size_t n) {
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lk(mu_);
        if (rate_ <= 0) return {};
        const auto now = std::chrono::steady_clock::now();
        tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - last_).count() * rate_, rate_ * kBurstSeconds);
        last_ = now;
        // Taken at once and paid for by waiting: transfers that come while
        // others wait queue up behind them, so together they keep the rate.
        tokens_ -= static_cast<double>(n);
        if (tokens_ >= 0) return {};
        until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(-tokens_ / rate_));
    }
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (ctx.done()) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kWaitSlice));
    }
    if (auto e = ctx.err()) return std::unexpected(*e);
    return {};
}

}  // namespace velkar::sync
