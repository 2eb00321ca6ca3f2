// What the listener and every session of one HttpServer share: the router and
// the hub they serve, the options, the I/O context, the worker threads, the
// root of every request's context, and the registry of open sessions that an
// orderly shutdown walks.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/event_hub.hpp"
#include "api/http_server.hpp"
#include "api/router.hpp"
#include "api/server/worker_pool.hpp"
#include "util/context.hpp"

namespace velkar::api {

class HttpSession;
class WebSocketSession;

class ServerState {
public:
    ServerState(const Router& router, EventHub& hub, ServerOptions opt);
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    const Router& router() const { return router_; }
    EventHub& hub() const { return hub_; }
    const ServerOptions& options() const { return opt_; }
    boost::asio::io_context& ioc() { return ioc_; }
    WorkerPool& workers() { return workers_; }
    // A fresh context for one request; it ends when the server stops.
    util::Context requestContext() const { return root_.withCancel(); }
    // True from the start of a shutdown: no new request is read.
    bool stopping() const { return stopping_.load(); }

    // Sessions enter when they start and leave in their destructor.
    void enter(const std::shared_ptr<HttpSession>& s);
    void leave(const HttpSession* s);
    void enter(const std::shared_ptr<WebSocketSession>& s);
    void leave(const WebSocketSession* s);

    // Shutdown, in this order: stop reading new requests (idle connections
    // close, busy ones close after their answer) and send every WebSocket a
    // close frame; wait for them; cancel what still runs.
    void beginShutdown();
    // Waits until every HTTP session has ended (and, within the same time,
    // every WebSocket its closing handshake). False when an HTTP session was
    // still open at the deadline.
    bool waitForSessions(std::chrono::steady_clock::time_point deadline);
    void cancelRequests() { root_.cancel(); }
    // The WebSocket sessions still registered (after the I/O threads ended).
    std::vector<std::shared_ptr<WebSocketSession>> webSocketSessions();

private:
    const Router& router_;
    EventHub& hub_;
    const ServerOptions opt_;
    util::Context root_ = util::Context::background().withCancel();
    std::atomic<bool> stopping_{false};

    // Declared before the io_context: sessions destroyed with its pending
    // handlers still leave the registry.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<const HttpSession*, std::weak_ptr<HttpSession>> http_;
    std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> ws_;

    boost::asio::io_context ioc_{1};
    // After the io_context: destroyed first, so no worker posts into a
    // destroyed context.
    WorkerPool workers_;
};

}  // namespace velkar::api
