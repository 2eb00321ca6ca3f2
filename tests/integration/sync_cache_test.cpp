// A publish while players sync, straight from the origin and through a
// caching edge (the shipped velkar-edge.conf in front of velkar-sync.conf):
// a player who read the manifest before the switch still gets exactly the
// files it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "support/sync_fixture.hpp"
#include "support/loopback.hpp"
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

}  // namespace
