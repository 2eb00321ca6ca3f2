// The loopback HTTP server: Beast sessions with the request time-outs, worker
// threads for handlers that wait, WebSocket upgrade into the event hub, and an
// orderly shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/event_hub.hpp"
#include "api/router.hpp"
#include "util/error.hpp"

namespace velkar::api {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::string port = "8787";  // text as configured; must be a port number
    std::chrono::milliseconds headerTimeout{10'000};   // first byte .. end of header
    std::chrono::milliseconds requestTimeout{15'000};  // first byte .. end of body
    std::chrono::milliseconds idleTimeout{60'000};     // between kept-alive requests
    unsigned threads = 0;                              // 0: one per core, at least 2
};

class HttpServer {
public:
    HttpServer(const Router& router, EventHub& hub, ServerOptions opt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving on background threads. Fails when the port is
    // not a number or cannot be bound.
    util::Status start();
    unsigned short boundPort() const;

    // Stops accepting, closes idle connections and lets running requests end
    // within `grace`; then cancels what still runs. An error when the grace
    // period passed with requests still open.
    util::Status shutdown(std::chrono::milliseconds grace);

    struct Impl;  // shared with the connection types in the .cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkar::api
