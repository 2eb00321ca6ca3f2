// Downloads that go on where they stopped, and files that arrived while they
// waited their turn: against nginx (ranges, validators, and its access log
// as the count of bytes served) and against servers that answer ranges badly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "protocol/layout.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

protocol::FileInfo entryFor(const std::string& content, double mtime = 1700000000) {
    return {"big.bin", static_cast<std::int64_t>(content.size()), mtime, sha256Hex(content)};
}

std::int64_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

// One request as nginx logged it.
struct Served {
    int status = 0;
    std::int64_t bytes = 0;
    std::string range;  // "-" when none was asked for
};

constexpr std::size_t kSize = 2 << 20;

class SyncResume : public ::testing::Test {
protected:
    void SetUp() override {
        body_ = noise(kSize, 1);
        writeSeries(docroot_.path(), "S", {{"big.bin", body_, 1700000000}});
        // Slow enough that a transfer can be cut halfway: nginx sends the
        // first second's share (1 MiB) at once, then waits about a second.
        nginx_ = std::make_unique<NginxServer>(docroot_.path(), [this](int port) {
            return "  log_format served '$status $body_bytes_sent $http_range';\n  server {\n    listen 127.0.0.1:" +
                   std::to_string(port) + ";\n    root " + docroot_.path() + ";\n    access_log " + accessLog() +
                   " served;\n    limit_rate 1m;\n  }";
        });
        ASSERT_TRUE(nginx_->ok());
    }

    std::string accessLog() const { return logs_ / "access.log"; }
    // The requests logged so far, once at least `count` are there (nginx
    // logs a request only after its last byte went out).
    std::vector<Served> served(std::size_t count) const {
        std::vector<Served> out;
        for (int i = 0; i < 3000; ++i) {
            out.clear();
            std::istringstream in(fs::exists(accessLog()) ? readFile(accessLog()) : "");
            for (std::string line; std::getline(in, line);) {
                std::istringstream l(line);
                Served s;
                l >> s.status >> s.bytes >> s.range;
                out.push_back(s);
            }
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    // The one logged request that asked for a range. nginx logs a cut
    // request only once it notices the cut, which may be after a later
    // request's line, so requests are told apart by what they asked.
    static Served rangeRequest(const std::vector<Served>& log) {
        Served found;
        int n = 0;
        for (const auto& s : log)
            if (s.range != "-") found = s, ++n;
        EXPECT_EQ(n, 1);
        return found;
    }
    std::string url() const { return protocol::layout::fileURL(nginx_->baseURL(), "S", "big.bin"); }
    fs::path target() const { return root_ / "big.bin"; }
    fs::path part() const { return root_ / "big.bin.part"; }

    // A transfer cut once its ".part" holds at least `atLeast` bytes.
    void fetchCut(const protocol::FileInfo& e, std::int64_t atLeast) {
        auto ctx = util::Context::background().withCancel();
        std::atomic<bool> stop{false};
        std::thread cutter([&] {
            while (!stop && sizeOf(part()) < atLeast) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ctx.cancel();
        });
        auto st = sync::fetchFile(ctx, engine_, e, root_.path(), {.url = url()});
        stop = true;
        cutter.join();
        ASSERT_FALSE(st.has_value());
        const auto kept = sizeOf(part());
        ASSERT_GE(kept, atLeast);
        ASSERT_LT(kept, e.Size);
        ASSERT_TRUE(fs::exists(root_ / "big.bin.part.meta"));
    }

    TempDir docroot_, logs_, root_;
    std::string body_;
    std::unique_ptr<NginxServer> nginx_;
    sync::Engine engine_{{"http://127.0.0.1:1", "velkar"}};
};

TEST_F(SyncResume, ACutDownloadFetchesOnlyTheRest) {
    const auto e = entryFor(body_);
    fetchCut(e, 512 * 1024);
    const auto kept = sizeOf(part());

    sync::FetchStats stats;
    ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine_, e, root_.path(), {.url = url()}, &stats));
    EXPECT_TRUE(stats.resumed);
    EXPECT_EQ(stats.resumeOffset, kept);
    EXPECT_EQ(readFile(target()), body_);
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(root_ / "big.bin.part.meta"));

    auto log = served(2);
    ASSERT_EQ(log.size(), 2u);
    const Served resumed = rangeRequest(log);
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(resumed.bytes, static_cast<std::int64_t>(kSize) - kept);
}

TEST_F(SyncResume, WhatChangedOnTheServerIsFetchedWhole) {
    // The same entry, but the server's copy was touched (a new validator):
    // nginx answers the range with all of it.
    {
        const auto e = entryFor(body_);
        fetchCut(e, 512 * 1024);
        fs::last_write_time(docroot_ / "download_file/S/big.bin",
                            fs::last_write_time(docroot_ / "download_file/S/big.bin") + std::chrono::hours(1));
        sync::FetchStats stats;
        ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine_, e, root_.path(), {.url = url()}, &stats));
        EXPECT_FALSE(stats.resumed);
        EXPECT_EQ(readFile(target()), body_);
        auto log = served(2);
        ASSERT_EQ(log.size(), 2u);
        const Served asked = rangeRequest(log);
        EXPECT_EQ(asked.status, 200);
        EXPECT_EQ(asked.bytes, static_cast<std::int64_t>(kSize));
    }
    // A new manifest entry for the file: the partial download is another file's
    // beginning and is not even offered.
    {
        fs::remove(target());
        fetchCut(entryFor(body_), 512 * 1024);
        const std::string changed = noise(kSize, 2);
        writeSeries(docroot_.path(), "S", {{"big.bin", changed, 1700000500}});
        sync::FetchStats stats;
        ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine_, entryFor(changed, 1700000500), root_.path(),
                                    {.url = url()}, &stats));
        EXPECT_EQ(stats.resumeOffset, 0);
        EXPECT_EQ(readFile(target()), changed);
        auto log = served(4);
        ASSERT_EQ(log.size(), 4u);
        // The last fetch asked for no range and got the whole new file.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const Served& s) {
                                    return s.range == "-" && s.status == 200 &&
                                           s.bytes == static_cast<std::int64_t>(kSize);
                                }),
                  1);
    }
}

TEST_F(SyncResume, AFileThatArrivedMeanwhileIsNotFetchedAgain) {
    // Two downloads of one file at once (two pages, or a page and an
    // auto-sync cycle): the second waits for the first, then finds the file
    // installed.
    const auto e = entryFor(body_);
    sync::FetchStats first, second;
    util::Status a, b;
    std::thread t1(
        [&] { a = sync::fetchFile(util::Context::background(), engine_, e, root_.path(), {.url = url()}, &first); });
    while (sizeOf(part()) <= 0 && !fs::exists(target())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread t2(
        [&] { b = sync::fetchFile(util::Context::background(), engine_, e, root_.path(), {.url = url()}, &second); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(first.alreadyInstalled);
    EXPECT_TRUE(second.alreadyInstalled);
    EXPECT_EQ(readFile(target()), body_);
    EXPECT_EQ(served(1).size(), 1u);
    EXPECT_FALSE(fs::exists(part()));

    // A copy that differs is fetched, not mistaken for the file.
    writeFile(target(), noise(kSize, 3));
    sync::FetchStats third;
    ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine_, e, root_.path(), {.url = url()}, &third));
    EXPECT_FALSE(third.alreadyInstalled);
    EXPECT_EQ(readFile(target()), body_);
}

TEST_F(SyncResume, AKilledCommandLineSyncGoesOnWhereItStopped) {
    Sandbox sandbox;
    const std::vector<std::string> args = {"sync", "S", "--root", root_.path(), "--server", nginx_->baseURL()};
    {
        VelkarProcess p(sandbox, {.args = args});
        for (int i = 0; i < 2000 && sizeOf(part()) < 512 * 1024; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(sizeOf(part()), 512 * 1024) << p.log();
        p.stop(SIGKILL);
    }
    const auto kept = sizeOf(part());
    ASSERT_LT(kept, static_cast<std::int64_t>(kSize));
    auto withJson = args;
    withJson.push_back("--json");
    VelkarProcess again(sandbox, {.args = withJson});
    EXPECT_EQ(again.wait(std::chrono::seconds(60)), 0) << again.log();
    EXPECT_EQ(readFile(target()), body_);
    // The summary tells what was reused.
    const std::string out = again.output();
    EXPECT_NE(out.find("\"downloaded_bytes\":" + std::to_string(kSize)), std::string::npos) << out;
    EXPECT_NE(out.find("\"fetched_bytes\":" + std::to_string(kSize - kept)), std::string::npos) << out;
    bool continued = false;
    for (const auto& s : served(2))
        continued |= s.status == 206 && s.range == "bytes=" + std::to_string(kept) + "-" &&
                     s.bytes == static_cast<std::int64_t>(kSize) - kept;
    EXPECT_TRUE(continued) << readFile(accessLog());
}

// Kept parts are bounded: once the series no longer lists the file, the
// next run of that series removes what was kept for it.
TEST_F(SyncResume, APartOfAFileTheSeriesDroppedGoesAtItsNextRun) {
    Sandbox sandbox;
    const std::vector<std::string> args = {"sync", "S", "--root", root_.path(), "--server", nginx_->baseURL()};
    {
        VelkarProcess p(sandbox, {.args = args});
        for (int i = 0; i < 2000 && sizeOf(part()) < 512 * 1024; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(sizeOf(part()), 512 * 1024) << p.log();
        p.stop(SIGKILL);
    }
    ASSERT_TRUE(fs::exists(root_ / "big.bin.part.meta"));
    writeSeries(docroot_.path(), "S", {{"small.txt", "small", 1700000000}});
    VelkarProcess again(sandbox, {.args = args});
    EXPECT_EQ(again.wait(std::chrono::seconds(60)), 0) << again.log();
    EXPECT_EQ(readFile(root_ / "small.txt"), "small");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(root_ / "big.bin.part.meta"));
}

// A server that cuts the first transfer at half the file, then answers the
// request for the rest as each case says; every case ends with the right
// file (or, in a signed series whose every copy lies, with none).
TEST(SyncResumeFaults, BadAnswersToARangeEndWithTheRightFile) {
    const std::string body = noise(256 * 1024, 7);
    const std::string lie = noise(body.size(), 8);
    const std::size_t half = body.size() / 2;
    const std::string etag = "ETag: \"v1\"";
    auto partial = [&](std::size_t from, const std::string& bytes, std::size_t total) {
        return FaultServer::response(206, "Partial Content", bytes,
                                     {etag, "Content-Range: bytes " + std::to_string(from) + "-" +
                                                std::to_string(from + bytes.size() - 1) + "/" + std::to_string(total)});
    };
    struct Case {
        const char* name;
        std::function<std::string()> rest;  // the answer to the range request
        bool wholeLies = false;             // every whole copy is wrong too
        bool signedSeries = false;
    };
    const std::vector<Case> cases = {
        {"ignores ranges", [&] { return FaultServer::response(200, "OK", body, {etag}); }},
        {"416", [&] { return FaultServer::response(416, "Range Not Satisfiable", ""); }},
        {"206 from the start", [&] { return partial(0, body, body.size()); }},
        {"206 of another size", [&] { return partial(half, body.substr(half), body.size() + 1); }},
        {"206 gzip",
         [&] {
             return FaultServer::response(206, "Partial Content", gzipBytes(body.substr(half)),
                                          {etag, "Content-Encoding: gzip",
                                           "Content-Range: bytes " + std::to_string(half) + "-" +
                                               std::to_string(body.size() - 1) + "/" + std::to_string(body.size())});
         }},
        {"206 with bytes that lie", [&] { return partial(half, lie.substr(half), body.size()); }},
        {"206 longer than the file", [&] { return partial(half, body.substr(half) + "xx", body.size()); }},
        {"all lies, signed", [&] { return partial(half, lie.substr(half), body.size()); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::atomic<int> wholeRequests{0};
        std::vector<std::string> rangeRequests;
        std::mutex mu;
        FaultServer server([&](const std::string&, const std::string& req, const FaultServer::Conn& conn) {
            if (req.find("Range: bytes=") != std::string::npos) {
                std::lock_guard lk(mu);
                rangeRequests.push_back(req);
                return conn.write(c.rest());
            }
            if (wholeRequests++ == 0)
                return conn.write("HTTP/1.1 200 OK\r\n" + etag + "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body.substr(0, half));
            conn.write(FaultServer::response(200, "OK", c.wholeLies ? lie : body, {etag}));
        });
        sync::Engine engine({server.baseURL(), "velkar"});
        const auto e = entryFor(body);
        const auto url = protocol::layout::fileURL(server.baseURL(), "S", "big.bin");
        ASSERT_FALSE(sync::fetchFile(util::Context::background(), engine, e, root.path(), {.url = url}).has_value());
        ASSERT_EQ(sizeOf(root / "big.bin.part"), static_cast<std::int64_t>(half));

        auto st = sync::fetchFile(util::Context::background(), engine, e, root.path(),
                                  {.url = url, .signedSeries = c.signedSeries});
        {
            std::lock_guard lk(mu);
            ASSERT_EQ(rangeRequests.size(), 1u);
            EXPECT_NE(rangeRequests[0].find("Range: bytes=" + std::to_string(half) + "-\r\n"), std::string::npos);
            EXPECT_NE(rangeRequests[0].find("If-Range: \"v1\"\r\n"), std::string::npos);
        }
        if (c.wholeLies) {
            EXPECT_FALSE(st.has_value());
            EXPECT_FALSE(fs::exists(root / "big.bin"));
        } else {
            ASSERT_TRUE(st.has_value()) << st.error().text();
            EXPECT_EQ(readFile(root / "big.bin"), body);
        }
        EXPECT_FALSE(fs::exists(root / "big.bin.part"));
        EXPECT_FALSE(fs::exists(root / "big.bin.part.meta"));
    }
}

}  // namespace
