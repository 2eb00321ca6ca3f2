// A page on the event hub that keeps every message it was sent, in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/event_hub.hpp"

namespace velkar::test {

struct RecordingPage : api::HubClient {
    std::mutex mu;
    std::vector<std::string> got;
    void deliver(std::shared_ptr<const std::string> msg, api::Delivery) override {
        std::lock_guard lk(mu);
        got.push_back(*msg);
    }
};

}  // namespace velkar::test
