#include "api/http_server.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "api/server/listener.hpp"
#include "api/server/server_state.hpp"
#include "api/server/websocket_session.hpp"

namespace velkar::api {

namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpServer::HttpServer(const Router& router, EventHub& hub, ServerOptions opt)
    : state_(std::make_unique<ServerState>(router, hub, std::move(opt))) {}

HttpServer::~HttpServer() {
    if (!threads_.empty()) (void)shutdown(std::chrono::milliseconds(0));
    // The listener holds an acceptor of the state's io_context: it goes first.
    listener_.reset();
}

util::Status HttpServer::start() {
    const ServerOptions& opt = state_->options();
    const std::string where = opt.address + ":" + opt.port;
    unsigned port = 0;
    const auto& pt = opt.port;
    auto [p, e] = std::from_chars(pt.data(), pt.data() + pt.size(), port);
    if (pt.empty() || e != std::errc() || p != pt.data() + pt.size() || port > 65535)
        return util::fail("listen tcp: address " + where + ": unknown port");
    boost::system::error_code ec;
    auto addr = net::ip::make_address(opt.address, ec);
    if (ec) return util::fail("listen tcp: address " + where + ": " + ec.message());

    listener_ = std::make_shared<Listener>(*state_);
    if (auto st = listener_->open(tcp::endpoint(addr, static_cast<unsigned short>(port))); !st)
        return util::fail("listen tcp " + where + ": " + st.error().text());
    listener_->run();
    unsigned n = opt.threads ? opt.threads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([state = state_.get()] { state->ioc().run(); });
    return {};
}

util::Status HttpServer::shutdown(std::chrono::milliseconds grace) {
    if (threads_.empty()) return {};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    listener_->stop();
    state_->beginShutdown();
    util::Status result;
    if (!state_->waitForSessions(deadline))
        result = util::fail(util::Error("context deadline exceeded", util::ErrorKind::DeadlineExceeded));
    // What still runs is cut off now: handlers see their context cancelled
    // (a picker closes, a download stops), connections end with the I/O
    // threads. Handlers still on worker threads are not waited for.
    state_->cancelRequests();
    state_->ioc().stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Without I/O threads the WebSocket clients are dead: take them out of
    // the hub so no producer posts to them again.
    for (auto& ws : state_->webSocketSessions()) state_->hub().remove(ws.get());
    return result;
}

}  // namespace velkar::api
