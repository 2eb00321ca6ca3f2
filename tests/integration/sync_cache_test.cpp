// A publish while players sync, straight from the origin and through a
// caching edge (the shipped velkar-edge.conf in front of velkar-sync.conf):
// a player who read the manifest before the switch still gets exactly the
// files it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "support/sync_fixture.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/test_bytes.hpp"
#include "support/velkar_process.hpp"
#include "sync/analyse.hpp"
#include "sync/download.hpp"
#include "util/log.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

class PublishDuringSync : public ::testing::Test {
protected:
    void SetUp() override {
        origin_ = std::make_unique<NginxServer>(out_.path(), shippedSite(out_.path()));
        ASSERT_TRUE(origin_->ok()) << origin_->errorLog();
        edge_ = std::make_unique<NginxServer>(out_.path(), edgeSite(origin_->baseURL(), cache_.path()));
        ASSERT_TRUE(edge_->ok()) << edge_->errorLog();
    }

    // Every file of series S in version v (one of them a block-indexed one).
    std::map<std::string, std::string> version(int v) const {
        std::map<std::string, std::string> files;
        for (int i = 0; i < 6; ++i)
            files["cars/c" + std::to_string(i) + ".kn5"] = noise(20000 + i, static_cast<unsigned>(v * 100 + i));
        files["tracks/big.kn5"] = noise(2 * 1024 * 1024, static_cast<unsigned>(v));
        return files;
    }
    void publish(const std::map<std::string, std::string>& files) {
        // Replaced, not overwritten in place (the tree holds hard links to
        // the source), as rsync does.
        for (const auto& [rel, content] : files) {
            const std::string path = src_ / ("S/" + rel);
            writeFile(path + ".new", content);
            fs::rename(path + ".new", path);
        }
        VelkarProcess p(Launch{.args = {"--quiet", src_.path(), out_.path()}, .program = publisherBinary()});
        ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.log();
    }
    // The download of what an analysis listed; every file that failed or
    // came with another digest than its entry's, by path.
    std::map<std::string, std::string> download(const sync::Engine& engine,
                                                const std::vector<protocol::FileInfo>& entries) {
        std::mutex mu;
        std::map<std::string, std::string> bad;
        auto st = sync::download(util::Context::background(), engine, root_.path(), "S", entries, 4,
                                 {.onFile = [&](const sync::FileReport& r) {
                                     std::lock_guard lk(mu);
                                     if (r.error || r.digestDiffers)
                                         bad[r.entry.RelativePath] = r.error ? r.error->text() : "digest differs";
                                 }});
        EXPECT_TRUE(st.has_value());
        return bad;
    }
    void expectInstalled(const std::map<std::string, std::string>& files) {
        for (const auto& [rel, content] : files) EXPECT_EQ(sha256Hex(readFile(root_ / rel)), sha256Hex(content)) << rel;
        for (const auto& e : fs::recursive_directory_iterator(root_.path()))
            EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    }

    TempDir src_, out_, cache_, root_, state_;
    std::unique_ptr<NginxServer> origin_, edge_;
};

TEST_F(PublishDuringSync, EveryFileTheManifestNamesArrivesDirectAndThroughACache) {
    for (bool throughEdge : {false, true}) {
        SCOPED_TRACE(throughEdge ? "through the edge" : "from the origin");
        const int v = throughEdge ? 3 : 1;
        publish(version(v));
        const sync::Engine engine({(throughEdge ? edge_ : origin_)->baseURL(), "velkar"});
        if (throughEdge) {
            // The edge holds the old files by path already (players of an
            // earlier version fetched them there).
            for (const auto& [rel, _] : version(v))
                ASSERT_EQ(http(std::stoi(edge_->baseURL().substr(edge_->baseURL().rfind(':') + 1)), "GET",
                               "/download_file/S/" + rel)
                              ->status,
                          200);
        }
        auto before = sync::analyse(util::Context::background(), engine, root_.path(), "S");
        ASSERT_TRUE(before.has_value()) << before.error().text();
        ASSERT_FALSE(before->FilesToUpdate.empty());

        // The switch lands between the manifest and the files.
        publish(version(v + 1));
        EXPECT_EQ(download(engine, before->FilesToUpdate), (std::map<std::string, std::string>{}));
        expectInstalled(version(v));

        if (!throughEdge) {
            // The next sync brings the new publish.
            auto after = sync::analyse(util::Context::background(), engine, root_.path(), "S");
            ASSERT_TRUE(after.has_value()) << after.error().text();
            EXPECT_EQ(download(engine, after->FilesToUpdate), (std::map<std::string, std::string>{}));
            expectInstalled(version(v + 1));
        }
    }
}

TEST_F(PublishDuringSync, AnOlderPublishAfterANewerOneIsStaleAskedAgainAndInstallsNothing) {
    // An unsigned series: its generation note keeps the player from going back.
    sync::EngineSettings settings{origin_->baseURL(), "velkar"};
    settings.trust.file = state_ / "trust.json";
    const sync::Engine engine(std::move(settings));
    auto syncOnce = [&]() -> util::Status {
        auto a = sync::analyse(util::Context::background(), engine, root_.path(), "S");
        if (!a) return std::unexpected(a.error());
        EXPECT_EQ(download(engine, a->FilesToUpdate), (std::map<std::string, std::string>{}));
        return {};
    };
    publish(version(1));
    const std::string older = out_ / "older";
    fs::copy(out_ / "current/file_list", older);
    publish(version(2));
    ASSERT_TRUE(syncOnce().has_value());
    expectInstalled(version(2));

    // An edge that has not refreshed, or another edge of the CDN, serves the
    // publish before (the origin here serves it too, so the retry past the
    // caches gets it again).
    for (const auto& e : fs::directory_iterator(older))
        fs::copy_file(e.path(), out_ / ("current/file_list/" + e.path().filename().string()),
                      fs::copy_options::overwrite_existing);
    std::mutex mu;
    std::vector<std::string> log;
    util::setLogSink([&](std::string_view line) {
        std::lock_guard lk(mu);
        log.emplace_back(line);
    });
    auto stale = syncOnce();
    util::setLogSink({});
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), util::ErrorKind::Stale) << stale.error().text();
    EXPECT_NE(stale.error().text().find("veraltetes Manifest"), std::string::npos) << stale.error().text();
    EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& l) {
        return l.find("erneut am Cache vorbei angefragt") != std::string::npos;
    }));
    expectInstalled(version(2));

    // Once the server is fresh again, the player syncs as before.
    publish(version(3));
    ASSERT_TRUE(syncOnce().has_value());
    expectInstalled(version(3));
}

// A signed publish stands for --valid-for: a mirror or cache that keeps
// handing out one past that is refused as stale, and so is one that drops
// the dated note once the server has dated its publishes.
TEST_F(PublishDuringSync, ASignedPublishPastItsValidityIsRefusedAsStale) {
    VelkarProcess keygen(Launch{.args = {"keygen", state_ / "k"}, .program = publisherBinary()});
    ASSERT_EQ(keygen.wait(std::chrono::seconds(30)), 0) << keygen.log();
    writeFile(src_ / "S/cars/a.kn5", "a");
    VelkarProcess p(Launch{.args = {"--quiet", "--sign", state_ / "k", "--valid-for", "2d", src_.path(), out_.path()},
                           .program = publisherBinary()});
    ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.log();

    test::ManualClock clock;
    sync::EngineSettings settings{origin_->baseURL(), "velkar"};
    settings.trust.file = state_ / "trust.json";
    settings.clock = &clock;
    const sync::Engine engine(std::move(settings));
    auto analyse = [&] { return sync::analyse(util::Context::background(), engine, root_.path(), "S"); };
    auto fresh = analyse();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();

    clock.advance(std::chrono::hours(47));
    EXPECT_TRUE(analyse().has_value());
    clock.advance(std::chrono::hours(2));
    auto expired = analyse();
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().kind(), util::ErrorKind::Stale);
    EXPECT_NE(expired.error().text().find("die Signatur galt nur bis"), std::string::npos) << expired.error().text();

    clock.advance(-std::chrono::hours(49));
    fs::remove(out_ / "current/file_list/S.json.gen");
    auto undated = analyse();
    ASSERT_FALSE(undated.has_value());
    EXPECT_EQ(undated.error().kind(), util::ErrorKind::Stale);
    EXPECT_NE(undated.error().text().find("keine gültige Laufzeitangabe"), std::string::npos) << undated.error().text();
}

// A bucket of object storage as the origin: it serves objects as stored,
// never several ranges in one answer and no folder listings. A publish is
// uploaded in the order the README gives, and a player who syncs after any
// step gets one publish whole, never a mix; a player who synced the
// publish before gets the big file's change by single ranges.
TEST_F(PublishDuringSync, TheUploadOrderToObjectStorageKeepsPlayersConsistentAfterEveryStep) {
    TempDir bucket;
    NginxServer store(bucket.path(), [&](int port) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + bucket.path() +
               ";\n    max_ranges 1;\n    autoindex off;\n  }\n";
    });
    ASSERT_TRUE(store.ok()) << store.errorLog();

    // Objects are copied (links followed), as rclone copy -L does; sync
    // also removes what the source no longer has.
    auto copyTree = [&](const std::string& from, const std::string& to, bool removeOthers) {
        fs::create_directories(to);
        for (const auto& e : fs::recursive_directory_iterator(from, fs::directory_options::follow_directory_symlink)) {
            if (!e.is_regular_file()) continue;
            const fs::path dst = fs::path(to) / fs::relative(e.path(), from);
            fs::create_directories(dst.parent_path());
            fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
        }
        if (!removeOthers) return;
        std::vector<fs::path> extra;
        for (const auto& e : fs::recursive_directory_iterator(to))
            if (e.is_regular_file() && !fs::exists(fs::path(from) / fs::relative(e.path(), to)))
                extra.push_back(e.path());
        for (const auto& p : extra) fs::remove(p);
    };
    const std::string T = out_.path(), B = bucket.path();
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"content by digest", [&] { copyTree(T + "/by_hash", B + "/by_hash", false); }},
        {"block indexes", [&] { copyTree(T + "/block_index", B + "/block_index", false); }},
        {"files by path", [&] { copyTree(T + "/download_file", B + "/download_file", false); }},
        {"manifests, statements, generations", [&] { copyTree(T + "/file_list", B + "/file_list", false); }},
        {"the series list", [&] { fs::copy_file(T + "/list_projects", B + "/list_projects",
                                                fs::copy_options::overwrite_existing); }},
        {"what the publish dropped", [&] {
             for (const char* d : {"/by_hash", "/download_file", "/block_index", "/file_list"}) copyTree(T + d, B + d, true);
         }},
    };
    auto upload = [&] {
        for (const auto& [_, step] : steps) step();
    };

    std::map<std::string, std::string> v1 = version(1);
    v1.erase("cars/c0.kn5");
    std::map<std::string, std::string> v2 = v1;
    v2["cars/c1.kn5"] = noise(30000, 77);
    v2.erase("cars/c2.kn5");
    v2["cars/new.kn5"] = noise(1000, 78);
    // 64 KiB inserted at the start and 4 KiB changed near the end: two spans.
    std::string big = noise(64 * 1024, 79) + v1["tracks/big.kn5"];
    for (std::size_t i = big.size() - 100000; i < big.size() - 96000; ++i) big[i] = static_cast<char>(~big[i]);
    v2["tracks/big.kn5"] = big;

    TempDir state, player;
    std::map<std::string, std::int64_t> fetchedOf;  // by the player who had the publish before
    auto syncInto = [&](const std::string& root) {
        sync::EngineSettings settings{store.baseURL(), "velkar"};
        settings.trust.file = state / (fs::path(root).filename().string() + ".trust.json");
        const sync::Engine engine(std::move(settings));
        auto a = sync::analyse(util::Context::background(), engine, root, "S");
        ASSERT_TRUE(a.has_value()) << a.error().text();
        std::mutex mu;
        std::map<std::string, std::string> bad;
        ASSERT_TRUE(sync::download(util::Context::background(), engine, root, "S", a->FilesToUpdate, 4,
                                   {.onFile = [&](const sync::FileReport& r) {
                                       std::lock_guard lk(mu);
                                       if (root == player.path() && r.fetchedBytes > 0)
                                           fetchedOf[r.entry.RelativePath] = r.fetchedBytes;
                                       if (r.error || r.digestDiffers)
                                           bad[r.entry.RelativePath] = r.error ? r.error->text() : "digest differs";
                                   }})
                        .has_value());
        EXPECT_EQ(bad, (std::map<std::string, std::string>{}));
        // Whole: what the bucket names now is what is installed.
        auto again = sync::analyse(util::Context::background(), engine, root, "S");
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_TRUE(again->FilesToUpdate.empty());
    };
    auto installed = [&](const std::string& root, const std::map<std::string, std::string>& files) {
        for (const auto& [rel, content] : files)
            if (!fs::exists(fs::path(root) / rel) || sha256Hex(readFile(fs::path(root) / rel)) != sha256Hex(content))
                return false;
        return true;
    };

    publish(v1);
    upload();
    syncInto(player.path());
    ASSERT_TRUE(installed(player.path(), v1));

    publish(v2);
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE("after: " + what);
        step();
        for (bool fresh : {false, true}) {
            TempDir newcomer;
            const std::string root = fresh ? newcomer.path() : player.path();
            syncInto(root);
            EXPECT_TRUE(installed(root, v1) || installed(root, v2)) << (fresh ? "a new player" : "the player");
        }
    }
    EXPECT_TRUE(installed(player.path(), v2));
    // The big file's two changes came as single ranges, not as the whole file.
    ASSERT_TRUE(fetchedOf.contains("tracks/big.kn5"));
    EXPECT_LT(fetchedOf["tracks/big.kn5"], 1024 * 1024);
}

}  // namespace
