#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace velkar::test {
using Clock = std::chrono::steady_clock;

// Port 0 in the zeroed address makes the system choose, and getsockname reads the choice back. The
// socket doesn't listen yet; the caller does that and closes it.
int bindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The port is free only until somebody else binds it, so a caller must be ready to lose it, as
// NginxServer is.
int freePort() {
    int port = 0;
    ::close(bindLoopback(port));
    return port;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A probe is a real connection closed at once, so the server accepts one that carries no request.
// With a timeout of zero no probe is made.
bool waitForPort(int port, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (int fd = connectLoopback(port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

std::optional<HttpAnswer> parseAnswer(const std::string& data) {
    auto end = data.find("\r\n\r\n");
    // Without the blank line the head is incomplete and there is no answer; a body cut short still
    // counts as one.
    if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    HttpAnswer a;
    std::istringstream head(data.substr(0, end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the status starts at index 9, after eight characters and a space.
    a.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The first of several headers with the same name wins.
        if (!a.headers.count(name)) a.headers[name] = value;
    }
    a.body = data.substr(end + 4);
    return a;
}

}  // namespace

std::optional<HttpAnswer> rawHttp(int port, const std::string& raw, std::chrono::milliseconds timeout) {
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string data;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // A negative timeout would make poll wait for ever, and the deadline can pass between the
        // loop's check and the subtraction, hence the floor of 1 ms.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseAnswer(data);
}

std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                               bool setHost) {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (setHost) raw += "Host: localhost:" + std::to_string(port) + "\r\n";
    for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The server's close marks the end of the answer; without this header rawHttp() could sit out
    // its whole timeout.
    raw += "Connection: close\r\n\r\n" + body;
    // Generous: a 5000-entry analysis under the sanitizers on a busy machine
    // takes well over 10 s; the limit only guards against a hang.
    return rawHttp(port, raw, std::chrono::seconds(60));
}

std::optional<bool> answeredToUser(int port, unsigned uid, const std::string& raw) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only system calls after the fork: the test process has threads.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first, then the group id, then the user id: once root is given up, the other
        // two can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        if (::write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) ::_exit(5);
        char buf[4096];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += n;
        ::_exit(total > 0 ? 1 : 0);
    }
    if (pid < 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 0 for no bytes, 1 for some and 3 to 5 for a failed step, which tells
    // nothing about the server.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
    return WEXITSTATUS(status) == 1;
}

}  // namespace velkar::test
