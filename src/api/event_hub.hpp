// The event hub: writes each event message to every connected page over /ws.
// It knows nothing of what the messages say. One is built at start-up and
// handed to the server and to the endpoints that produce messages. Every
// client has a bounded queue written asynchronously, so producers never wait
// on a page; a client that stops reading is closed.
#pragma once

#include <memory>
#include <string>

namespace velkar::api {

class HubClient {
public:
    virtual ~HubClient() = default;
    // Queues a message; `lossy` messages may be dropped when the client lags.
    virtual void deliver(std::shared_ptr<const std::string> msg, bool lossy) = 0;
};

class EventHub {
public:
    // Hand-over that may drop the message for a client that is behind.
    void offer(std::string msg);
    // Hand-over that reaches every healthy client, in order.
    void send(std::string msg);

    void add(const std::shared_ptr<HubClient>& c);
    void remove(const HubClient* c);
    std::size_t clientCount() const;

    // Blocks until at least n clients are connected or timeout (tests).
    bool waitForClients(std::size_t n, int timeoutMs) const;

private:
    struct State;
    std::shared_ptr<State> state_ = makeState();
    static std::shared_ptr<State> makeState();
    void broadcast(std::string msg, bool lossy);
};

}  // namespace velkar::api
