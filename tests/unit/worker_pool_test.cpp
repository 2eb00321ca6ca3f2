// The worker pool's idle hook: it marks the end of a burst of work, so it
// must never run while a task does, and must run once the last one ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/server/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, TheIdleHookRunsWhenTheLastBusyTaskEndsAndNeverDuringOne) {
    std::atomic<int> running{0}, hookCalls{0}, hookDuringTask{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    {
        velkar::api::WorkerPool pool(velkar::api::WorkerPool::kMaxThreads, [&] {
            if (running.load() != 0) ++hookDuringTask;
            ++hookCalls;
        });
        // Three tasks at once, held until all three run, then let go.
        for (int i = 0; i < 3; ++i)
            pool.submit([&] {
                ++running;
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return release; });
                --running;
            });
        for (int i = 0; i < 200 && running.load() < 3; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(running.load(), 3);
        EXPECT_EQ(hookCalls.load(), 0);
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        for (int i = 0; i < 500 && hookCalls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    // Once: the first two to end still had a busy neighbour.
    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_EQ(hookDuringTask.load(), 0);
}

}  // namespace
