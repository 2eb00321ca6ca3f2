// Two communities followed by one Velkar: each server publishes a series of
// the same name, signed with a key of its own; `velkar join` follows both,
// `velkar sync` reaches either by address or community name, the series of
// both land in one installation, and auto-sync keeps both up to date.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <filesystem>

#include "support/page_socket.hpp"
#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace json = boost::json;
using namespace velkar;
using namespace velkar::test;

namespace {

// One community: its source, its published tree served by nginx, its key.
struct Community {
    TempDir src, out, keys;
    std::unique_ptr<NginxServer> nginx;
    std::string url() const { return nginx->baseURL(); }
    std::string publicKey() const { return std::string(util::trimSpace(readFile(keys / "k.pub"))); }
};

class Communities : public ::testing::Test {
protected:
    void SetUp() override {
        // The same series name on both; one path both ship with other content.
        setUp(alpha_, "Alpha Racing", {{"GT3/cars/alpha_car/data.acd", "alpha car"},
                                       {"GT3/content/shared.ini", "alpha"}});
        setUp(beta_, "Beta Club", {{"GT3/cars/beta_car/data.acd", "beta car"}, {"GT3/content/shared.ini", "beta"}});
    }
    void setUp(Community& c, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [rel, content] : files) writeFile(c.src / rel, content);
        ASSERT_EQ(publisher({"keygen", c.keys / "k"}).status, 0);
        writeFile(c.keys / "profile.json", R"({"name": ")" + name + R"("})");
        Ran r = publisher({"-q", "--sign", c.keys / "k", "--community", c.keys / "profile.json", c.src.path(),
                           c.out.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        c.nginx = std::make_unique<NginxServer>(c.out.path(), shippedSite(c.out.path()));
        ASSERT_TRUE(c.nginx->ok());
    }
    Ran publisher(std::vector<std::string> args) {
        return runToEnd(nullptr, Launch{.args = std::move(args), .program = publisherBinary()});
    }
    // Velkar in the test's sandbox, on the servers config.json names.
    Ran velkar(std::vector<std::string> args) {
        return runToEnd(&sandbox_, Launch{.env = noOverride_, .args = std::move(args)});
    }
    std::string config() const { return readFile(sandbox_.configDir() / "config.json"); }

    const Environment noOverride_ = {{"VELKAR_SYNC_URL", std::nullopt}};
    Community alpha_, beta_;
    TempDir root_, autoRoot_;
    Sandbox sandbox_;
};

}  // namespace

TEST_F(Communities, TwoServersWithOneSeriesNameEachSyncIntoOneInstallation) {
    ASSERT_EQ(velkar({"join", alpha_.url(), "--key", alpha_.publicKey()}).status, 0);
    Ran second = velkar({"join", beta_.url(), "--key", beta_.publicKey()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("Velkar now follows " + beta_.url() + " too"), std::string::npos) << second.out;
    // The first server stays where it was; the second is added with its own key.
    const std::string cfg = config();
    EXPECT_NE(cfg.find("\"sync_server_url\": \"" + alpha_.url() + "\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"sync_server_key\": \"" + alpha_.publicKey() + "\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"key\": \"" + beta_.publicKey() + "\""), std::string::npos) << cfg;

    Ran servers = velkar({"servers", "--json"});
    ASSERT_EQ(servers.status, 0) << servers.err;
    EXPECT_EQ(servers.out, R"([{"main":true,"name":"Alpha Racing","server":")" + alpha_.url() +
                               R"("},{"main":false,"name":"Beta Club","server":")" + beta_.url() + "\"}]\n");

    // The main server by default, the other by its community's name.
    Ran a = velkar({"sync", "GT3", "--root", root_.path()});
    ASSERT_EQ(a.status, 0) << a.err;
    Ran b = velkar({"sync", "GT3", "--root", root_.path(), "--server", "beta club"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(readFile(root_ / "cars/alpha_car/data.acd"), "alpha car");
    EXPECT_EQ(readFile(root_ / "cars/beta_car/data.acd"), "beta car");
    // Two series of one name from two servers followed are two series: the
    // path both ship is a conflict, and the content installed first stays.
    const std::string alphaHost = alpha_.url().substr(std::string("http://").size());
    EXPECT_NE((b.out + b.err).find("conflict: content/shared.ini is also in series GT3 (" + alphaHost +
                                   ") with other content; that series' file stays"),
              std::string::npos)
        << b.out << b.err;
    EXPECT_EQ(readFile(root_ / "content/shared.ini"), "alpha");
    // Each server's pin is its own.
    const std::string trust = readFile(sandbox_.configDir() / "trust.json");
    EXPECT_NE(trust.find(alpha_.publicKey()), std::string::npos);
    EXPECT_NE(trust.find(beta_.publicKey()), std::string::npos);
    // A second run of either finds nothing to do and flips nothing.
    Ran again = velkar({"sync", "GT3", "--root", root_.path(), "--server", beta_.url(), "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(R"("files_to_update":[])"), std::string::npos) << again.out;
    EXPECT_EQ(readFile(root_ / "content/shared.ini"), "alpha");

    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"sync", "GT3", "--root", root_.path(), "--server", "Gamma"},
             {"leave", "Gamma"},
             {"leave", "http://127.0.0.1:9"}}) {
        Ran r = velkar(bad);
        EXPECT_EQ(r.status, 2) << bad.back() << ": " << r.out;
    }
}

TEST_F(Communities, AutoSyncRunsOverTheChosenSeriesOfEveryServer) {
    ASSERT_EQ(velkar({"join", alpha_.url(), "--key", alpha_.publicKey()}).status, 0);
    ASSERT_EQ(velkar({"join", beta_.url(), "--key", beta_.publicKey()}).status, 0);
    {
        auto cfg = util::parseWhole(config()).value().as_object();
        cfg["assetto_corsa_main_dir"] = autoRoot_.path();
        cfg["configured"] = true;
        writeFile(sandbox_.configDir() / "config.json", json::serialize(cfg));
    }
    VelkarProcess app(sandbox_, Launch{.env = noOverride_});
    ASSERT_TRUE(app.waitReady());
    const int port = app.port();

    // The page's view: the series of each server, then both servers with their
    // communities' names (each profile is read with its series list).
    EXPECT_EQ(http(port, "GET", "/api/list_projects")->body, "[\"GT3\"]\n");
    EXPECT_EQ(http(port, "GET", "/api/list_projects?server=" + beta_.url())->body, "[\"GT3\"]\n");
    EXPECT_EQ(http(port, "GET", "/api/list_projects?server=http://127.0.0.1:9")->status, 400);
    auto listed = http(port, "GET", "/api/servers");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, R"([{"main":true,"name":"Alpha Racing","server":")" + alpha_.url() +
                                R"("},{"main":false,"name":"Beta Club","server":")" + beta_.url() + "\"}]\n");

    PageSocket page(port, {.readTimeout = std::chrono::seconds(30)});
    const auto post = [&](const std::string& query, const std::string& body) {
        return http(port, "POST", "/api/autosync" + query, {{"Content-Type", "application/json"}}, body)->status;
    };
    // Beta's choice first, still off; then on, with alpha's: one cycle for both.
    ASSERT_EQ(post("?server=" + beta_.url(), R"({"enabled":false,"series":["GT3"]})"), 200);
    ASSERT_EQ(post("", R"({"enabled":true,"series":["GT3"]})"), 200);
    const std::string cfg = config();
    EXPECT_NE(cfg.find("\"auto_sync_series\": [\n        \"GT3\"\n      ]"), std::string::npos) << cfg;
    auto got = http(port, "GET", "/api/autosync?server=" + beta_.url());
    EXPECT_NE(got->body.find(R"("series":["GT3"])"), std::string::npos) << got->body;

    // Beta's file arrives in this cycle; the next one (kicked once it has
    // arrived, so it runs after this one) finds beta's series up to date.
    auto readUntil = [&](const std::function<bool(const std::string&)>& until) {
        for (;;) {
            auto m = page.read();
            if (!m) return false;
            if (until(*m)) return true;
        }
    };
    ASSERT_TRUE(readUntil([](const std::string& m) { return m.find("beta_car/data.acd") != std::string::npos; }))
        << app.log();
    ASSERT_EQ(post("", R"({"enabled":true,"series":["GT3"]})"), 200);
    const std::string betaLabel = "GT3 (Beta Club)";
    const std::string betaUpToDate = R"({"Done":0,"File":")" + betaLabel + R"(","Total":0,"phase":"analysis"})";
    ASSERT_TRUE(readUntil([&](const std::string& m) { return m == betaUpToDate; })) << app.log();
    EXPECT_EQ(readFile(autoRoot_ / "cars/alpha_car/data.acd"), "alpha car");
    EXPECT_EQ(readFile(autoRoot_ / "cars/beta_car/data.acd"), "beta car");
    EXPECT_EQ(readFile(autoRoot_ / "content/shared.ini"), "alpha");
    EXPECT_EQ(app.stop(SIGTERM), 0);
}

// Leaving the main server makes the next one followed the main one, with
// its key and its auto-sync choice.
TEST_F(Communities, LeavingTheMainServerPromotesTheNextOne) {
    ASSERT_EQ(velkar({"join", alpha_.url(), "--key", alpha_.publicKey()}).status, 0);
    ASSERT_EQ(velkar({"join", beta_.url(), "--key", beta_.publicKey()}).status, 0);
    Ran left = velkar({"leave", "Alpha Racing"});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_NE(left.out.find("no longer follows " + alpha_.url() + "; its main server is " + beta_.url()),
              std::string::npos)
        << left.out;
    const std::string cfg = config();
    EXPECT_NE(cfg.find("\"sync_server_key\": \"" + beta_.publicKey() + "\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"sync_server_url\": \"" + beta_.url() + "\""), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("sync_servers"), std::string::npos) << cfg;
    Ran b = velkar({"sync", "GT3", "--root", root_.path()});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(readFile(root_ / "content/shared.ini"), "beta");
}
