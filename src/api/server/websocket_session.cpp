#include "api/server/websocket_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "api/server/server_state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kReadLimit = 64 * 1024;  // the page sends nothing
// Beyond this many queued messages a lossy one takes the place of the newest
// queued message of its stream instead of queueing behind it.
constexpr std::size_t kSoftQueue = 256;
constexpr std::size_t kHardQueue = 4096;  // a client this far behind is closed
constexpr auto kWriteStall = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(1);

}  // namespace

std::string withoutServerField(std::string head) {
    const auto end = head.find("\r\n\r\n");
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < end; at = head.find("\r\n", at + 2)) {
        const std::size_t line = at + 2;
        if (head.size() - line >= 7 && util::equalsIgnoreCaseAscii(std::string_view(head).substr(line, 7), "Server:")) {
            head.erase(line, head.find("\r\n", line) + 2 - line);
            break;
        }
    }
    return head;
}

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, ServerState& state)
    : ws_(UpgradeStream(std::move(stream))), state_(state), stallTimer_(ws_.get_executor()) {}

WebSocketSession::~WebSocketSession() { state_.leave(this); }

void WebSocketSession::run(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A handshake the stream refuses is answered in the request's HTTP
    // version; every answer of this server is HTTP/1.1.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.version(11); }));
    ws_.read_message_max(kReadLimit);
    ws_.write_buffer_bytes(16 * 1024);
    auto req = std::make_shared<http::request<http::string_body>>(std::move(upgrade));
    // Joins the hub before the handshake's answer goes out, so a page whose
    // handshake has completed gets every message sent after that; what comes
    // meanwhile waits in the queue until the handshake is done.
    joined_ = true;
    state_.hub().add(shared_from_this());
    ws_.async_accept(*req, [self = shared_from_this(), req](beast::error_code ec) {
        if (ec) {
            util::logf("ws: upgrade failed: {}", ec.message());
            return self->finish();
        }
        self->accepted_ = true;
        if (self->closing_) return self->closeForShutdown();  // shut down during the handshake
        if (!self->queue_.empty()) self->writeNext();
        self->read();
    });
}

void WebSocketSession::read() {
    ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->finish();
        self->readBuf_.consume(n);  // what the page sends is not used
        self->read();
    });
}

void WebSocketSession::onShutdown() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
        if (self->closed_ || self->closing_) return;
        self->closing_ = true;
        if (!self->accepted_) return;  // the handshake's end sees closing_
        self->closeForShutdown();
    });
}

void WebSocketSession::closeForShutdown() {
    state_.hub().remove(this);
    // The close handshake gets a second; a peer that does not answer is cut off.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.async_close(websocket::close_code::service_restart,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void WebSocketSession::deliver(std::shared_ptr<const std::string> msg, Delivery how) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), msg = std::move(msg), how]() mutable { self->enqueue(std::move(msg), how); });
}

void WebSocketSession::enqueue(std::shared_ptr<const std::string> msg, Delivery how) {
    if (closed_ || closing_) return;
    if (how.lossy && queue_.size() >= kSoftQueue) {
        // Merge: the newest queued message of the same stream, if only lossy
        // messages follow it and it is not being written, gives way to this
        // newer one. Order within every stream stays as produced.
        const std::size_t first = writing_ ? 1 : 0;
        for (std::size_t i = queue_.size(); i-- > first;) {
            Queued& q = queue_[i];
            if (!q.how.lossy) break;
            if (q.how.stream == how.stream) {
                q.msg = std::move(msg);
                return;
            }
        }
    }
    if (queue_.size() >= kHardQueue) return finish();
    queue_.push_back({std::move(msg), how});
    if (!writing_ && accepted_) writeNext();
}

void WebSocketSession::writeNext() {
    writing_ = true;
    ws_.text(true);
    stallTimer_.expires_after(kWriteStall);
    stallTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->finish();
    });
    ws_.async_write(net::buffer(*queue_.front().msg), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->stallTimer_.cancel();
        if (ec || self->closed_) return self->finish();
        self->queue_.pop_front();
        if (self->queue_.empty() || self->closing_)
            self->writing_ = false;
        else
            self->writeNext();
    });
}

void WebSocketSession::finish() {
    if (closed_) return;
    closed_ = true;
    // A message being written stays alive until its write has ended.
    queue_.erase(writing_ && !queue_.empty() ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    stallTimer_.cancel();
    if (joined_) state_.hub().remove(this);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
}

}  // namespace velkar::api
