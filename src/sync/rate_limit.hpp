// A byte budget shared by every transfer that uses it: together they move at
// most the set rate, however many run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class RateLimiter {
public:
    // The clock times the budget and the waits; it must outlive the limiter.
    explicit RateLimiter(const util::Clock& clock = util::Clock::system()) : clock_(clock) {}
    // Bytes per second; zero or below lifts the limit.
    void setRate(double bytesPerSecond);
    double rate() const;
    // Counts n bytes that just arrived and waits until they fit the rate.
    // Ends early with the context's error when it ends. Safe from many threads.
    util::Status take(const util::Context& ctx, std::size_t n);

private:
    const util::Clock& clock_;
    mutable std::mutex mu_;
    double rate_ = 0;
    double tokens_ = 0;  // below zero: bytes taken ahead of the rate
    util::Clock::TimePoint last_{};
};

}  // namespace velkar::sync
