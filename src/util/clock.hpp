// Time as the code that schedules or dates things sees it: the real clocks in
// the program, a clock a test moves by hand in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velkar::util {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;

    // Monotonic time, for intervals and deadlines.
    virtual TimePoint now() const = 0;
    // Nanoseconds since 1970 on the clock that stamps file times.
    virtual std::int64_t wallNs() const = 0;
    // Waits on cv, whose mutex lk holds, until pred() is true or now() reaches
    // deadline. Returns pred() (false: the deadline came first).
    virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                           const std::function<bool()>& pred) const = 0;

    // The process's real clocks.
    static const Clock& system();
};

}  // namespace velkar::util
