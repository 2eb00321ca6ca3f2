/*
 * Keeps the registry of open sessions and runs the shutdown steps that depend on it. Sessions are
 * held as weak pointers keyed by their address, so being registered does not keep one alive, and
 * one mutex guards both maps. Each leave wakes the condition variable that waitForSessions sleeps
 * on. beginShutdown has to come first: it only asks the sessions to end, and waitForSessions then
 * waits for them to go.
 */
#include "api/server/server_state.hpp"

#include "api/server/http_session.hpp"
#include "api/server/websocket_session.hpp"

namespace velkar::api {

namespace net = boost::asio;

ServerState::ServerState(const Router& router, EventHub& hub, ServerOptions opt)
    : router_(router), hub_(hub), opt_(std::move(opt)), workers_(WorkerPool::kMaxThreads, opt_.afterWork) {}

void ServerState::enter(const std::shared_ptr<HttpSession>& s) {
    std::lock_guard lk(mu_);
    http_[s.get()] = s;
}

void ServerState::leave(const HttpSession* s) {
    std::lock_guard lk(mu_);
    http_.erase(s);
    cv_.notify_all();
}

void ServerState::enter(const std::shared_ptr<WebSocketSession>& s) {
    std::lock_guard lk(mu_);
    ws_[s.get()] = s;
}

void ServerState::leave(const WebSocketSession* s) {
    std::lock_guard lk(mu_);
    ws_.erase(s);
    cv_.notify_all();
}

void ServerState::beginShutdown() {
    // Set before the maps are copied, so a session that enters too late for the copy can already
    // see stopping() as true.
    stopping_ = true;
    std::vector<std::shared_ptr<HttpSession>> http;
    std::vector<std::shared_ptr<WebSocketSession>> ws;
    {
        std::lock_guard lk(mu_);
        for (auto& [ptr, weak] : http_)
            if (auto s = weak.lock()) http.push_back(std::move(s));
        for (auto& [ptr, weak] : ws_)
            if (auto s = weak.lock()) ws.push_back(std::move(s));
    }
    // Outside the lock: dropping the last reference to a session runs its
    // destructor, which leaves the registry. Each acts on its own strand.
    for (auto& s : http) s->onShutdown();
    for (auto& s : ws) s->onShutdown();
}

bool ServerState::waitForSessions(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return http_.empty() && ws_.empty(); });
    // A WebSocket still open at the deadline does not make this false; webSocketSessions() returns
    // those.
    return http_.empty();
}

std::vector<std::shared_ptr<WebSocketSession>> ServerState::webSocketSessions() {
    std::vector<std::shared_ptr<WebSocketSession>> out;
    std::lock_guard lk(mu_);
    for (auto& [ptr, weak] : ws_)
        if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
}

}  // namespace velkar::api
