// One HTTP connection of the loopback server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "api/router.hpp"
#include "util/context.hpp"

namespace velkar::api {

class ServerState;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, ServerState& state);
    ~HttpSession();

    void run();
    // From shutdown, on any thread: an idle connection closes now, a busy one
    // after its answer.
    void onShutdown();

private:
    using Clock = std::chrono::steady_clock;

    // A request whose header has passed every check, waiting for its body.
    struct Pending {
        Request req;
        Response res;
        Router::Match match;
        bool head = false;
    };

    void readRequest(bool first);
    void readHeader();
    void onHeader(boost::beast::error_code ec);
    void onReadError(boost::beast::error_code ec);
    void onBody();
    void dispatch(Pending p);
    void answerEarly(Response res, bool head);
    void refuseBody(Pending p);
    void runOnWorker(const Handler* handler, Request req, Response res, bool head);
    void watchDisconnect();
    void stopWatching();
    void finish(Response res, bool head);
    void replyAndClose(unsigned status, std::string text);
    void write(Response res, bool head);
    void afterWrite(boost::beast::error_code ec, bool keepAlive);
    void upgrade();
    void drainAndClose();
    void drain(std::size_t drained);
    void close();

    boost::beast::tcp_stream stream_;
    ServerState& state_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<Pending> pending_;
    Clock::time_point requestStart_;
    bool idle_ = true;  // waiting for or reading a request: shutdown may close
    bool closeAfterReply_ = false;
    bool keepAlive_ = true;
    bool unreadBody_ = false;  // answered before the body was read
    bool watching_ = false;
    util::Context ctx_ = util::Context::background();
};

}  // namespace velkar::api
