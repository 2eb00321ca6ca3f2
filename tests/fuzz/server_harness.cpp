#include "server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "api/event_hub.hpp"
#include "api/http_server.hpp"
#include "api/router.hpp"
#include "api/routes.hpp"
#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "shell/config_store.hpp"
#include "sync/engine.hpp"
#include "util/file_tree.hpp"

namespace velkar::fuzz {
namespace {

// Far above any answer's time: a fuzzer at low priority on a busy machine
// can be kept off the processor for many seconds without any fault.
constexpr int kAnswerTimeoutMs = 90'000;

int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

int connectTo(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each exchange ends with our FIN first, so its local port sits in
    // TIME_WAIT for a minute; at a thousand exchanges a second the kernel now
    // and then finds no port to reuse. That is the machine's state, not the
    // server's fault: wait for ports to come free rather than report it. So
    // is libFuzzer's -timeout alarm, which can interrupt a connect: the
    // attempt is dropped and made again.
    for (int attempt = 0;; ++attempt) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(s >= 0, std::string("open a socket: ") + std::strerror(errno));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        const int err = errno;
        ::close(s);
        FUZZ_CHECK((err == EADDRNOTAVAIL || err == EINTR) && attempt < 600,
                   std::string("connect to the server: ") + std::strerror(err));
        if (err == EADDRNOTAVAIL) ::poll(nullptr, 0, 100);
    }
}

void sendAll(int s, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server closed early: what it answered still counts
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the peer closes, or (with stopAt) until that text has arrived.
std::string readAnswer(int s, std::string_view stopAt = {}) {
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        if (!stopAt.empty() && out.find(stopAt) != std::string::npos) return out;
        pollfd p{s, POLLIN, 0};
        // libFuzzer's -timeout alarm interrupts the wait now and then: wait
        // on for the rest of the time instead of taking that for a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
        int r = 0;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (r >= 0 || errno != EINTR) break;
        }
        FUZZ_CHECK(r > 0, "the server neither answered nor closed: " + out.substr(0, 200));
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

struct Running {
    Server info;
    std::unique_ptr<util::FileTree> web;
    std::unique_ptr<sync::Engine> engine;
    std::unique_ptr<api::EventHub> hub;
    std::unique_ptr<shell::ConfigStore> config;
    std::unique_ptr<api::Router> router;
    std::unique_ptr<api::HttpServer> http;
};

Running* start() {
    const std::string& dir = scratchDir();
    // Nothing the routes do may reach the user's desktop or files.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ALLOW_ORIGINS"}) ::unsetenv(v);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/ac");
    std::filesystem::create_directories(dir + "/config");
    writeScratch(dir + "/ac/AssettoCorsa.exe", "MZ");
    writeScratch(dir + "/config/config.json",
                 "{\"assetto_corsa_main_dir\":\"" + dir + "/ac\",\"configured\":true,\"language\":\"en\"}");

    auto* r = new Running;  // lives as long as the process: handlers may still run at exit
    const int port = freePort();
    r->info.port = std::to_string(port);
    r->info.origin = "http://127.0.0.1:" + r->info.port;
    r->info.host = "127.0.0.1:" + r->info.port;
    static const std::map<std::string, std::string_view, std::less<>> files = {
        {"index.html", "<!doctype html><html><body>{{PAGE}}</body></html>"},
        {"app.js", "console.log(1)"},
        {"favicon.ico", "\0\0\1\0"},
        {"flags/en.svg", "<svg/>"},
    };
    r->web = std::make_unique<util::FileTree>(files);
    r->engine = std::make_unique<sync::Engine>(
        sync::EngineSettings{.baseURL = "http://127.0.0.1:" + std::to_string(freePort()), .programName = "velkar"});
    r->hub = std::make_unique<api::EventHub>();
    r->config = std::make_unique<shell::ConfigStore>(dir + "/config/config.json");
    r->router = std::make_unique<api::Router>();
    api::registerRoutes(
        *r->router,
        {.web = *r->web,
         .engine = *r->engine,
         .hub = *r->hub,
         .config = *r->config,
         // The autostart entry goes into the scratch folder, never the user's.
         .autostartPlace = {.configHome = dir + "/xdg", .home = dir, .appData = dir + "/appdata"},
         .dialogStartDir = dir},
        r->info.port);
    api::ServerOptions opt;
    opt.port = r->info.port;
    opt.threads = 2;
    r->http = std::make_unique<api::HttpServer>(*r->router, *r->hub, opt);
    auto st = r->http->start();
    FUZZ_CHECK(st.has_value(), "the server did not start");
    return r;
}

}  // namespace

const Server& server() {
    static Running* r = start();
    return r->info;
}

std::string exchange(std::string_view bytes, std::string_view handshake) {
    const int port = std::stoi(server().port);
    int s = connectTo(port);
    if (!handshake.empty()) {
        sendAll(s, handshake);
        std::string head = readAnswer(s, "\r\n\r\n");
        FUZZ_CHECK(head.starts_with("HTTP/1.1 101"), "the WebSocket handshake was refused: " + head);
    }
    sendAll(s, bytes);
    ::shutdown(s, SHUT_WR);
    std::string out = readAnswer(s);
    ::close(s);
    return out;
}

}  // namespace velkar::fuzz
