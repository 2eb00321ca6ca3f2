// Velkar's own updates through the real executables: velkar-publish makes
// the release key and signs a release into a feed, served on loopback;
// `velkar update` finds, fetches and verifies it (on Linux the package
// manager installs), and refuses a file that is not the one signed; the
// desktop application reports and changes its update settings, and a feed
// that never answers holds up neither its start nor its page.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/file_server.hpp"
#include "support/loopback.hpp"
#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

// Waits (in real time) for what a test asserts; false after the limit.
template <typename Pred>
bool waitForCondition(Pred pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        Ran k = runToEnd(nullptr, {.args = {"keygen", keys_ / "release"}, .program = publisherBinary()});
        ASSERT_EQ(k.status, 0) << k.err;
        key_ = std::string(util::trimSpace(readFile(keys_ / "release.pub")));
        writeFile(files_ / "velkar_9.1.0_amd64.deb", deb_);
        Ran r = runToEnd(nullptr, {.args = {"release", "--key", keys_ / "release", "--version", "9.1.0", "--platform",
                                       "linux-x64", "--notes", "https://velkar.example/9.1.0",
                                       files_ / "velkar_9.1.0_amd64.deb", feed_.path()},
                              .program = publisherBinary()});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& e : fs::recursive_directory_iterator(feed_.root()))
            if (e.is_regular_file())
                server_.put("/" + fs::relative(e.path(), feed_.root()).generic_string(),
                            {.body = readFile(e.path()), .etag = "\"1\"", .lastModified = ""});
    }
    Environment env(const std::string& feedURL) const {
        return {{"VELKAR_RELEASE_FEED_URL", feedURL}, {"VELKAR_RELEASE_KEY", key_}};
    }
    Ran update(const Sandbox& sb, std::vector<std::string> args) {
        args.insert(args.begin(), "update");
        return runToEnd(&sb, {.env = env(server_.url("")), .args = std::move(args)});
    }

    TempDir keys_, files_, feed_;
    FileServer server_;
    std::string key_;
    const std::string deb_ = std::string(150 * 1024, 'd') + "end";
};

TEST_F(SelfUpdate, VelkarUpdateFindsFetchesAndVerifiesAReleaseAndKeepsNoFileItRefused) {
    Sandbox sb;
    Ran check = update(sb, {"--check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("Velkar 9.1.0 is available (stable, velkar_9.1.0_amd64.deb, 153603 bytes, notes: "
                             "https://velkar.example/9.1.0)"),
              std::string::npos)
        << check.out;
    EXPECT_FALSE(fs::exists(sb.configDir() / "updates")) << "--check fetches nothing";

    Ran got = update(sb, {});
    ASSERT_EQ(got.status, 0) << got.err;
    const fs::path deb = sb.configDir() / "updates/velkar_9.1.0_amd64.deb";
    EXPECT_EQ(readFile(deb), deb_);
    EXPECT_NE(got.out.find("install it with your package manager"), std::string::npos) << got.out;

    // The same size, other bytes: refused, and nothing of it stays.
    std::string tampered = deb_;
    tampered[10] = 'X';
    server_.put("/files/velkar_9.1.0_amd64.deb", {.body = tampered, .etag = "\"2\"", .lastModified = ""});
    Sandbox other;
    Ran refused = update(other, {});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find("update refused"), std::string::npos) << refused.err;
    EXPECT_TRUE(!fs::exists(other.configDir() / "updates") || fs::is_empty(other.configDir() / "updates"));

    // A key the build does not know: refused before anything is fetched.
    const auto before = server_.served().size();
    Ran foreign = runToEnd(&other, {.env = {{"VELKAR_RELEASE_FEED_URL", server_.url("")},
                                       {"VELKAR_RELEASE_KEY", "04" + std::string(128, '1')}},
                               .args = {"update", "--check"}});
    EXPECT_EQ(foreign.status, 1) << foreign.err;
    EXPECT_NE(foreign.err.find("Signaturprüfung fehlgeschlagen"), std::string::npos) << foreign.err;
    for (std::size_t i = before; i < server_.served().size(); ++i)
        EXPECT_FALSE(server_.served()[i].target.starts_with("/files/")) << server_.served()[i].target;
}

TEST_F(SelfUpdate, TheAppStartsAndAnswersWhileTheFeedHangsAndStoresItsUpdateSettings) {
    std::atomic<int> asked{0};
    FaultServer hanging([&](const std::string&, const std::string&, const FaultServer::Conn& c) {
        ++asked;
        c.hang();
    });
    VelkarProcess app(Launch{.env = env(hanging.baseURL())});
    ASSERT_TRUE(app.waitReady()) << app.log();
    auto get = [&] {
        auto a = http(app.port(), "GET", "/api/update");
        EXPECT_TRUE(a && a->status == 200);
        return a ? util::parseWhole(a->body).value().as_object() : util::json::object{};
    };
    auto first = get();
    EXPECT_EQ(first["running"].as_string(), VELKAR_VERSION);
    EXPECT_EQ(first["mode"].as_string(), "notify");
    EXPECT_EQ(first["channel"].as_string(), "stable");
    EXPECT_FALSE(first["installs_itself"].as_bool());

    auto set = http(app.port(), "POST", "/api/update", {{"Content-Type", "application/json"}},
                    R"({"mode":"install","channel":"beta"})");
    ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "");
    const std::string cfg = readFile(fs::path(app.configDir()) / "config.json");
    EXPECT_NE(cfg.find("\"update_mode\": \"install\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"update_channel\": \"beta\""), std::string::npos) << cfg;
    auto bad = http(app.port(), "POST", "/api/update", {{"Content-Type", "application/json"}}, R"({"mode":"always"})");
    EXPECT_EQ(bad->status, 400);

    // The channel's change asks the feed at once; it never answers, and the page is answered all the same.
    ASSERT_TRUE(waitForCondition([&] { return asked.load() > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(get()["state"].as_string(), "checking");
    // Only the page itself may end Velkar for an installer; here the package manager installs.
    EXPECT_EQ(http(app.port(), "POST", "/api/update/install")->status, 403);
    auto install = http(app.port(), "POST", "/api/update/install",
                        {{"Origin", "http://localhost:" + std::to_string(app.port())}});
    EXPECT_EQ(install->status, 409) << install->body;
    EXPECT_EQ(app.stop(SIGTERM), 0) << "the way out ends the hanging check";
}

// A community's mirror through the shipped nginx block: the profile that
// velkar-publish published names it, and Velkar takes the release from
// there while the build's feed can't be reached.
TEST_F(SelfUpdate, TheCommunitysMirrorOnItsSyncServerServesTheRelease) {
    TempDir src, out;
    writeFile(src / "GT3/cars/car.kn5", "car");
    writeFile(src / "community.json", R"({"name": "Club", "release_mirror": "velkar-releases"})");
    Ran pub = runToEnd(nullptr, {.args = {"-q", "--community", src / "community.json", src.path() + "/", out.path()},
                            .program = publisherBinary()});
    ASSERT_EQ(pub.status, 0) << pub.err;
    fs::remove(src / "community.json");
    const std::string feedDir = feed_.path();
    NginxServer nginx(out.path(), [site = shippedSite(out.path()), feedDir](int port) {
        std::string text = site(port);
        const std::string from = "alias /srv/velkar-releases/;";
        text.replace(text.find(from), from.size(), "alias " + feedDir + "/;");
        return text;
    });
    ASSERT_TRUE(nginx.ok()) << "nginx did not start";
    Sandbox sb;
    Ran got = runToEnd(&sb, {.env = {{"VELKAR_SYNC_URL", nginx.baseURL()},
                                {"VELKAR_RELEASE_FEED_URL", "http://127.0.0.1:9"},
                                {"VELKAR_RELEASE_KEY", key_}},
                        .args = {"update"}});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(readFile(sb.configDir() / "updates/velkar_9.1.0_amd64.deb"), deb_);
}

}  // namespace
