#include "api/http_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api/worker_pool.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace velkar::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;  // download lists of large series
constexpr std::size_t kWsReadLimit = 64 * 1024;             // the page sends nothing
constexpr std::size_t kWsSoftQueue = 256;   // lossy messages dropped beyond this
constexpr std::size_t kWsHardQueue = 4096;  // a client this far behind is closed
constexpr auto kWsWriteStall = std::chrono::seconds(10);

}  // namespace

struct HttpServer::Impl {
    Impl(const Router& r, EventHub& h, ServerOptions o)
        : router(r), hub(h), opt(std::move(o)), ioc(1), acceptor(net::make_strand(ioc)) {}

    const Router& router;
    EventHub& hub;
    ServerOptions opt;
    // Declared before the io_context: sessions destroyed with its pending
    // handlers still unregister here.
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<void*, std::weak_ptr<struct HttpSession>> sessions;
    std::unordered_map<void*, std::weak_ptr<struct WsSession>> wsSessions;

    net::io_context ioc;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>();
    util::Context root = util::Context::background().withCancel();
    std::atomic<bool> stopping{false};

    void accept();
};

// One HTTP connection. Every step runs on the connection's strand.
struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(tcp::socket&& s, HttpServer::Impl* srv) : stream(std::move(s)), server(srv) {}
    ~HttpSession() {
        std::lock_guard lk(server->mu);
        server->sessions.erase(this);
        server->cv.notify_all();
    }

    beast::tcp_stream stream;
    HttpServer::Impl* server;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    Clock::time_point requestStart;
    bool idle = true;          // waiting for or reading a request (shutdown may close)
    bool closeAfterReply = false;
    bool keepAlive = true;
    bool watching = false;
    util::Context ctx = util::Context::background();

    void start() {
        net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->readRequest(true); });
    }

    void readRequest(bool first) {
        if (server->stopping) return close();
        idle = true;
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(kBodyLimit);
        if (first || buffer.size() > 0) {
            requestStart = Clock::now();
            return readHeader();
        }
        // Kept alive: wait for the next request's first byte up to the idle limit.
        stream.expires_after(server->opt.idleTimeout);
        stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer.commit(n);
            self->requestStart = Clock::now();
            self->readHeader();
        });
    }

    void readHeader() {
        stream.expires_at(requestStart + server->opt.headerTimeout);
        http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onHeader(ec);
        });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return onReadError(ec);
        if (parser->is_done()) return onRequest();
        stream.expires_at(requestStart + server->opt.requestTimeout);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
            if (ec2) return self->onReadError(ec2);
            self->onRequest();
        });
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::header_limit) return replyAndClose(431, "431 Request Header Fields Too Large");
        if (ec == http::error::body_limit) return replyAndClose(413, "413 Request Entity Too Large");
        if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return replyAndClose(400, "400 Bad Request");
        close();  // timeout, reset, end of stream: nothing to answer
    }

    void replyAndClose(unsigned status, std::string text) {
        keepAlive = false;
        Response res;
        res.status = status;
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = std::move(text);
        write(std::move(res), false);
    }

    void onRequest() {
        stream.expires_never();
        idle = false;
        auto& breq = parser->get();
        keepAlive = breq.keep_alive();
        Request req;
        req.method = std::string(breq.method_string());
        req.target = std::string(breq.target());
        auto q = req.target.find('?');
        std::string rawPath = req.target.substr(0, q);
        if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
        auto decoded = util::unescapePath(rawPath);
        if (!decoded || rawPath.empty() || rawPath.front() != '/') return replyAndClose(400, "400 Bad Request");
        req.path = std::move(*decoded);
        for (const auto& f : breq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(breq.body());
        bool head = req.method == "HEAD";

        Response res;
        const Router& router = server->router;
        if (!router.runMiddleware(req, res)) return write(std::move(res), head);
        if (auto loc = Router::cleanRedirect(rawPath, req.rawQuery)) {
            res.status = 301;
            res.setHeader("Location", *loc);
            res.setHeader("Content-Type", "text/html; charset=utf-8");
            res.body = "<a href=\"" + *loc + "\">Moved Permanently</a>.\n\n";
            return write(std::move(res), head);
        }
        Router::Match m = router.match(req);
        if (!m.handler) {
            res.status = 404;
            res.body = "404 page not found\n";
            return write(std::move(res), head);
        }
        if (m.where == RunOn::Inline) {
            (*m.handler)(req, res);
            return finish(std::move(req), std::move(res), head);
        }
        // Long work: a worker thread runs the handler; the connection watches
        // for the client going away and cancels the request's context then.
        ctx = server->root.withCancel();
        req.ctx = ctx;
        watchDisconnect();
        server->pool->submit([self = shared_from_this(), h = m.handler, req = std::move(req), res = std::move(res),
                              head]() mutable {
            (*h)(req, res);
            net::post(self->stream.get_executor(),
                      [self, req = std::move(req), res = std::move(res), head]() mutable {
                          self->stopWatching();
                          self->finish(std::move(req), std::move(res), head);
                      });
        });
    }

    void watchDisconnect() {
        watching = true;
        stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (!self->watching || ec) return;
            // Peek without waiting: the end of the stream or a broken
            // connection means the client has gone.
            char c;
            auto& sock = self->stream.socket();
            beast::error_code pec;
            sock.non_blocking(true, pec);
            if (!pec) sock.receive(net::buffer(&c, 1), tcp::socket::message_peek, pec);
            if (pec && pec != net::error::would_block && pec != net::error::try_again) self->ctx.cancel();
            // Data instead: the client sent its next request early; it waits in the socket.
        });
    }

    void stopWatching() {
        if (!watching) return;
        watching = false;
        beast::error_code ec;
        stream.socket().cancel(ec);
    }

    void finish(Request /*req*/, Response res, bool head) {
        if (res.upgradeToWebSocket) return upgrade();
        write(std::move(res), head);
    }

    void write(Response res, bool head) {
        stream.expires_never();  // answers may take as long as their work
        bool keep = keepAlive && !closeAfterReply && !server->stopping;
        if (!res.body.empty() && res.header("Content-Type").empty())
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
        auto send = [&](auto msg) {
            msg->version(11);
            msg->result(res.status);
            for (auto& [k, v] : res.headers) msg->set(k, v);
            msg->keep_alive(keep);
            http::async_write(stream, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                self->afterWrite(ec, msg->keep_alive());
            });
        };
        if (head) {
            auto msg = std::make_shared<http::response<http::empty_body>>();
            if (res.status != 204 && res.status != 304) msg->content_length(res.body.size());
            send(msg);
        } else {
            auto msg = std::make_shared<http::response<http::string_body>>();
            msg->body() = std::move(res.body);
            msg->result(res.status);
            msg->prepare_payload();
            send(msg);
        }
    }

    void afterWrite(beast::error_code ec, bool keep) {
        if (ec || !keep) return close();
        readRequest(false);
    }

    void close() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.close();
    }

    // Called from shutdown, on this connection's strand.
    void onShutdown() {
        if (idle) close();
        else closeAfterReply = true;
    }

    void upgrade();
};

// One WebSocket client of the event hub. A single writer drains a bounded
// queue; a client that falls too far behind or stalls a write is closed.
struct WsSession : HubClient, std::enable_shared_from_this<WsSession> {
    WsSession(beast::tcp_stream&& s, EventHub& h, HttpServer::Impl* srv)
        : ws(std::move(s)), hub(h), server(srv), stallTimer(ws.get_executor()) {}
    ~WsSession() {
        std::lock_guard lk(server->mu);
        server->wsSessions.erase(this);
    }

    websocket::stream<beast::tcp_stream> ws;
    EventHub& hub;
    HttpServer::Impl* server;
    beast::flat_buffer readBuf;
    std::deque<std::shared_ptr<const std::string>> queue;
    net::steady_timer stallTimer;
    bool writing = false;
    bool closed = false;
    bool registered = false;

    void start(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.read_message_max(kWsReadLimit);
        ws.write_buffer_bytes(16 * 1024);
        auto r = std::make_shared<http::request<http::string_body>>(std::move(req));
        ws.async_accept(*r, [self = shared_from_this(), r](beast::error_code ec) {
            if (ec) {
                util::logf("ws: upgrade failed: {}", ec.message());
                return;
            }
            self->registered = true;
            self->hub.add(self);
            self->read();
        });
    }

    void read() {
        ws.async_read(readBuf, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->finish();
            self->readBuf.consume(n);  // what the page sends is not used
            self->read();
        });
    }

    void deliver(std::shared_ptr<const std::string> msg, bool lossy) override {
        net::post(ws.get_executor(), [self = shared_from_this(), msg = std::move(msg), lossy]() mutable {
            self->enqueue(std::move(msg), lossy);
        });
    }

    void enqueue(std::shared_ptr<const std::string> msg, bool lossy) {
        if (closed) return;
        if (lossy && queue.size() >= kWsSoftQueue) return;
        if (queue.size() >= kWsHardQueue) return finish();
        queue.push_back(std::move(msg));
        if (!writing) writeNext();
    }

    void writeNext() {
        writing = true;
        ws.text(true);
        stallTimer.expires_after(kWsWriteStall);
        stallTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->finish();
        });
        ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->stallTimer.cancel();
            if (ec) return self->finish();
            self->queue.pop_front();
            if (self->queue.empty()) self->writing = false;
            else self->writeNext();
        });
    }

    void finish() {
        if (closed) return;
        closed = true;
        queue.clear();
        stallTimer.cancel();
        if (registered) hub.remove(this);
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).close();
    }
};

void HttpSession::upgrade() {
    auto ws = std::make_shared<WsSession>(std::move(stream), server->hub, server);
    {
        std::lock_guard lk(server->mu);
        server->wsSessions[ws.get()] = ws;
    }
    // Bytes the client sent after its handshake stay in our buffer; a page
    // sends none before the answer, so they are dropped.
    ws->start(parser->release());
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket s) {
        if (self->stopping) return;
        if (!ec) {
            auto session = std::make_shared<HttpSession>(std::move(s), self);
            {
                std::lock_guard lk(self->mu);
                self->sessions[session.get()] = session;
            }
            session->start();
        } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
            // Out of file descriptors: back off briefly instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (self->acceptor.is_open()) self->accept();
    });
}

HttpServer::HttpServer(const Router& router, EventHub& hub, ServerOptions opt)
    : impl_(std::make_unique<Impl>(router, hub, std::move(opt))) {}

HttpServer::~HttpServer() {
    if (!impl_->threads.empty()) (void)shutdown(std::chrono::milliseconds(0));
}

util::Status HttpServer::start() {
    Impl& s = *impl_;
    const std::string where = s.opt.address + ":" + s.opt.port;
    unsigned port = 0;
    const auto& pt = s.opt.port;
    auto [p, e] = std::from_chars(pt.data(), pt.data() + pt.size(), port);
    if (pt.empty() || e != std::errc() || p != pt.data() + pt.size() || port > 65535)
        return util::fail("listen tcp: address " + where + ": unknown port");
    beast::error_code ec;
    auto addr = net::ip::make_address(s.opt.address, ec);
    if (ec) return util::fail("listen tcp: address " + where + ": " + ec.message());
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    s.acceptor.open(ep.protocol(), ec);
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(ep, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return util::fail("listen tcp " + where + ": " + ec.message());
    s.accept();
    unsigned n = s.opt.threads ? s.opt.threads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) s.threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
    return {};
}

unsigned short HttpServer::boundPort() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

util::Status HttpServer::shutdown(std::chrono::milliseconds grace) {
    Impl& s = *impl_;
    if (s.threads.empty()) return {};
    const auto deadline = Clock::now() + grace;
    s.stopping = true;
    net::post(s.acceptor.get_executor(), [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    {
        std::lock_guard lk(s.mu);
        for (auto& [ptr, weak] : s.sessions)
            if (auto sess = weak.lock())
                net::post(sess->stream.get_executor(), [sess] { sess->onShutdown(); });
    }
    util::Status result;
    {
        std::unique_lock lk(s.mu);
        if (!s.cv.wait_until(lk, deadline, [&] { return s.sessions.empty(); }))
            result = util::fail(util::Error("context deadline exceeded", util::ErrorKind::DeadlineExceeded));
    }
    // Whatever still runs is cut off now; upgraded WebSocket connections end with the I/O threads.
    s.root.cancel();
    s.ioc.stop();
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    // Without I/O threads the WebSocket clients are dead: take them out of
    // the hub so no producer posts to them again.
    std::vector<std::shared_ptr<WsSession>> ws;
    {
        std::lock_guard lk(s.mu);
        for (auto& [ptr, weak] : s.wsSessions)
            if (auto w = weak.lock()) ws.push_back(std::move(w));
    }
    for (auto& w : ws) s.hub.remove(w.get());
    return result;
}

}  // namespace velkar::api
