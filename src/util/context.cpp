/*
 * Links contexts into a tree along which cancellation travels downwards. A child owns its parent
 * while the parent holds the child weakly, so no ownership cycle forms and an abandoned child can
 * be freed. cancel() sets a flag once, runs the registered callbacks and then cancels the
 * children; a deadline is merely compared with the clock when done() or err() is called.
 */
#include "util/context.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace velkar::util {

struct ContextState {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    std::optional<Context::Clock::time_point> deadline;
    std::vector<std::weak_ptr<ContextState>> children;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;
    // Keeps the parent's subscription alive so a cancel upstream reaches us.
    std::shared_ptr<ContextState> parent;

    void cancel() {
        std::vector<std::function<void()>> fns;
        std::vector<std::shared_ptr<ContextState>> kids;
        {
            std::lock_guard lk(mu);
            // The exchange lets one caller through, so repeated or concurrent cancels run no
            // callback twice.
            if (cancelled.exchange(true)) return;
            for (auto& [id, fn] : callbacks) fns.push_back(std::move(fn));
            callbacks.clear();
            for (auto& w : children)
                if (auto c = w.lock()) kids.push_back(std::move(c));
            children.clear();
        }
        // Runs with mu released, because a callback may call onCancel() here or destroy a
        // Subscription, and both lock mu.
        for (auto& fn : fns) fn();
        for (auto& k : kids) k->cancel();
    }
};

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::withCancel() const {
    auto child = std::make_shared<ContextState>();
    child->deadline = state_->deadline;
    child->parent = state_;
    bool parentCancelled = false;
    {
        std::lock_guard lk(state_->mu);
        // Tested under the lock that cancel() holds while taking the child list: a new child is
        // either in that list or sees the flag here.
        if (state_->cancelled) {
            parentCancelled = true;
        } else {
            // Drop expired entries now and then so long-lived parents stay small.
            if (state_->children.size() > 64) {
                std::erase_if(state_->children, [](auto& w) { return w.expired(); });
            }
            state_->children.push_back(child);
        }
    }
    if (parentCancelled) child->cancel();
    return Context(child);
}

Context Context::withDeadline(Clock::time_point tp) const {
    Context c = withCancel();
    // The earlier deadline wins: under a parent due in 5 s, asking for 10 s still gives 5 s.
    if (!c.state_->deadline || tp < *c.state_->deadline) c.state_->deadline = tp;
    return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
    if (state_->cancelled.load(std::memory_order_acquire)) return true;
    return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Context::err() const {
    if (state_->cancelled.load(std::memory_order_acquire)) {
        // A cancel that came after the deadline still reads as the deadline.
        if (state_->deadline && Clock::now() >= *state_->deadline)
            return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
        return Error("context canceled", ErrorKind::Cancelled);
    }
    if (state_->deadline && Clock::now() >= *state_->deadline)
        return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
    return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

Context::Subscription Context::onCancel(std::function<void()> fn) const {
    Subscription sub;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->cancelled) {
            sub.state_ = state_;
            sub.id_ = state_->nextId++;
            state_->callbacks.emplace(sub.id_, std::move(fn));
            return sub;
        }
    }
    // Already cancelled: fn runs on the calling thread, and the token stays empty, so its
    // destructor does nothing.
    fn();
    return sub;
}

Context::Subscription::~Subscription() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    // After a cancel the map has been cleared and this erases nothing.
    state_->callbacks.erase(id_);
}

}  // namespace velkar::util
