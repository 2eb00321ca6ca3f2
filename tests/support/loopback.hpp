// Talking to servers on 127.0.0.1 from a test: free ports, raw sockets and
// one-shot HTTP requests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkar::test {

// A close-on-exec TCP socket bound to 127.0.0.1 on a port the system picks
// (stored in port).
int bindLoopback(int& port);
int freePort();
// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// True once something accepts connections on port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends `raw` as is and reads until the server closes (or timeout).
std::optional<HttpAnswer> rawHttp(int port, const std::string& raw,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One request with Connection: close, waiting up to 60 s for the answer.
// Host defaults to localhost:<port>.
std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& body = {}, bool setHost = true);

// Sends `raw` to 127.0.0.1:port from a child process running as uid (and
// gid) and reads until the server closes: whether any byte came back. Only
// root can take another uid; nullopt when the child could not.
std::optional<bool> answeredToUser(int port, unsigned uid, const std::string& raw);

}  // namespace velkar::test
