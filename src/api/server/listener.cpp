#include "api/server/listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "api/server/http_session.hpp"
#include "api/server/server_state.hpp"
#include "platform/sockets.hpp"
#include "util/log.hpp"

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
    auto fd = platform::openStreamSocket(protocol_.family());
    if (!fd) return std::unexpected(fd.error());
    if (acceptor_.assign(protocol_, static_cast<tcp::acceptor::native_handle_type>(*fd), ec); ec) {
        platform::closeSocket(*fd);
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
    if (!platform::kAcceptByHand) return acceptNext();
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (!self->acceptor_.is_open() || self->state_.stopping()) return;
        if (ec) return self->waitForConnection();
        self->acceptPending();
    });
}

// Accepted by hand rather than by Asio: the platform makes the new socket
// uninheritable from its first moment, so no child process started meanwhile
// can inherit it.
void Listener::acceptPending() {
    for (;;) {
        auto fd = platform::acceptConnection(static_cast<platform::NativeSocket>(acceptor_.native_handle()));
        if (!fd) {
            if (fd.error() == platform::AcceptFailure::Retry) continue;
            if (fd.error() == platform::AcceptFailure::OutOfResources) {
                // Out of descriptors: try again a little later instead of spinning.
                backoff_.expires_after(kBackoff);
                backoff_.async_wait([self = shared_from_this()](error_code ec) {
                    if (!ec) self->waitForConnection();
                });
                return;
            }
            break;  // nothing more waits
        }
        tcp::socket socket(net::make_strand(state_.ioc()));
        error_code ec;
        if (socket.assign(protocol_, static_cast<tcp::socket::native_handle_type>(*fd), ec); ec) {
            platform::closeSocket(*fd);
            continue;
        }
        startSession(std::move(socket));
    }
    waitForConnection();
}

// Asio's own accept, where the platform says it is safe (see kAcceptByHand).
void Listener::acceptNext() {
    acceptor_.async_accept(net::make_strand(state_.ioc()), [self = shared_from_this()](error_code ec, tcp::socket s) {
        if (!self->acceptor_.is_open() || self->state_.stopping()) return;
        if (!ec) {
            self->startSession(std::move(s));
        } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                   ec == net::error::no_memory) {
            // Out of resources: try again a little later instead of spinning.
            self->backoff_.expires_after(kBackoff);
            self->backoff_.async_wait([self](error_code e) {
                if (!e) self->acceptNext();
            });
            return;
        }
        self->acceptNext();
    });
}

void Listener::startSession(tcp::socket socket) {
    // Every account on the machine can reach the loopback port (a shared PC,
    // a LAN centre): only the user Velkar runs as is served. Said once, so a
    // stream of refused connections can't fill the log.
    if (!platform::peerIsOurUser(static_cast<platform::NativeSocket>(socket.native_handle()))) {
        if (!std::exchange(refusedOnce_, true))
            util::logf("Warnung: Verbindung eines anderen Benutzers dieses Rechners abgewiesen");
        error_code ec;
        socket.close(ec);
        return;
    }
    auto session = std::make_shared<HttpSession>(std::move(socket), state_);
    state_.enter(session);
    session->run();
}

}  // namespace velkar::api
