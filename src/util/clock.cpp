/*
 * Backs Clock with the standard library: intervals and deadlines use the steady clock, dates the
 * system clock, and one stateless instance is shared by the whole process.
 */
#include "util/clock.hpp"

namespace velkar::util {
namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t wallNs() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                   const std::function<bool()>& pred) const override {
        return cv.wait_until(lk, deadline, pred);
    }
};

}  // namespace

const Clock& Clock::system() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static const SystemClock clock;
    return clock;
}

}  // namespace velkar::util
