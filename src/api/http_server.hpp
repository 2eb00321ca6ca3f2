// The loopback HTTP server: Beast sessions with the request time-outs, worker
// threads for handlers that wait, WebSocket upgrade into the event hub, and an
// orderly shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace velkar::api {

class EventHub;
class Router;
class ServerState;
class Listener;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::string port = "8787";                         // text as configured; must be a port number
    std::chrono::milliseconds headerTimeout{10'000};   // first byte .. end of header
    std::chrono::milliseconds requestTimeout{15'000};  // first byte .. end of body
    std::chrono::milliseconds idleTimeout{60'000};     // between kept-alive requests
    unsigned threads = 0;                              // 0: one per core, at least 2
    // Runs on a worker thread when the handlers that wait (analyses,
    // downloads) have all ended and none is queued.
    std::function<void()> afterWork;
};

class HttpServer {
public:
    // router and hub must outlive the server and every handler it started.
    HttpServer(const Router& router, EventHub& hub, ServerOptions opt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving on background threads. Fails when the port is
    // not a number or cannot be bound.
    util::Status start();

    // Stops accepting, closes idle connections, sends every WebSocket a close
    // frame and lets running requests end within `grace`; then cancels the
    // contexts of what still runs and stops the I/O threads without waiting
    // for handlers on worker threads. An error when the grace period passed
    // with requests still open: their handlers may still be running, and
    // destroying the server then waits for them.
    util::Status shutdown(std::chrono::milliseconds grace);

private:
    std::unique_ptr<ServerState> state_;
    std::shared_ptr<Listener> listener_;
    std::vector<std::thread> threads_;
};

}  // namespace velkar::api
