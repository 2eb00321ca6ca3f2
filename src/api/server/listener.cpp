#include "api/server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>

#include "api/server/http_session.hpp"
#include "api/server/server_state.hpp"

namespace velkar::api {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// Pause after running out of descriptors, so the loop does not spin.
constexpr auto kBackoff = std::chrono::milliseconds(10);
}  // namespace

Listener::Listener(ServerState& state)
    : state_(state), acceptor_(net::make_strand(state.ioc())), backoff_(acceptor_.get_executor()) {}

util::Status Listener::open(const tcp::endpoint& where) {
    error_code ec;
    protocol_ = where.protocol();
    int fd = ::socket(protocol_.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::fail(error_code(errno, boost::system::system_category()).message());
    if (acceptor_.assign(protocol_, fd, ec); ec) {
        ::close(fd);
        return util::fail(ec.message());
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    // Accepting is done by hand below, after a readiness wait.
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) return util::fail(ec.message());
    return {};
}

void Listener::run() { waitForConnection(); }

void Listener::stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        error_code ec;
        self->acceptor_.close(ec);
        self->backoff_.cancel();
    });
}

void Listener::waitForConnection() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (!self->acceptor_.is_open() || self->state_.stopping()) return;
        if (ec) return self->waitForConnection();
        self->acceptPending();
    });
}

// accept4 rather than Asio's accept: the new socket is close-on-exec from its
// first moment, so no child process started meanwhile can inherit it.
void Listener::acceptPending() {
    for (;;) {
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: try again a little later instead of spinning.
                backoff_.expires_after(kBackoff);
                backoff_.async_wait([self = shared_from_this()](error_code ec) {
                    if (!ec) self->waitForConnection();
                });
                return;
            }
            break;  // EAGAIN: nothing more waits
        }
        tcp::socket socket(net::make_strand(state_.ioc()));
        error_code ec;
        if (socket.assign(protocol_, fd, ec); ec) {
            ::close(fd);
            continue;
        }
        auto session = std::make_shared<HttpSession>(std::move(socket), state_);
        state_.enter(session);
        session->run();
    }
    waitForConnection();
}

}  // namespace velkar::api
