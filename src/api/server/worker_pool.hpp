// Threads for handlers that wait (sync server, disk scans, dialogs). Grows on
// demand so one long download never queues the next request behind it; idle
// threads are reused.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velkar::api {

class WorkerPool {
public:
    static constexpr std::size_t kMaxThreads = 256;
    // whenIdle runs on the worker that finished the last busy task while
    // nothing else is queued (the end of a burst of work).
    explicit WorkerPool(std::size_t maxThreads = kMaxThreads, std::function<void()> whenIdle = {})
        : max_(maxThreads), whenIdle_(std::move(whenIdle)) {}
    ~WorkerPool() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task) {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(task));
        if (idle_ < tasks_.size() && threads_.size() < max_) threads_.emplace_back([this] { loop(); });
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        while (true) {
            ++idle_;
            cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;  // stopping and nothing left
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            task();
            task = nullptr;  // what the task held goes before the idle hook runs
            lk.lock();
            if (whenIdle_ && tasks_.empty() && idle_ + 1 == threads_.size()) {
                lk.unlock();
                whenIdle_();
                lk.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_;
    std::function<void()> whenIdle_;
    bool stop_ = false;
};

}  // namespace velkar::api
