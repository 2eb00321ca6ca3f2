// Accepts connections on the listening socket and starts an HTTP session on
// its own strand for each one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "util/error.hpp"

namespace velkar::api {

class ServerState;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(ServerState& state);

    // Opens, binds and listens; the socket is close-on-exec from the start.
    util::Status open(const boost::asio::ip::tcp::endpoint& where);
    void run();
    // Closes the listening socket (on its strand); pending accepts end.
    void stop();

private:
    void waitForConnection();
    void acceptPending();
    void acceptNext();
    void startSession(boost::asio::ip::tcp::socket socket);

    ServerState& state_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    boost::asio::steady_timer backoff_;
    bool refusedOnce_ = false;  // on the acceptor's strand
};

}  // namespace velkar::api
