// Locks on the local paths a download is writing, owned by the engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Paths being written through one engine. A writer holds its target and its
// ".part" together, so neither two entries for one file nor a file whose name
// is another's ".part" ever share a temporary file.
class TargetLocks {
    using Held = std::set<std::string>::iterator;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(TargetLocks* owner, std::vector<Held> keys) : owner_(owner), keys_(std::move(keys)) {}
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), keys_(std::move(o.keys_)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) owner_->release(keys_);
        }

    private:
        TargetLocks* owner_ = nullptr;
        std::vector<Held> keys_;
    };

    util::Result<Guard> acquire(const util::Context& ctx, std::vector<std::string> keys) {
        // Subscribed before taking the lock: on an already cancelled context
        // the callback runs at once and takes the lock itself.
        auto sub = ctx.onCancel([this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        while (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return held_.count(k) > 0; })) {
            if (auto e = ctx.err()) return std::unexpected(*e);
            // Deadlines fire no callback: look again now and then.
            cv_.wait_for(lk, std::chrono::milliseconds(200));
        }
        if (auto e = ctx.err()) return std::unexpected(*e);
        // The keys move into the set (none of them was held, and a guard's
        // own keys are unique): a series of many files holds each name once.
        std::vector<Held> taken;
        taken.reserve(keys.size());
        for (auto& k : keys)
            if (auto [it, added] = held_.insert(std::move(k)); added) taken.push_back(it);
        return Guard(this, std::move(taken));
    }

    // Whether any download through this engine is writing a file now.
    bool anyHeld() const {
        std::lock_guard lk(mu_);
        return !held_.empty();
    }

private:
    void release(const std::vector<Held>& keys) {
        {
            std::lock_guard lk(mu_);
            for (auto it : keys) held_.erase(it);
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> held_;
};

}  // namespace velkar::sync
