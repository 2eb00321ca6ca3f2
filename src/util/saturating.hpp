// Sums of sizes that come from outside (manifests, request bodies): a hostile
// value must not wrap a total around into a negative one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>

namespace velkar::util {

// a + b, held at the int64 limits instead of overflowing.
inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// total += b, saturating, for counters shared between threads.
inline void addSaturating(std::atomic<std::int64_t>& total, std::int64_t b) {
    std::int64_t cur = total.load(std::memory_order_relaxed);
    while (!total.compare_exchange_weak(cur, addSaturating(cur, b), std::memory_order_relaxed)) {
    }
}

// x cut toward zero to a whole number, or nothing when that is outside
// int64 or x is not a number (a plain cast would be undefined there).
inline std::optional<std::int64_t> truncToInt64(double x) {
    const double t = std::trunc(x);
    // 2^63 is exact as a double; every double below it in magnitude fits.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace velkar::util
