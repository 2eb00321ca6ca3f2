/*
 * Keeps the set of connected clients and hands each message to all of them. offer and send both
 * end in broadcast, which calls deliver on every client while holding the mutex that add and
 * remove also take. A deliver that blocks would therefore stall every producer, and one that calls
 * back into the same hub would deadlock. Copies of an EventHub share one State, and with it the
 * clients.
 */
#include "api/event_hub.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/detail/hub_probe.hpp"

namespace velkar::api {

struct EventHub::State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::shared_ptr<HubClient>> clients;
};

std::shared_ptr<EventHub::State> EventHub::makeState() { return std::make_shared<State>(); }

void EventHub::broadcast(std::string msg, Delivery how) {
    // One payload shared by every client; the lock keeps the order of messages
    // the same on every client when several producers broadcast at once.
    auto payload = std::make_shared<const std::string>(std::move(msg));
    std::lock_guard lk(state_->mu);
    for (const auto& c : state_->clients) c->deliver(payload, how);
}

void EventHub::offer(std::string msg, std::uint64_t stream) { broadcast(std::move(msg), {true, stream}); }
void EventHub::send(std::string msg) { broadcast(std::move(msg), {}); }

std::uint64_t EventHub::newStream() {
    static std::atomic<std::uint64_t> next{1};  // 0 is the shared default stream
    // The atomic increment gives concurrent callers different numbers: 1, then 2, and so on.
    return next++;
}

void EventHub::add(const std::shared_ptr<HubClient>& c) {
    {
        std::lock_guard lk(state_->mu);
        state_->clients.push_back(c);
    }
    state_->cv.notify_all();
}

void EventHub::remove(const HubClient* c) {
    std::shared_ptr<HubClient> keep;  // released outside the lock
    {
        std::lock_guard lk(state_->mu);
        auto it =
            std::find_if(state_->clients.begin(), state_->clients.end(), [c](const auto& p) { return p.get() == c; });
        // Removing a client twice, or one that was not added, changes nothing.
        if (it == state_->clients.end()) return;
        // If this was the last reference, the client's destructor runs when keep goes out of
        // scope, with the mutex already free.
        keep = std::move(*it);
        state_->clients.erase(it);
    }
    state_->cv.notify_all();
}

std::size_t HubProbe::clientCount(const EventHub& hub) {
    std::lock_guard lk(hub.state_->mu);
    return hub.state_->clients.size();
}

bool HubProbe::waitForClients(const EventHub& hub, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(hub.state_->mu);
    // False means the time ran out with fewer than n clients.
    return hub.state_->cv.wait_for(lk, timeout, [&] { return hub.state_->clients.size() >= n; });
}

}  // namespace velkar::api
