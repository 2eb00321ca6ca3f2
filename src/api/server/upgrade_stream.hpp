// The TCP stream under a WebSocket session. It passes everything through,
// except that it takes the "Server" field out of the handshake answer, which
// Beast always adds: the upgrade answer carries no header of the server's own.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <string>
#include <utility>

namespace velkar::api {

// Removes the "Server: ...\r\n" line from the head of an HTTP answer.
std::string withoutServerField(std::string head);

class UpgradeStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit UpgradeStream(boost::beast::tcp_stream&& s) : next_(std::move(s)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return next_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // The first write is the handshake answer: written whole without its
    // Server field, and reported as written in full.
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (!firstWrite_) return next_.async_write_some(buffers, std::forward<Handler>(handler));
        firstWrite_ = false;
        auto original = boost::beast::buffer_bytes(buffers);
        auto bytes = std::make_shared<std::string>(withoutServerField(boost::beast::buffers_to_string(buffers)));
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        boost::asio::async_write(next_, boost::asio::buffer(*bytes),
                                 boost::asio::bind_executor(ex, [bytes, original, h = std::forward<Handler>(handler)](
                                                                    boost::beast::error_code ec, std::size_t) mutable {
                                     std::move(h)(ec, ec ? std::size_t(0) : original);
                                 }));
    }

private:
    boost::beast::tcp_stream next_;
    bool firstWrite_ = true;
};

inline void teardown(boost::beast::role_type role, UpgradeStream& s, boost::beast::error_code& ec) {
    using boost::beast::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradeStream& s, TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace velkar::api
