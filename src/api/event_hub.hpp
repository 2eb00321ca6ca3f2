// The event hub: writes each event message to every connected page over /ws.
// It knows nothing of what the messages say. One is built at start-up and
// handed to the server and to the endpoints that produce messages. Every
// client has a bounded queue written asynchronously, so producers never wait
// on a page; a client that stops reading is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velkar::api {

// How a message may be treated for a client that lags behind.
struct Delivery {
    // A reliable message reaches every healthy client, in order. A lossy one
    // is a snapshot of its stream's state: for a lagging client a newer
    // message of the same stream may take its place, so the client sees fewer
    // steps but always the newest one.
    bool lossy = false;
    std::uint64_t stream = 0;
};

class HubClient {
public:
    virtual ~HubClient() = default;
    // Queues a message for this client; never waits.
    virtual void deliver(std::shared_ptr<const std::string> msg, Delivery how) = 0;
};

class EventHub {
public:
    // Lossy hand-over: a lagging client may get a later message of the same
    // stream in its place. The newest message of a stream always arrives.
    void offer(std::string msg, std::uint64_t stream = 0);
    // Reliable hand-over: reaches every healthy client, in order.
    void send(std::string msg);
    // A stream number that no other producer uses.
    static std::uint64_t newStream();

    void add(const std::shared_ptr<HubClient>& c);
    void remove(const HubClient* c);

private:
    friend struct HubProbe;
    struct State;
    std::shared_ptr<State> state_ = makeState();
    static std::shared_ptr<State> makeState();
    void broadcast(std::string msg, Delivery how);
};

}  // namespace velkar::api
