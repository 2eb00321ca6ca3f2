// What a page does on /ws: connects to the server on 127.0.0.1 and reads its
// messages, one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velkar::test {

struct PageSocketOptions {
    // A read that gets no message for this long fails (and leaves the socket
    // unusable); zero waits for ever.
    std::chrono::seconds readTimeout{0};
    // The socket's receive buffer, when a test wants messages to pile up on
    // the server's side; zero keeps the system's default.
    int receiveBuffer = 0;
};

class PageSocket {
public:
    // Returns once the handshake is done; from then on the page gets every
    // message the server sends.
    explicit PageSocket(int port, PageSocketOptions options = {});
    ~PageSocket();
    PageSocket(const PageSocket&) = delete;
    PageSocket& operator=(const PageSocket&) = delete;

    // The next text message; nullopt once the connection failed, closed or timed out.
    std::optional<std::string> read();
    // Ends the connection under a read that another thread has running.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkar::test
