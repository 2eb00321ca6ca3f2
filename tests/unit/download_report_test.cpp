// What a download tells its caller, timed by the engine's clock: one report
// per finished file (outcome, counts, speed, time left, bytes fetched), the
// bytes of a file still streaming at most every kTransferReportInterval, and
// the download limit waiting on that clock rather than on real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/file_server.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "sync/rate_limit.hpp"

using namespace velkar;
using velkar::test::noise;
using velkar::test::sha256Hex;

namespace {

constexpr std::int64_t kMiB = 1048576;
// Below the size from which files are fetched by blocks: one request each.
constexpr std::int64_t kHalf = kMiB / 2;

struct Seen {
    std::string path;
    sync::FileOutcome outcome;
    bool hasError;
    std::int64_t fetched;
    int done, total;
    double speed;
    std::int64_t eta;
};

class DownloadReports : public ::testing::Test {
protected:
    sync::EngineSettings settings() {
        sync::EngineSettings s;
        s.baseURL = server_.url("");
        s.programName = "velkar";
        s.clock = &clock_;
        return s;
    }
    // Serves body as relPath of series "S"; the entry names its digest.
    protocol::FileInfo serve(const std::string& relPath, const std::string& body) {
        server_.put("/download_file/S/" + relPath, {body, "\"1\"", ""});
        return {relPath, static_cast<std::int64_t>(body.size()), 1700000000, sha256Hex(body)};
    }

    test::FileServer server_;
    test::TempDir root_;
    test::ManualClock clock_;
};

// Three files one after another: installed, already installed, missing on
// the server, half a MiB each. The clock moves two seconds after the first,
// so the speed is exactly 1 MiB over 2 s from then on, and the failed
// file's bytes never count.
TEST_F(DownloadReports, OneReportPerFileWithSpeedAndTimeLeftFromTheEngineClock) {
    const std::string a = noise(kHalf, 1), b = noise(kHalf, 2);
    std::vector<protocol::FileInfo> entries{
        serve("a.bin", a), serve("b.bin", b), {"gone.bin", kHalf, 1700000000, sha256Hex(noise(kHalf, 3))}};
    test::writeFile(root_ / "b.bin", b);  // installed already
    const sync::Engine engine(settings());
    std::vector<Seen> seen;
    std::vector<sync::TransferReport> inFlight;
    auto st = sync::download(
        util::Context::background(), engine, root_.path(), "S", entries, 1,
        {.onFile =
             [&](const sync::FileReport& r) {
                 seen.push_back({r.entry.RelativePath, r.outcome, r.error != nullptr, r.fetchedBytes, r.done, r.total,
                                 r.speedMiBps, static_cast<std::int64_t>(r.eta.count())});
                 if (r.done == 1) clock_.advance(std::chrono::seconds(2));
             },
         .onTransfer = [&](const sync::TransferReport& t) { inFlight.push_back(t); }});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "a.bin");
    EXPECT_EQ(seen[0].outcome, sync::FileOutcome::Installed);
    EXPECT_EQ(seen[0].fetched, kHalf);
    EXPECT_EQ(seen[0].speed, 0);  // no time has passed on the engine's clock
    EXPECT_EQ(seen[0].eta, 0);

    EXPECT_EQ(seen[1].path, "b.bin");
    EXPECT_EQ(seen[1].outcome, sync::FileOutcome::AlreadyInstalled);
    EXPECT_FALSE(seen[1].hasError);
    EXPECT_EQ(seen[1].fetched, 0);
    EXPECT_DOUBLE_EQ(seen[1].speed, 0.5);  // 1 MiB installed in 2 s
    EXPECT_EQ(seen[1].eta, 1);             // 0.5 MiB left

    EXPECT_EQ(seen[2].path, "gone.bin");
    EXPECT_EQ(seen[2].outcome, sync::FileOutcome::Failed);
    EXPECT_TRUE(seen[2].hasError);
    EXPECT_DOUBLE_EQ(seen[2].speed, 0.5);
    EXPECT_EQ(seen[2].eta, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].done, i + 1);
        EXPECT_EQ(seen[i].total, 3);
    }
    // The clock stood still while each file streamed: none was reported in flight.
    EXPECT_TRUE(inFlight.empty());
    EXPECT_EQ(test::readFile(root_ / "a.bin"), a);
}

// A file held to 1 MiB/s by the download limit takes about a second of the
// engine's clock, which the test moves whenever the limit waits: it is
// reported in flight with growing byte counts, never twice within the
// interval, and the limit never returns before its time.
TEST_F(DownloadReports, AStreamingFileIsReportedAtMostEveryInterval) {
    const std::string big = noise(static_cast<std::size_t>(kMiB - kMiB / 16), 4);
    const auto entry = serve("big.bin", big);
    const sync::Engine engine(settings());
    engine.setDownloadLimit(static_cast<double>(kMiB));
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done) {
            if (clock_.waiting() > 0) clock_.advance(std::chrono::milliseconds(20));
            std::this_thread::yield();
        }
    });
    const auto start = clock_.now();
    std::vector<std::pair<std::int64_t, util::Clock::TimePoint>> inFlight;
    auto st = sync::download(util::Context::background(), engine, root_.path(), "S", {entry}, 1,
                             {.onTransfer =
                                  [&](const sync::TransferReport& t) {
                                      EXPECT_EQ(t.entry.RelativePath, "big.bin");
                                      inFlight.emplace_back(t.bytes, clock_.now());
                                  },
                              .limit = &engine.downloadLimit()});
    done = true;
    mover.join();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(test::readFile(root_ / "big.bin"), big);
    // 15/16 MiB at 1 MiB/s, less the small burst the limit allows.
    EXPECT_GE(clock_.now() - start, std::chrono::milliseconds(850));
    ASSERT_GE(inFlight.size(), 2u);
    auto last = start;
    std::int64_t lastBytes = 0;
    for (const auto& [bytes, at] : inFlight) {
        EXPECT_GE(at - last, sync::kTransferReportInterval);
        EXPECT_GT(bytes, lastBytes);
        EXPECT_LE(bytes, kMiB);
        last = at;
        lastBytes = bytes;
    }
}

// The limit's wait ends when the clock says so, or at once when the context ends.
TEST(RateLimiter, WaitsOnItsClock) {
    test::ManualClock clock;
    sync::RateLimiter limit(clock);
    limit.setRate(1000);
    std::atomic<bool> passed{false};
    std::thread taker([&] {
        EXPECT_TRUE(limit.take(util::Context::background(), 1000).has_value());
        passed = true;
    });
    while (clock.waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(passed);  // the clock has not moved: nothing else can end the wait
    while (!passed) {
        clock.advance(std::chrono::milliseconds(100));
        std::this_thread::yield();
    }
    taker.join();

    const auto ctx = util::Context::background().withCancel();
    ctx.cancel();
    auto st = limit.take(ctx, 1000000);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
}

// A rate near zero (a limit below the floor that slipped through) still
// gives a wait that fits the clock, never a full-speed transfer.
TEST(RateLimiter, ATinyRateWaitsABoundedTime) {
    test::ManualClock clock;
    sync::RateLimiter limit(clock);
    limit.setRate(1e-12 * 1048576);
    std::atomic<bool> passed{false};
    std::thread taker([&] {
        EXPECT_TRUE(limit.take(util::Context::background(), 256 * 1024).has_value());
        passed = true;
    });
    while (clock.waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(passed);
    while (!passed) {
        clock.advance(std::chrono::hours(1));
        std::this_thread::yield();
    }
    taker.join();
}

// A file's time grows with its size: a 500 MiB track on a 1.7 MiB/s line
// needs about five minutes of transfer alone, far from the end of its time.
TEST(FileTimeCeiling, GrowsWithTheSizeAndTheLimitAndStaysBounded) {
    using std::chrono::seconds;
    constexpr std::int64_t MiB = 1048576;
    struct Case {
        std::int64_t size;
        double limit;
        int sharing;
        seconds want;
    } cases[] = {
        {0, 0, 1, seconds(300)},
        {-5, 0, 1, seconds(300)},
        {500 * MiB, 0, 8, seconds(300 + 32000)},      // at 16 KiB/s
        {500 * MiB, MiB, 8, seconds(300 + 32000 + 4000)},  // and an eighth of 1 MiB/s
        {INT64_MAX, 0, 1, seconds(1000000000)},
        {MiB, 1e-300, 32, seconds(1000000000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync::fileTimeCeiling(c.size, c.limit, c.sharing), c.want) << c.size << " at " << c.limit;
    EXPECT_GT(sync::fileTimeCeiling(500 * MiB), seconds(500 * MiB * 10 / (17 * MiB)));
}

}  // namespace
