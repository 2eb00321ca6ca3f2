#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "support/env_sandbox.hpp"
#include "sync/autosync.hpp"

namespace velkar {
namespace {

using namespace std::chrono_literals;
using testing::EnvSandbox;

TEST(AutoSyncInterval, MinutesFromTheEnvironment) {
    EnvSandbox sb;
    struct Case {
        std::optional<std::string> env;
        int minutes;
    } cases[] = {{std::nullopt, 15}, {"", 15},   {"0", 15},      {"1", 1},    {"1440", 1440}, {"1441", 15},
                 {" 5 ", 5},        {"abc", 15}, {"-3", 15},     {"+7", 7},   {"7m", 15},     {"+", 15},
                 {"++7", 15},       {"\t30\n", 30}, {"99999999999999999999", 15}};
    for (const auto& c : cases) {
        if (c.env) sb.set("AC_AUTOSYNC_INTERVAL_MIN", *c.env);
        else sb.unset("AC_AUTOSYNC_INTERVAL_MIN");
        EXPECT_EQ(sync::getAutoSyncInterval(), std::chrono::minutes(c.minutes)) << (c.env ? *c.env : "unset");
    }
    sb.set("AC_AUTOSYNC_INTERVAL_MIN", "5");
    EXPECT_EQ(sync::getAutoSyncInterval(10ms), 50ms);
}

// A fake engine and settings: what a cycle asked for and what it reported.
class Recording {
public:
    sync::AutoSyncSettings settings{true, {}, "/games/ac"};
    // Per series: an analysis failure text, or the files it lists.
    std::map<std::string, std::string> failures;
    std::map<std::string, std::vector<sync::FileInfo>> toUpdate;
    std::function<void(const util::Context&)> duringAnalysis;

    sync::AutoSyncDeps deps() {
        sync::AutoSyncDeps d;
        d.readSettings = [this] {
            std::lock_guard lk(mu);
            ++reads;
            return settings;
        };
        d.work.analyse = [this](const util::Context& ctx, const std::string& root, const std::string& series,
                                const sync::AnalysisReporter& report) -> util::Result<sync::SyncAnalysisResult> {
            {
                std::lock_guard lk(mu);
                log.push_back("analyse " + series + " in " + root);
            }
            if (duringAnalysis) duringAnalysis(ctx);
            if (auto f = failures.find(series); f != failures.end()) return util::fail(f->second);
            if (report) report(1, 1, "x");
            sync::SyncAnalysisResult r;
            r.FilesToUpdate = toUpdate[series];
            r.MissingFiles = static_cast<int>(r.FilesToUpdate.size());
            return r;
        };
        d.work.download = [this](const util::Context& ctx, const std::string&, const std::string& series,
                                 const std::vector<sync::FileInfo>& entries, int parallel,
                                 const sync::DownloadReporter& report) -> util::Status {
            {
                std::lock_guard lk(mu);
                log.push_back("download " + series + " x" + std::to_string(entries.size()) + " p" +
                              std::to_string(parallel));
                EXPECT_TRUE(ctx.deadline().has_value());
            }
            for (std::size_t i = 0; i < entries.size(); ++i)
                report(static_cast<int>(i + 1), static_cast<int>(entries.size()), 1.5, 3s, entries[i].RelativePath);
            return {};
        };
        d.events.analysisProgress = [this](int, int, std::string_view f) { event("progress " + std::string(f)); };
        d.events.analysisFailed = [this](const std::string& s) { event("failed " + s); };
        d.events.upToDate = [this](const std::string& s, int n) { event("uptodate " + s + " " + std::to_string(n)); };
        d.events.downloadProgress = [this](int done, int total, double speed, const std::string& f) {
            event("dl " + std::to_string(done) + "/" + std::to_string(total) + " " + std::to_string(speed) + " " + f);
        };
        d.events.cycleEnded = [this](const sync::AutoSyncSummary& s) {
            std::lock_guard lk(mu);
            summaries.push_back(s);
        };
        return d;
    }
    void event(std::string e) {
        std::lock_guard lk(mu);
        log.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(log, {});
    }

    std::mutex mu;
    int reads = 0;
    std::vector<std::string> log;
    std::vector<sync::AutoSyncSummary> summaries;
};

TEST(AutoSyncCycle, NothingHappensWhenDisabledOrWithoutRoot) {
    for (auto s : {sync::AutoSyncSettings{false, {"A"}, "/ac"}, sync::AutoSyncSettings{true, {"A"}, " \t"}}) {
        Recording rec;
        rec.settings = s;
        std::atomic<int> flag{0};
        EXPECT_TRUE(sync::runAutoSyncCycle(rec.deps(), flag));
        EXPECT_EQ(rec.reads, 1);
        EXPECT_TRUE(rec.take().empty());
        EXPECT_TRUE(rec.summaries.empty());
        EXPECT_EQ(flag.load(), 0);
    }
}

TEST(AutoSyncCycle, SeriesInOrderAFailureDoesNotStopTheNext) {
    EnvSandbox sb;
    const std::string root = (sb.root() / "ac").string();
    Recording rec;
    rec.settings = {true, {" B ", "  ", "bad", "A", ""}, root};
    rec.failures["bad"] = "server returned 404 Not Found: nope";
    // One file of B lands with its size and time; the other never does.
    sb.write("ac/b/one.txt", "1234");
    ::timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sb.root() / "ac/b/one.txt").c_str(), times, 0), 0);
    rec.toUpdate["B"] = {{"b/one.txt", 4, 1700000000.7, ""}, {"b/two.txt", 9, 0, ""}};

    std::atomic<int> flag{0};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(sync::runAutoSyncCycle(rec.deps(), flag));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(rec.take(), (std::vector<std::string>{
                              "analyse B in " + root,
                              "progress x",
                              "download B x2 p8",
                              "dl 1/2 1.500000 b/one.txt",
                              "dl 2/2 1.500000 b/two.txt",
                              "analyse bad in " + root,
                              "failed bad",
                              "analyse A in " + root,
                              "progress x",
                              "uptodate A 0",
                          }));
    EXPECT_NE(err.find("autosync: analyse failed for bad: server returned 404 Not Found: nope\n"), std::string::npos)
        << err;
    ASSERT_EQ(rec.summaries.size(), 1u);
    EXPECT_EQ(rec.summaries[0].filesUpdated, 1);
    EXPECT_EQ(rec.summaries[0].filesFailed, 1);
    EXPECT_EQ(rec.summaries[0].updatedSeries, (std::vector<std::string>{"B"}));
    EXPECT_EQ(rec.summaries[0].failedSeries, (std::vector<std::string>{"bad"}));
}

TEST(AutoSyncCycle, ASecondCycleWhileOneRunsIsSkipped) {
    Recording rec;
    rec.settings.series = {"A"};
    std::atomic<int> flag{0};
    auto deps = rec.deps();
    bool nestedRan = true;
    rec.duringAnalysis = [&](const util::Context&) { nestedRan = sync::runAutoSyncCycle(deps, flag); };
    EXPECT_TRUE(sync::runAutoSyncCycle(deps, flag));
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(rec.reads, 1);
    EXPECT_EQ(flag.load(), 0);
}

// The scheduler with cycles that can be held open.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sb.set("AC_AUTOSYNC_INTERVAL_MIN", "1440");  // one day of 10 ms units: no tick in a test
        rec.settings.series = {"A"};
        rec.duringAnalysis = [this](const util::Context& ctx) {
            std::unique_lock lk(gateMu);
            ++entered;
            gateCv.notify_all();
            // Cancellation wakes nobody, so look at the context now and then.
            while (!open && !ctx.done()) gateCv.wait_for(lk, 5ms);
        };
    }
    void TearDown() override {
        release();
        if (sched) {
            sched->stopAutoSyncScheduler();
            EXPECT_TRUE(sched->waitStopped(5s));
        }
    }
    void start(std::chrono::milliseconds unit = 10ms) {
        sched = std::make_unique<sync::AutoSyncScheduler>(rec.deps(), unit);
        sched->startAutoSyncScheduler();
    }
    bool waitEntered(int n) {
        std::unique_lock lk(gateMu);
        return gateCv.wait_for(lk, 5s, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard lk(gateMu);
        open = true;
        gateCv.notify_all();
    }
    int cycles() {
        std::lock_guard lk(rec.mu);
        return rec.reads;
    }
    // The count once nothing more happens for a while.
    int settledCycles() {
        int n = cycles();
        for (int same = 0; same < 3;) {
            std::this_thread::sleep_for(100ms);
            int m = cycles();
            same = m == n ? same + 1 : 0;
            n = m;
        }
        return n;
    }

    EnvSandbox sb;
    Recording rec;
    std::unique_ptr<sync::AutoSyncScheduler> sched;
    std::mutex gateMu;
    std::condition_variable gateCv;
    int entered = 0;
    bool open = false;
};

TEST_F(SchedulerTest, FirstCycleAtOnceAndKicksDuringACycleGiveExactlyOneMore) {
    sync::AutoSyncScheduler idle(rec.deps(), 10ms);
    idle.kickAutoSync("settings_changed");  // not started: nothing to ask

    start();
    ASSERT_TRUE(waitEntered(1));
    EXPECT_TRUE(sched->cycleRunning());
    for (int i = 0; i < 5; ++i) sched->kickAutoSync("settings_changed");
    release();
    EXPECT_EQ(settledCycles(), 2);
    EXPECT_FALSE(sched->cycleRunning());

    sched->kickAutoSync("settings_changed");
    EXPECT_EQ(settledCycles(), 3);
}

TEST_F(SchedulerTest, TicksAtTheIntervalAndADisabledConfigOnlyReads) {
    sb.set("AC_AUTOSYNC_INTERVAL_MIN", "3");
    rec.settings.enabled = false;
    release();
    start(10ms);  // a tick every 30 ms
    std::this_thread::sleep_for(400ms);
    EXPECT_GE(cycles(), 4);
    EXPECT_TRUE(rec.take().empty());  // read the settings, did nothing else
}

TEST_F(SchedulerTest, StopDuringACycleEndsTheTaskAfterIt) {
    start();
    ASSERT_TRUE(waitEntered(1));
    sched->stopAutoSyncScheduler();
    sched->kickAutoSync("settings_changed");  // after the stop: nothing
    EXPECT_FALSE(sched->waitStopped(100ms));  // the cycle is not interrupted
    release();
    EXPECT_TRUE(sched->waitStopped(5s));
    EXPECT_EQ(settledCycles(), 1);

    // A later start is a fresh scheduler with its own first cycle.
    sched->startAutoSyncScheduler();
    EXPECT_EQ(settledCycles(), 2);
}

TEST_F(SchedulerTest, DestroyingItDuringACycleNeitherWaitsNorFreesWhatTheCycleUses) {
    start();
    ASSERT_TRUE(waitEntered(1));
    sched.reset();  // returns while the cycle is held open
    // The held cycle sees its context end and finishes on state it owns
    // (ASan would flag a use after free).
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lk(rec.mu);
            if (!rec.summaries.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.summaries.size(), 1u);
    EXPECT_EQ(rec.reads, 1);
}

}  // namespace
}  // namespace velkar
