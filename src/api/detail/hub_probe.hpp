// Test access to the event hub's client set.
#pragma once

#include <chrono>
#include <cstddef>

#include "api/event_hub.hpp"

namespace velkar::api {

struct HubProbe {
    static std::size_t clientCount(const EventHub& hub);
    // Blocks until at least n clients are connected or the time is up.
    static bool waitForClients(const EventHub& hub, std::size_t n, std::chrono::milliseconds timeout);
};

}  // namespace velkar::api
