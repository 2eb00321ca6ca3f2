// A byte budget shared by every transfer that uses it: together they move at
// most the set rate, however many run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class RateLimiter {
public:
    // Bytes per second; zero or below lifts the limit.
    void setRate(double bytesPerSecond);
    double rate() const;
    // Counts n bytes that just arrived and waits until they fit the rate.
    // Ends early with the context's error when it ends. Safe from many threads.
    util::Status take(const util::Context& ctx, std::size_t n);

private:
    mutable std::mutex mu_;
    double rate_ = 0;
    double tokens_ = 0;  // below zero: bytes taken ahead of the rate
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace velkar::sync
