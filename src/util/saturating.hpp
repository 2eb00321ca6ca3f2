// Sums of sizes that come from outside (manifests, request bodies): a hostile
// value must not wrap a total around into a negative one.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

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

}  // namespace velkar::util
