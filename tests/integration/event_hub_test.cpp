// The event hub behind /ws, with an in-process server and real WebSocket
// clients: fan-out in order, a stalled client closed without holding others,
// origin check before the upgrade, oversized client frames refused.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <thread>

#include "api/detail/hub_probe.hpp"
#include "api/event_hub.hpp"
#include "api/http_server.hpp"
#include "api/progress_events.hpp"
#include "api/routes.hpp"
#include "shell/config_store.hpp"
#include "support/sandbox.hpp"
#include "support/velkar_process.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace velkar;
using namespace std::chrono_literals;

namespace {

class HubServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::map<std::string, std::string_view, std::less<>> files;
        files.emplace("index.html", "<html lang=\"en\"></html>");
        web = util::FileTree(std::move(files));
        port = std::to_string(test::freePort());
        api::registerRoutes(router, {.web = web, .engine = engine, .hub = hub, .config = config}, port);
        api::ServerOptions opt;
        opt.port = port;
        server = std::make_unique<api::HttpServer>(router, hub, opt);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override { (void)server->shutdown(2s); }

    std::unique_ptr<websocket::stream<tcp::socket>> connect(const std::string& origin = "") {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
        tcp::resolver r(ioc);
        net::connect(ws->next_layer(), r.resolve("127.0.0.1", port));
        ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
        ws->handshake("localhost:" + port, "/ws");
        return ws;
    }

    util::FileTree web;
    test::TempDir dir;
    shell::ConfigStore config{dir / "config.json"};  // never written here
    std::string port;
    api::Router router;
    api::EventHub hub;
    sync::Engine engine{{"http://127.0.0.1:9", "velkar"}};  // nothing listens there
    std::unique_ptr<api::HttpServer> server;
    net::io_context ioc;
};

std::string readText(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
}

}  // namespace

// A page that reads nothing for a while: offered snapshots of one stream
// take each other's place in its queue, never another stream's, and a
// reliable message after them still comes last.
TEST_F(HubServer, OfferedMessagesMergePerStreamForALaggingClient) {
    auto ws = connect();
    ASSERT_TRUE(api::HubProbe::waitForClients(hub, 1, std::chrono::milliseconds(5000)));
    const std::string pad(16 * 1024, 'x');  // fills the socket buffers quickly
    const std::uint64_t streams[] = {api::EventHub::newStream(), api::EventHub::newStream()};
    const int n = 1500;
    for (int i = 0; i < n; ++i)
        for (int s = 0; s < 2; ++s) hub.offer(std::to_string(s) + " " + std::to_string(i) + " " + pad, streams[s]);
    hub.send("end");

    int received = 0;
    int last[2] = {-1, -1};
    for (;;) {
        const std::string msg = readText(*ws);
        if (msg == "end") break;
        ++received;
        int s = -1, i = -1;
        ASSERT_EQ(std::sscanf(msg.c_str(), "%d %d", &s, &i), 2);
        ASSERT_TRUE(s == 0 || s == 1);
        EXPECT_GT(i, last[s]) << "stream " << s;  // in order, never repeated
        last[s] = i;
    }
    EXPECT_EQ(last[0], n - 1);  // the newest of each stream always arrives
    EXPECT_EQ(last[1], n - 1);
    EXPECT_LT(received, 2 * n);  // and some older ones gave way
}

TEST_F(HubServer, EveryClientGetsEveryMessageInOrder) {
    auto a = connect();
    auto b = connect("http://localhost:" + port);
    ASSERT_TRUE(api::HubProbe::waitForClients(hub, 2, std::chrono::milliseconds(5000)));
    const int n = 500;
    std::thread producer([&] {
        for (int i = 0; i < n; ++i) hub.send("{\"i\":" + std::to_string(i) + "}");
    });
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(readText(*a), "{\"i\":" + std::to_string(i) + "}");
        EXPECT_EQ(readText(*b), "{\"i\":" + std::to_string(i) + "}");
    }
    producer.join();
}

TEST_F(HubServer, AStalledClientIsClosedAndDoesNotHoldTheOthers) {
    auto stalled = connect();  // never reads
    auto reader = connect();
    ASSERT_TRUE(api::HubProbe::waitForClients(hub, 2, std::chrono::milliseconds(5000)));
    const std::string payload(16 * 1024, 'x');
    const int n = 5000;  // ~80 MiB: far beyond what socket buffers absorb
    std::atomic<int> received{0};
    std::atomic<bool> readerDone{false};
    std::thread consumer([&] {
        try {
            for (int i = 0; i < n; ++i) {
                readText(*reader);
                ++received;
            }
        } catch (...) {
        }
        readerDone = true;
    });
    // Sending never waits on a client: a send that did would hang here on the
    // stalled one. The loop itself stays a bounded distance ahead of the
    // reader, which a loaded machine may starve, so that only the client that
    // never reads falls far enough behind to be closed.
    for (int i = 0; i < n; ++i) {
        while (i - received.load() > 1024 && !readerDone) std::this_thread::sleep_for(1ms);
        hub.send("\"" + payload + "\"");
    }
    consumer.join();
    EXPECT_EQ(received.load(), n);
    // The stalled one was dropped from the hub.
    for (int i = 0; i < 200 && api::HubProbe::clientCount(hub) > 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(api::HubProbe::clientCount(hub), 1u);
}

TEST_F(HubServer, ForeignOriginIsRefusedBeforeTheUpgrade) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    tcp::resolver r(ioc);
    net::connect(ws->next_layer(), r.resolve("127.0.0.1", port));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://evil.example"); }));
    websocket::response_type res;
    beast::error_code ec;
    ws->handshake(res, "localhost:" + port, "/ws", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(api::HubProbe::clientCount(hub), 0u);
}

TEST_F(HubServer, PlainGetOnWsIsABadRequest) {
    auto a = test::http(std::stoi(port), "GET", "/ws");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_TRUE(a->body.ends_with("upgrade failed\n")) << a->body;
}

TEST_F(HubServer, OversizedClientFrameClosesOnlyThatClient) {
    auto big = connect();
    auto other = connect();
    ASSERT_TRUE(api::HubProbe::waitForClients(hub, 2, std::chrono::milliseconds(5000)));
    beast::error_code ec;
    big->write(net::buffer(std::string(10 * 1024 * 1024, 'z')), ec);
    beast::flat_buffer b;
    big->read(b, ec);
    EXPECT_TRUE(ec);  // closed by the server
    for (int i = 0; i < 100 && api::HubProbe::clientCount(hub) > 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(api::HubProbe::clientCount(hub), 1u);
    hub.send("{\"still\":true}");
    EXPECT_EQ(readText(*other), "{\"still\":true}");
}

TEST(Hub, AnalysisProgressAndProgressRecordShapes) {
    api::Progress p{3, 10, 1.5, 2000000000, "cars/<x>.kn5"};
    EXPECT_EQ(api::encodeProgress(p),
              R"({"Done":3,"Total":10,"SpeedMBps":1.5,"ETA":2000000000,"File":"cars/\u003cx\u003e.kn5","Fetched":0})");
}

TEST_F(HubServer, UpgradeAnswerCarriesNoServerHeaderAndShutdownSaysServiceRestart) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    tcp::resolver r(ioc);
    net::connect(ws->next_layer(), r.resolve("127.0.0.1", port));
    websocket::response_type res;
    ws->handshake(res, "localhost:" + port, "/ws");
    EXPECT_EQ(res.result_int(), 101u);
    EXPECT_EQ(res.find(beast::http::field::server), res.end());
    ASSERT_TRUE(api::HubProbe::waitForClients(hub, 1, std::chrono::milliseconds(5000)));

    std::thread stop([&] { EXPECT_TRUE(server->shutdown(5s)); });
    beast::flat_buffer b;
    beast::error_code ec;
    ws->read(b, ec);
    stop.join();
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::service_restart);
    EXPECT_EQ(api::HubProbe::clientCount(hub), 0u);
}

// The answer writer is the last wall against response splitting: a header
// that a handler filled with request bytes never goes out as it is.
TEST(ServerWriter, RefusesControlBytesInHeaderFields) {
    struct Case {
        std::string name, value;
    };
    const Case cases[] = {
        {"X-Value", "a\r\nSet-Cookie: x=1"},
        {"X-Value", "a\nb"},
        {"X-Value", std::string("a\0b", 3)},
        {"X-Value", "a\rb"},
        {"Bad Name", "v"},
        {"X-Ok\r\nSet-Cookie", "v"},
    };
    for (const auto& c : cases) {
        api::Router router;
        router.handle("GET", "/h", [&c](api::Request&, api::Response& res) {
            res.setHeader(c.name, c.value);
            res.body = "handler body";
        });
        api::EventHub hub;
        api::ServerOptions opt;
        opt.port = std::to_string(test::freePort());
        api::HttpServer server(router, hub, opt);
        ASSERT_TRUE(server.start());
        const std::string req =
            "GET /h HTTP/1.1\r\nHost: localhost\r\n\r\nGET /h HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        auto a = test::rawHttp(std::stoi(opt.port), req);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 500) << c.name;
        EXPECT_FALSE(a->has("set-cookie")) << c.name;
        EXPECT_EQ(a->body.find("handler body"), std::string::npos) << c.name;
        (void)server.shutdown(1s);
    }
    // A clean value passes unchanged.
    api::Router router;
    router.handle("GET", "/h", [](api::Request&, api::Response& res) { res.setHeader("X-Value", "a\tb c"); });
    api::EventHub hub;
    api::ServerOptions opt;
    opt.port = std::to_string(test::freePort());
    api::HttpServer server(router, hub, opt);
    ASSERT_TRUE(server.start());
    auto ok = test::http(std::stoi(opt.port), "GET", "/h");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->header("x-value"), "a\tb c");
    (void)server.shutdown(1s);
}
