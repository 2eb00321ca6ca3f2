// The real executable: routes, origin policy, page serving, start-up and
// shutdown, and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/loopback.hpp"
#include "support/velkar_process.hpp"

using namespace velkar::test;
using namespace std::chrono_literals;

namespace {

// True when the server closed the connection within `within`.
bool closedWithin(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    // A result of 0 means the time ran out with nothing to read, so a connection that is merely
    // idle counts as still open for the whole of `within`.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char buf[512];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return true;
}

// googletest builds a new fixture object for each test, so every TEST_F talks to a process of its
// own and may stop or overload it without touching the others.
class Server : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running; the log is attached because the
    // reason for a failed start lies in the other process.
    void SetUp() override { ASSERT_TRUE(proc.waitReady()) << proc.log(); }
    VelkarProcess proc;
    // The origin of the server's own page. It has to be built at run time because the port belongs
    // to this one process.
    std::string own() const { return "http://localhost:" + std::to_string(proc.port()); }
};

}  // namespace

TEST_F(Server, ServesThePageAndItsAcsmVariant) {
    auto root = http(proc.port(), "GET", "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(root->body.find("<html lang=\"en\">"), std::string::npos);

    // All three spellings must answer 200 directly, not through a redirect as /index.html does.
    for (const char* path : {"/acsm", "/acsm/", "/acsm.html"}) {
        auto a = http(proc.port(), "GET", path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 200) << path;
        // The data-page attribute tells the two pages apart: the plain tag looked for in the root
        // page does not occur inside this one.
        EXPECT_NE(a->body.find("<html data-page=\"acsm\" lang=\"en\">"), std::string::npos) << path;
    }
    auto head = http(proc.port(), "HEAD", "/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD has to announce the length GET would send, so it is compared with the body fetched
    // above while its own body stays empty.
    EXPECT_EQ(head->header("content-length"), std::to_string(root->body.size()));
    EXPECT_TRUE(head->body.empty());

    auto idx = http(proc.port(), "GET", "/index.html");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->status, 301);
    EXPECT_EQ(idx->header("location"), "/");
}

TEST_F(Server, UnknownPathsAndWrongMethodsGetTheFileServers404) {
    // Near misses of API paths: a GET on a route that is posted to, a trailing slash, and an
    // escaped slash inside the last segment. Each has to fall through to the plain-text 404, not
    // to an API answer.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/nope.txt"},
                                                                                {"GET", "/api/setup/browse"},
                                                                                {"GET", "/api/list_projects/"},
                                                                                {"POST", "/api/analyse/a%2Fb"}}) {
        auto a = http(proc.port(), method, path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 404) << method << " " << path;
        EXPECT_EQ(a->body, "404 page not found\n") << path;
        EXPECT_EQ(a->header("x-content-type-options"), "nosniff");
    }
}

TEST_F(Server, RedirectsUncleanPaths) {
    // The last pair shows that cleaning touches the path alone: "/./acsm" becomes "/acsm" while
    // "?x=1" is carried over unchanged.
    for (auto [path, loc] : std::vector<std::pair<std::string, std::string>>{
             {"//x", "/x"}, {"/a/../b", "/b"}, {"/./acsm?x=1", "/acsm?x=1"}}) {
        auto a = http(proc.port(), "GET", path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 301) << path;
        EXPECT_EQ(a->header("location"), loc) << path;
    }
}

TEST_F(Server, NoDecodedRequestByteReachesAnAnswerHeader) {
    // Each redirect goes out escaped, and a second request on the same
    // connection gets exactly one answer of its own: nothing was split.
    const std::string host = "Host: localhost:" + std::to_string(proc.port()) + "\r\n";
    // The cases ending in /index.html reach the redirect to the directory, the other two the path
    // cleaning. In the last one "..%2f" decodes to "../", which removes "/x"; the line break stays
    // and "/./" collapses, leaving "/%0D%0A/y". The escapes come back in upper-case hex, which
    // shows they were decoded and encoded again.
    for (auto [target, loc] : std::vector<std::pair<std::string, std::string>>{
             {"/%0d%0aSet-Cookie:%20x=1/index.html", "/%0D%0ASet-Cookie:%20x=1/"},
             {"/%0d%0a%0d%0aHTTP/1.1%20200%20OK/index.html", "/%0D%0A%0D%0AHTTP/1.1%20200%20OK/"},
             {"/a%00b/index.html", "/a%00b/"},
             {"//%0d%0aSet-Cookie:%20x=1", "/%0D%0ASet-Cookie:%20x=1"},
             {"/x/..%2f%0d%0a/./y", "/%0D%0A/y"}}) {
        // Both requests go out in one piece. Only the second carries "Connection: close", so the
        // server has to answer both on this connection before it ends it.
        auto a = rawHttp(proc.port(), "GET " + target + " HTTP/1.1\r\n" + host + "\r\nGET /nope HTTP/1.1\r\n" + host +
                                          "Connection: close\r\n\r\n");
        ASSERT_TRUE(a) << target;
        EXPECT_EQ(a->status, 301) << target;
        EXPECT_EQ(a->header("location"), loc) << target;
        EXPECT_FALSE(a->has("set-cookie")) << target;
        // The body of the first answer is followed by the 404 of the second.
        EXPECT_NE(a->body.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << target;
        // Written out decoded, the second target would place a status line of its own in the
        // stream. The escaped form reads "HTTP/1.1%20200" and so does not match this search.
        EXPECT_EQ(a->body.find("HTTP/1.1 200"), std::string::npos) << target;
    }
}

TEST_F(Server, OriginPolicyOnPreflightAndRequests) {
    // A preflight from the page's own origin is answered with that exact origin, not a wildcard,
    // and with "Vary: Origin" because the answer depends on the header.
    auto pre = http(proc.port(), "OPTIONS", "/api/setup/current", {{"Origin", own()}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->header("access-control-allow-origin"), own());
    EXPECT_EQ(pre->header("vary"), "Origin");
    EXPECT_EQ(pre->header("access-control-allow-headers"), "Content-Type, Accept, X-Requested-With, X-Assetto-Root");

    // Without an Origin header the preflight still succeeds, but there is no origin to echo, so
    // the allow header must be absent.
    auto bare = http(proc.port(), "OPTIONS", "/api/setup/current");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 204);
    EXPECT_FALSE(bare->has("access-control-allow-origin"));

    // The policy covers ordinary page requests too, not just the API: a foreign Origin gets 403
    // and none of the page.
    auto foreign = http(proc.port(), "GET", "/", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_TRUE(foreign->body.empty());
}

// Host, Origin and the route's body limit are settled on the header alone:
// a refused request is answered at once, without waiting for the body it
// announces, and every answer says who may frame it.
TEST_F(Server, RefusesBeforeReadingTheBody) {
    const std::string host = "Host: localhost:" + std::to_string(proc.port()) + "\r\n";
    const std::string frame = "frame-ancestors 'self' ";
    struct Case {
        std::string head;  // request line and headers, without the blank line
        std::string body;  // sent after the header; usually far less than announced
        int status;
    } cases[] = {
        {"POST /api/language HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 267386880", "",
         403},
        {"POST /api/setup/validate HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 267386880", "", 403},
        {"POST /api/setup/validate HTTP/1.1\r\n" + host + "Origin: " + own() + "\r\nContent-Length: 1048576", "", 413},
        {"POST /api/autosync HTTP/1.1\r\n" + host + "Content-Length: 9437184", std::string(100, ' '), 413},
        // A chunked body is held to the limit as it arrives.
        {"POST /api/language HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked",
         "4000\r\n" + std::string(0x4000, ' ') + "\r\n", 413},
        // The download route takes what a long download list needs (then
        // finds no installation root).
        {"POST /api/download/s HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 1048576",
         std::string(1048576, ' '), 400},
    };
    for (const auto& c : cases) {
        // The time limit only guards the test: a server that waits for the
        // whole body would answer after the request time-out.
        auto a = rawHttp(proc.port(), c.head + "\r\n\r\n" + c.body, 5s);
        ASSERT_TRUE(a) << c.head;
        EXPECT_EQ(a->status, c.status) << c.head;
        EXPECT_TRUE(a->header("content-security-policy").starts_with(frame)) << c.head;
        EXPECT_EQ(a->header("x-content-type-options"), "nosniff") << c.head;
    }
    // Pages still come, and say who may frame them.
    for (const char* path : {"/", "/acsm"}) {
        auto page = http(proc.port(), "GET", path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_TRUE(page->header("content-security-policy").starts_with(frame)) << path;
    }
}

// Name and port must both match: "localhost:1" has a good name with the wrong port, and an empty
// Host is refused as well. The second loop holds the accepted forms, among them upper case, since
// host names compare without regard to case.
TEST_F(Server, RefusesForeignHostNames) {
    // A page elsewhere that re-points its own name at 127.0.0.1 must not read answers.
    for (const std::string& host :
         {"evil.example:" + std::to_string(proc.port()), std::string("localhost:1"), std::string("")}) {
        auto a = rawHttp(proc.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->status, 403) << host;
    }
    for (const std::string& host : {"127.0.0.1:" + std::to_string(proc.port()), "[::1]:" + std::to_string(proc.port()),
                                    "LOCALHOST:" + std::to_string(proc.port())}) {
        auto a = rawHttp(proc.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->status, 200) << host;
    }
}

TEST_F(Server, FirstRunWritesConfigAndSigtermEndsCleanly) {
    // The file is compared byte for byte, so key order, indentation and the missing final newline
    // are all fixed here. A new setting or a changed default needs this text changed too.
    EXPECT_EQ(readFile(proc.configDir() + "/config.json"),
              "{\n  \"assetto_corsa_main_dir\": \"\",\n  \"autostart\": false,\n  \"minimize_to_tray\": false,\n"
              "  \"auto_sync_enabled\": false,\n  \"auto_sync_series\": null,\n  \"configured\": true,\n"
              "  \"language\": \"\",\n  \"auto_sync_wait_for_game\": true,\n  \"auto_sync_limit_mibps\": 0,\n"
              "  \"limit_page_downloads\": false,\n  \"quiet_hours_enabled\": false,\n  \"quiet_hours_start\": \"\",\n"
              "  \"quiet_hours_end\": \"\"\n}");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proc.stop(SIGTERM, 6s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    // Read only after the stop, since the shutdown message is not written before then.
    auto log = proc.log();
    EXPECT_NE(log.find("HTTP-Server startet auf http://localhost:" + std::to_string(proc.port()) + " …"),
              std::string::npos);
    EXPECT_NE(log.find("HTTP-Server sauber beendet."), std::string::npos) << log;
}

TEST_F(Server, SurvivesHostileInput) {
    // Garbage request line.
    auto garbage = rawHttp(proc.port(), "\x01\x02 garbage garbage\r\n\r\n");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400);

    // 100 KiB of headers.
    std::string big = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(proc.port()) + "\r\n";
    // The size ends the loop, not the counter: at roughly 215 bytes a line this makes about 475
    // headers. The counter gives each header its own name.
    for (int i = 0; big.size() < 100 * 1024; ++i)
        big += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'a') + "\r\n";
    auto huge = rawHttp(proc.port(), big + "\r\n");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 431);

    // 500 idle connections at once, then a normal request still works.
    std::vector<int> idle;
    // These connections send nothing and stay open until the normal request below has been
    // answered.
    for (int i = 0; i < 500; ++i) {
        int fd = connectLoopback(proc.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto ok = http(proc.port(), "GET", "/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    for (int fd : idle) ::close(fd);

    // Asked again after all 500 connections were dropped at once, so that their closing is covered
    // as well as their presence.
    auto after = http(proc.port(), "GET", "/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(Server, ClosesAHalfSentHeaderAfterTheHeaderTimeout) {
    int fd = connectLoopback(proc.port());
    ASSERT_GE(fd, 0);
    // Stops in the middle of the Host value, so the blank line that ends a header never arrives.
    std::string half = "GET / HTTP/1.1\r\nHost: local";
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    // The two waits add up: the connection must stay quiet for 8 s and then end within 5 s more,
    // which places the time-out between 8 and 13 s after sending. The 14 s bound below leaves one
    // second to spare.
    EXPECT_FALSE(closedWithin(fd, 8s)) << "closed too early";
    EXPECT_TRUE(closedWithin(fd, 5s)) << "still open after the header time-out";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 14s);
    ::close(fd);
    auto ok = http(proc.port(), "GET", "/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST(ServerStart, PortTakenOrNotANumberEndsWithStatusOne) {
    int taken = freePort();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Needed besides bind: on Linux two sockets that both set SO_REUSEADDR can bind the same
    // address as long as neither listens.
    ASSERT_EQ(::listen(fd, 1), 0);

    // A busy port and a port that is no number take the same way out: the process ends by itself
    // with status 1 and logs the same listen error.
    for (const std::string& port : {std::to_string(taken), std::string("http")}) {
        VelkarProcess p({.env = {{"VELKAR_PORT", port}}});
        EXPECT_EQ(p.wait(5s), 1) << port;
        EXPECT_NE(p.log().find("HTTP-Server Fehler: listen tcp"), std::string::npos) << p.log();
    }
    ::close(fd);
}

TEST(ServerStart, PortFromEnvironmentInOrder) {
    // VELKAR_PORT empty: PORT is used.
    int port = freePort();
    VelkarProcess p({.env = {{"VELKAR_PORT", ""}, {"PORT", std::to_string(port)}}});
    std::optional<HttpAnswer> a;
    // Up to 200 tries 20 ms apart, at least 4 s in all; the loop ends with the first answer.
    for (int i = 0; i < 200 && !a; ++i) {
        std::this_thread::sleep_for(20ms);
        a = http(port, "GET", "/");
    }
    ASSERT_TRUE(a) << p.log();
    EXPECT_EQ(a->status, 200);
}

TEST(ServerStart, ConfigBesideTheExecutableIsUsedInPlace) {
    // Declared before the process, so it is destroyed after it and the directory outlives the
    // running executable.
    TempDir portable;
    std::string exe = portable / "velkar";
    // A copy is run so that the directory of the executable is one the test can put a config.json
    // into.
    std::filesystem::copy_file(velkarBinary(), exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    // The odd key case and the text value for autostart are deliberate markers: writing the
    // settings out afresh would hardly reproduce this exact text, so the comparison below reveals
    // a rewrite.
    writeFile(portable / "config.json", R"({"configured": true, "Language": "de", "autostart": "yes"})");
    VelkarProcess p({.env = {{"VELKAR_CONFIG_DIR", ""}}, .program = exe});
    ASSERT_TRUE(p.waitReady()) << p.log();
    EXPECT_EQ(p.stop(SIGINT, 6s), 0);
    // Configured already: the first-run step left the file alone.
    EXPECT_EQ(readFile(portable / "config.json"), R"({"configured": true, "Language": "de", "autostart": "yes"})");
    // The per-user location must stay empty, or the settings would exist in two places.
    EXPECT_FALSE(std::filesystem::exists(p.home() + "/.config/velkar/config.json"));
}

// Where config.json is, is decided at every use: a portable file removed
// while Velkar runs is no longer answered for, and one put back is used again.
TEST(ServerStart, ThePortableConfigIsLookedForAtEveryUse) {
    TempDir portable;
    std::string exe = portable / "velkar";
    std::filesystem::copy_file(velkarBinary(), exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const std::string beside = portable / "config.json";
    writeFile(beside, R"({"configured": true, "language": "de"})");
    VelkarProcess p({.env = {{"VELKAR_CONFIG_DIR", ""}}, .program = exe});
    ASSERT_TRUE(p.waitReady()) << p.log();
    const std::string own = "http://localhost:" + std::to_string(p.port());
    auto ask = [&](const std::string& path) {
        auto a = http(p.port(), "GET", path, {{"Origin", own}});
        return a ? a->body : std::string();
    };
    EXPECT_NE(ask("/api/language").find("\"de\""), std::string::npos);
    EXPECT_NE(ask("/api/setup/current").find(beside), std::string::npos);

    std::filesystem::remove(beside);
    const std::string home = p.home() + "/.config/velkar/config.json";
    EXPECT_NE(ask("/api/language").find("\"en\""), std::string::npos);
    EXPECT_NE(ask("/api/setup/current").find(home), std::string::npos);
    auto set = http(p.port(), "POST", "/api/language", {{"Origin", own}}, R"({"language": "fr"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200);
    EXPECT_NE(readFile(home).find("\"fr\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(beside));

    writeFile(beside, R"({"configured": true, "language": "nl"})");
    EXPECT_NE(ask("/api/language").find("\"nl\""), std::string::npos);
    EXPECT_EQ(p.stop(SIGINT, 6s), 0);
}

// Each route reads what it can carry: a choice of thousands of series, a
// path as long as Windows allows.
TEST_F(Server, BodyLimitsFitWhatTheRoutesCarry) {
    std::string series;
    for (int i = 0; i < 3000; ++i) series += (i ? ",\"" : "\"") + std::string("Series number ") + std::to_string(i) + "\"";
    auto saved = http(proc.port(), "POST", "/api/autosync", {{"Origin", own()}},
                      "{\"enabled\": false, \"series\": [" + series + "]}");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body.substr(0, 200);
    auto got = http(proc.port(), "GET", "/api/autosync", {{"Origin", own()}});
    ASSERT_TRUE(got);
    EXPECT_NE(got->body.find("\"Series number 2999\""), std::string::npos) << got->body.substr(0, 200);

    const std::string longPath = "/" + std::string(30000, 'p') + "/AssettoCorsa.exe";
    auto checked = http(proc.port(), "POST", "/api/setup/validate", {{"Origin", own()}},
                        "{\"exe_path\": \"" + longPath + "\"}");
    ASSERT_TRUE(checked);
    // Read and looked at: no such file (rather than 413 unread).
    EXPECT_EQ(checked->status, 400) << checked->body.substr(0, 200);
    EXPECT_NE(checked->body.find("Datei nicht gefunden"), std::string::npos) << checked->body.substr(0, 200);
}

// The loopback port is open to every account of the machine: a request from
// a process of another user (uid 65534; only root can start one) is not
// served at all, while this user's own requests are. The refusal says so
// once in the log. The request also carries the page's own Origin: no header
// can stand in for the user.
TEST_F(Server, ServesOnlyTheUserItRunsAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process of another user";
    const std::string req = "GET /api/setup/current HTTP/1.1\r\nHost: localhost:" + std::to_string(proc.port()) +
                            "\r\nOrigin: " + own() + "\r\nConnection: close\r\n\r\n";
    auto bytesAnswered = [&](bool otherUser) {
        auto r = answeredToUser(proc.port(), otherUser ? 65534 : 0, req);
        return r ? int(*r) : -1;
    };
    EXPECT_EQ(bytesAnswered(false), 1);
    EXPECT_EQ(bytesAnswered(true), 0);
    EXPECT_EQ(bytesAnswered(true), 0);
    EXPECT_EQ(bytesAnswered(false), 1);
    const std::string log = proc.log();
    const std::string line = "Verbindung eines anderen Benutzers dieses Rechners abgewiesen";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}
