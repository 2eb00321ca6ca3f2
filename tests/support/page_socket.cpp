/*
 * Holds one WebSocket connection to /ws, driven entirely by blocking calls, so the io_context is
 * never run. The constructor opens the socket, sets its options, connects and shakes hands, in
 * that order; after that read() takes messages until an error, which shutdown() can bring about
 * from another thread.
 */
#include "support/page_socket.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace velkar::test {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct PageSocket::Impl {
    net::io_context ioc;
    beast::websocket::stream<tcp::socket> ws{ioc};
};

PageSocket::PageSocket(int port, PageSocketOptions options) : impl_(std::make_unique<Impl>()) {
    auto& sock = impl_->ws.next_layer();
    sock.open(tcp::v4());
    // The socket is opened by hand so that its options are in place before connect, when TCP
    // settles its receive window scale.
    const int fd = sock.native_handle();
    if (options.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    if (options.readTimeout.count() > 0) {
        timeval tv{static_cast<time_t>(options.readTimeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    impl_->ws.handshake("localhost:" + std::to_string(port), "/ws");
}

PageSocket::~PageSocket() = default;

std::optional<std::string> PageSocket::read() {
    beast::flat_buffer b;
    beast::error_code ec;
    impl_->ws.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
}

// Only shuts the connection down: the descriptor stays open, so its number can't be reused while
// another thread is still reading from it.
void PageSocket::shutdown() { ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR); }

}  // namespace velkar::test
