// A clock that moves only when the test says so. Waits end when the test
// moves the clock to or past their deadline, or when their condition holds.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "util/clock.hpp"

namespace velkar::test {

class ManualClock final : public util::Clock {
public:
    // Starts at the real clocks' present, moved by `ahead`.
    explicit ManualClock(std::chrono::nanoseconds ahead = {})
        : steadyNs_((std::chrono::steady_clock::now() + ahead).time_since_epoch().count()),
          wallNs_(util::Clock::system().wallNs() + ahead.count()) {}

    TimePoint now() const override { return TimePoint(TimePoint::duration(steadyNs_.load())); }
    std::int64_t wallNs() const override { return wallNs_.load(); }

    // A waiter checks its condition and the clock in short real-time slices,
    // so a move is seen without the mover knowing the waiter's lock.
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                   const std::function<bool()>& pred) const override {
        ++waiting_;
        while (!pred() && now() < deadline) cv.wait_for(lk, std::chrono::milliseconds(1));
        --waiting_;
        return pred();
    }

    void advance(std::chrono::nanoseconds d) {
        steadyNs_ += std::chrono::duration_cast<TimePoint::duration>(d).count();
        wallNs_ += d.count();
    }
    // Threads inside waitUntil right now.
    int waiting() const { return waiting_.load(); }

private:
    std::atomic<TimePoint::duration::rep> steadyNs_;
    std::atomic<std::int64_t> wallNs_;
    mutable std::atomic<int> waiting_{0};
};

}  // namespace velkar::test
