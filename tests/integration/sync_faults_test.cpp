// The sync engine against a server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sync_fixture.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"

using namespace velkar;
using namespace velkar::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kManifest = R"([{"relative_path":"a.txt","size":5,"mtime":1,"hash":"x"}])";

// Paths answered by the fault server; anything else is a 404 with a body.
void faults(const std::string& path, const std::string&, const FaultServer::Conn& c) {
    using R = FaultServer;
    if (path == "/list_projects") {
        c.write(R::response(404, "Not Found", "nope"));
    } else if (path == "/br/list_projects") {
        c.write(R::response(200, "OK", brotliBytes(R"(["X"])"), {"Content-Encoding: BR"}));
    } else if (path == "/file_list/big500.json") {
        c.write(R::response(500, "Internal Server Error", std::string(3000, 'e')));
    } else if (path == "/file_list/badgz.json") {
        c.write(R::response(200, "OK", "definitely not gzip", {"Content-Encoding: gzip"}));
    } else if (path == "/file_list/corruptgz.json") {
        std::string gz = gzipBytes(kManifest);
        gz[gz.size() - 3] ^= 0x55;  // damage the trailer
        c.write(R::response(200, "OK", gz, {"Content-Encoding: Gzip"}));
    } else if (path == "/file_list/brotli.json") {
        c.write(R::response(200, "OK", brotliBytes(kManifest), {"Content-Encoding: Br"}));
    } else if (path == "/file_list/moved.json") {
        c.write(R::response(302, "Found", "", {"Location: /file_list/brotli.json"}));
    } else if (path == "/file_list/hang.json" || path.starts_with("/download_file/s/hang")) {
        c.hang();
    } else if (path == "/file_list/cut.json") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"relative_path\":");
    } else if (path == "/download_file/s/cut.txt") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'n'));
    } else if (path == "/download_file/s/gz.txt") {
        c.write(R::response(200, "OK", gzipBytes("plain text"), {"Content-Encoding: gzip"}));
    } else if (path == "/download_file/s/GZ.txt") {
        c.write(R::response(200, "OK", gzipBytes("plain text"), {"Content-Encoding: GZIP"}));
    } else if (path == "/download_file/s/badgz.txt") {
        c.write(R::response(200, "OK", "not gzip at all", {"Content-Encoding: gzip"}));
    } else if (path == "/download_file/s/empty404.txt") {
        c.write(R::response(404, "Not Found", ""));
    } else if (path == "/download_file/s/long404.txt") {
        c.write(R::response(404, "Not Found", std::string(4000, 'z')));
    } else if (path == "/download_file/s/redirect.txt") {
        c.write(R::response(301, "Moved Permanently", "", {"Location: /download_file/s/gz.txt"}));
    } else if (path == "/download_file/s/created.txt") {
        c.write(R::response(201, "Created", "body"));
    } else {
        c.write(R::response(404, "Not Found", "missing " + path));
    }
}

class SyncFaults : public ::testing::Test {
protected:
    FaultServer server_{faults};
    TempDir root_;
    sync::Engine engine_{{server_.baseURL(), "velkar"}};
    static sync::Engine engineAt(std::string base) { return sync::Engine({std::move(base), "velkar"}); }
    util::Result<sync::SyncAnalysisResult> analyse(const std::string& series,
                                                   util::Context ctx = util::Context::background()) {
        return sync::analyse(ctx, engine_, root_.path(), series);
    }
    util::Status fetch(const std::string& name, const util::Context& ctx = util::Context::background()) {
        return sync::fetchFile(ctx, engine_, sync::buildDownloadURL(server_.baseURL(), "s", name),
                               sync::FileInfo{name, 1, 0, ""}, root_.path());
    }
};

}  // namespace

TEST_F(SyncFaults, SeriesListErrorsAndEncodings) {
    auto r = sync::fetchSeriesList(util::Context::background(), engine_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "server " + server_.baseURL() + ": 404 Not Found \u2013 nope");

    auto br = sync::fetchSeriesList(util::Context::background(), engineAt(server_.baseURL() + "/br"));
    ASSERT_TRUE(br.has_value()) << br.error().text();
    EXPECT_EQ(*br, std::vector<std::string>{"X"});

    auto bad = sync::fetchSeriesList(util::Context::background(), engineAt("http://[::1"));
    EXPECT_FALSE(bad.has_value());
    auto refused = sync::fetchSeriesList(util::Context::background(), engineAt("http://127.0.0.1:1"));
    EXPECT_FALSE(refused.has_value());
}

TEST_F(SyncFaults, ManifestErrorTexts) {
    struct Case {
        std::string series;
        std::string prefix;
    };
    const Case cases[] = {
        {"big500", "server returned 500 Internal Server Error: " + std::string(2048, 'e')},
        {"badgz", "gzip new reader: "},
        {"corruptgz", "read body: "},
        {"cut", "read body: "},
        {"missing", "server returned 404 Not Found: missing /file_list/missing.json"},
    };
    for (const auto& c : cases) {
        auto r = analyse(c.series);
        ASSERT_FALSE(r.has_value()) << c.series;
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.series << ": " << r.error().text();
        if (c.series == "big500") {
            EXPECT_EQ(r.error().text(), c.prefix);
        }
    }
    auto badURL = sync::analyse(util::Context::background(), engineAt("ftp://x"), root_.path(), "s");
    ASSERT_FALSE(badURL.has_value());
    EXPECT_TRUE(badURL.error().text().starts_with("http new request: ")) << badURL.error().text();
}

TEST_F(SyncFaults, BrotliAndRedirectedManifests) {
    for (const char* series : {"brotli", "moved"}) {
        auto r = analyse(series);
        ASSERT_TRUE(r.has_value()) << series << ": " << r.error().text();
        EXPECT_EQ(r->MissingFiles, 1);
    }
}

TEST_F(SyncFaults, SilentServerHoldsOnlyUntilTheContextEnds) {
    auto start = Clock::now();
    auto r = analyse("hang", util::Context::background().withTimeout(std::chrono::milliseconds(300)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "http request failed: context deadline exceeded");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

    // An explicit cancel wakes a transfer at once.
    auto ctx = util::Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
    });
    start = Clock::now();
    std::vector<sync::FileInfo> list = {{"hang1", 1, 0, ""}, {"hang2", 1, 0, ""}, {"hang3", 1, 0, ""}};
    auto st = sync::download(ctx, engine_, root_.path(), "s", list, 2);
    canceller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
}

TEST_F(SyncFaults, FileFailuresKeepTheOldTargetAndLeaveNoPart) {
    struct Case {
        std::string name;
        std::string error;  // "" when only the failure matters
    };
    const Case cases[] = {
        {"cut.txt", ""},
        {"badgz.txt", "gzip: invalid header"},
        {"empty404.txt", "404 Not Found"},
        {"long404.txt", "404 Not Found: " + std::string(512, 'z')},
        {"created.txt", "201 Created: body"},
        {"missing.txt", "404 Not Found: missing /download_file/s/missing.txt"},
    };
    for (const auto& c : cases) {
        writeFile(root_ / c.name, "previous");
        auto st = fetch(c.name);
        ASSERT_FALSE(st.has_value()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(st.error().text(), c.error) << c.name;
        }
        EXPECT_EQ(readFile(root_ / c.name), "previous") << c.name;
        EXPECT_FALSE(exists(root_ / (c.name + ".part"))) << c.name;
    }
}

TEST_F(SyncFaults, OnlyExactGzipIsDecodedForFiles) {
    ASSERT_TRUE(fetch("gz.txt"));
    EXPECT_EQ(readFile(root_ / "gz.txt"), "plain text");
    ASSERT_TRUE(fetch("GZ.txt"));
    EXPECT_EQ(readFile(root_ / "GZ.txt"), gzipBytes("plain text"));
    ASSERT_TRUE(fetch("redirect.txt"));
    EXPECT_EQ(readFile(root_ / "redirect.txt"), "plain text");
}

TEST_F(SyncFaults, RefusedEntryTouchesNothing) {
    auto st = sync::fetchFile(util::Context::background(), engine_, server_.baseURL() + "/x",
                              sync::FileInfo{"../outside.txt", 1, 0, ""}, root_ / "inner");
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(exists(root_ / "inner"));
    EXPECT_FALSE(exists(root_ / "outside.txt"));
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(SyncFaults, EndedContextFetchesNothing) {
    auto ctx = util::Context::background().withCancel();
    ctx.cancel();
    writeFile(root_ / "gz.txt", "previous");
    auto st = fetch("gz.txt", ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_EQ(readFile(root_ / "gz.txt"), "previous");
    EXPECT_FALSE(exists(root_ / "gz.txt.part"));
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(SyncFaults, FolderInPlaceOfTheTargetFailsCleanly) {
    std::filesystem::create_directories(root_ / "gz.txt/inner");
    auto st = fetch("gz.txt");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "gz.txt/inner"));
    EXPECT_FALSE(exists(root_ / "gz.txt.part"));
}
