// One WebSocket client of the event hub: a single writer drains a bounded
// queue on the connection's strand; a client that falls too far behind or
// stalls a write is closed.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <string>

#include "api/event_hub.hpp"
#include "api/server/upgrade_stream.hpp"

namespace velkar::api {

class ServerState;

class WebSocketSession : public HubClient, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(boost::beast::tcp_stream&& stream, ServerState& state);
    ~WebSocketSession() override;

    // Answers the upgrade request and joins the hub.
    void run(boost::beast::http::request<boost::beast::http::string_body> upgrade);
    // From shutdown, on any thread: a close frame (service restart).
    void onShutdown();

    void deliver(std::shared_ptr<const std::string> msg, Delivery how) override;

private:
    struct Queued {
        std::shared_ptr<const std::string> msg;
        Delivery how;
    };

    void read();
    void enqueue(std::shared_ptr<const std::string> msg, Delivery how);
    void writeNext();
    void finish();
    // Leaves the hub and says "service restart" to the page.
    void closeForShutdown();

    boost::beast::websocket::stream<UpgradeStream> ws_;
    ServerState& state_;
    boost::beast::flat_buffer readBuf_;
    std::deque<Queued> queue_;
    boost::asio::steady_timer stallTimer_;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool joined_ = false;    // in the hub: from before the handshake's answer until finish()
    bool accepted_ = false;  // the handshake is done; queued messages may be written
};

}  // namespace velkar::api
