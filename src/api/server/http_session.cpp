// One HTTP connection, every step on the connection's strand. Its cycle:
//
//   idle     kept alive: wait up to the idle time-out for the next request's
//            first byte (a new connection goes straight to the header)
//   header   read the header, due within the header time-out of the first byte
//   check    the middleware (Host and Origin) and the route, on the header
//            alone: a refused request, or a body above the route's limit,
//            is answered without reading the body, and the connection closes
//   body     read the body, due within the request time-out of the first byte
//   handle   run the route inline (quick work) or on a worker thread (work
//            that waits: the connection then watches for the client leaving
//            and cancels the request's context), the answer posted back here
//   write    write the answer, without a time limit
//   next     back to idle when both sides keep the connection alive, else
//            close; an upgrade hands the connection to a WebSocket session
#include "api/server/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/answers.hpp"
#include "api/server/server_state.hpp"
#include "api/server/websocket_session.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace velkar::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// After an answer given before the body was read, what the client still
// sends is read and dropped for a while before the connection closes:
// closing with unread bytes would reset it and could take the answer along.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A field that can be written as it is: a token for a name, and a value
// without CR, LF, NUL or any other control byte but tab. Anything else could
// end the header early and let its rest be read as headers or an answer of
// its own.
bool writableField(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, ServerState& state) : stream_(std::move(socket)), state_(state) {}

HttpSession::~HttpSession() { state_.leave(this); }

void HttpSession::run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(true); });
}

void HttpSession::onShutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->idle_)
            self->close();
        else
            self->closeAfterReply_ = true;
    });
}

void HttpSession::readRequest(bool first) {
    if (state_.stopping()) return close();
    idle_ = true;
    unreadBody_ = false;
    pending_.reset();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route's limit is set once the header names the route; the
    // parser's own default would refuse a large Content-Length first.
    parser_->body_limit(boost::none);
    if (first || buffer_.size() > 0) {
        requestStart_ = Clock::now();
        return readHeader();
    }
    // Kept alive: wait for the next request's first byte up to the idle limit.
    stream_.expires_after(state_.options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->requestStart_ = Clock::now();
        self->readHeader();
    });
}

void HttpSession::readHeader() {
    stream_.expires_at(requestStart_ + state_.options().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto& breq = parser_->get();
    keepAlive_ = breq.keep_alive();
    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto q = req.target.find('?');
    std::string rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    auto decoded = util::unescapePath(rawPath);
    if (!decoded || rawPath.empty() || rawPath.front() != '/') {
        unreadBody_ = !parser_->is_done();
        return replyAndClose(400, "400 Bad Request");
    }
    req.path = std::move(*decoded);
    for (const auto& f : breq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const bool head = req.method == "HEAD";

    // Host, Origin and the route are settled on the header: nothing a
    // refused client sends is read.
    Response res;
    const Router& router = state_.router();
    if (!router.runMiddleware(req, res)) return answerEarly(std::move(res), head);
    if (auto loc = Router::cleanRedirect(rawPath, req.rawQuery)) {
        res.status = 301;
        res.setHeader("Location", *loc);
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + htmlEscape(*loc) + "\">Moved Permanently</a>.\n\n";
        return answerEarly(std::move(res), head);
    }
    Router::Match m = router.match(req);
    if (!m.handler) {
        answerNotFound(res);
        return answerEarly(std::move(res), head);
    }
    Pending p{std::move(req), std::move(res), m, head};
    if (parser_->is_done()) return dispatch(std::move(p));
    if (auto len = parser_->content_length(); len && *len > m.bodyLimit) return refuseBody(std::move(p));
    parser_->body_limit(m.bodyLimit);  // a chunked body is held to it as it comes
    pending_.emplace(std::move(p));
    stream_.expires_at(requestStart_ + state_.options().requestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
        if (ec2) return self->onReadError(ec2);
        self->onBody();
    });
}

void HttpSession::onReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return replyAndClose(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit && pending_) {
        Pending p = std::move(*pending_);
        pending_.reset();
        return refuseBody(std::move(p));
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
        return replyAndClose(400, "400 Bad Request");
    close();  // time-out, reset, end of stream: nothing to answer
}

void HttpSession::onBody() {
    Pending p = std::move(*pending_);
    pending_.reset();
    p.req.body = std::move(parser_->get().body());
    dispatch(std::move(p));
}

// An answer before the body was read: the connection can't carry another
// request after it.
void HttpSession::answerEarly(Response res, bool head) {
    if (!parser_->is_done()) {
        unreadBody_ = true;
        keepAlive_ = false;
    }
    write(std::move(res), head);
}

// A body above the route's limit: 413, with the headers the middleware set.
void HttpSession::refuseBody(Pending p) {
    writeText(p.res, 413, "413 Request Entity Too Large");
    answerEarly(std::move(p.res), p.head);
}

void HttpSession::dispatch(Pending p) {
    stream_.expires_never();
    idle_ = false;
    if (p.match.where == RunOn::Worker) return runOnWorker(p.match.handler, std::move(p.req), std::move(p.res), p.head);
    (*p.match.handler)(p.req, p.res);
    finish(std::move(p.res), p.head);
}

// Long work: a worker thread runs the handler while the connection watches
// for the client going away, which cancels the request's context.
void HttpSession::runOnWorker(const Handler* handler, Request req, Response res, bool head) {
    ctx_ = state_.requestContext();
    req.ctx = ctx_;
    watchDisconnect();
    state_.workers().submit(
        [self = shared_from_this(), handler, req = std::move(req), res = std::move(res), head]() mutable {
            (*handler)(req, res);
            net::post(self->stream_.get_executor(), [self, res = std::move(res), head]() mutable {
                self->stopWatching();
                self->finish(std::move(res), head);
            });
        });
}

void HttpSession::watchDisconnect() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (!self->watching_ || ec) return;
        // Peek without waiting: the end of the stream or a broken
        // connection means the client has gone.
        char c;
        auto& sock = self->stream_.socket();
        beast::error_code pec;
        sock.non_blocking(true, pec);
        if (!pec) sock.receive(net::buffer(&c, 1), tcp::socket::message_peek, pec);
        if (pec && pec != net::error::would_block && pec != net::error::try_again) self->ctx_.cancel();
        // Data instead: the client sent its next request early; it waits in the socket.
    });
}

void HttpSession::stopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
}

void HttpSession::finish(Response res, bool head) {
    if (res.upgradeToWebSocket) return upgrade();
    write(std::move(res), head);
}

void HttpSession::replyAndClose(unsigned status, std::string text) {
    keepAlive_ = false;
    Response res;
    writeText(res, status, text);
    write(std::move(res), false);
}

void HttpSession::write(Response res, bool head) {
    stream_.expires_never();  // answers may take as long as their work
    idle_ = false;
    for (const auto& [name, value] : res.headers) {
        if (writableField(name, value)) continue;
        util::logf("http: Antwort mit ungültigem Header-Feld {} verworfen", name);
        keepAlive_ = false;
        res = Response{};
        writeText(res, 500, "500 Internal Server Error\n");
        break;
    }
    const bool keep = keepAlive_ && !closeAfterReply_ && !state_.stopping();
    if (!res.body.empty() && res.header("Content-Type").empty()) res.setHeader("Content-Type", std::string(kTextType));
    auto send = [&](auto msg) {
        msg->version(11);
        msg->result(res.status);
        for (auto& [k, v] : res.headers) msg->set(k, v);
        msg->keep_alive(keep);
        http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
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

void HttpSession::afterWrite(beast::error_code ec, bool keepAlive) {
    if (!ec && unreadBody_) return drainAndClose();
    if (ec || !keepAlive) return close();
    readRequest(false);
}

void HttpSession::upgrade() {
    auto ws = std::make_shared<WebSocketSession>(std::move(stream_), state_);
    state_.enter(ws);
    // Bytes the client sent after its handshake stay in our buffer; a page
    // sends none before the answer, so they are dropped.
    ws->run(parser_->release());
}

void HttpSession::drainAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    buffer_.consume(buffer_.size());
    drain(0);
}

void HttpSession::drain(std::size_t drained) {
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                                if (ec || drained + n >= kLingerBytes) return self->close();
                                self->drain(drained + n);
                            });
}

void HttpSession::close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace velkar::api
