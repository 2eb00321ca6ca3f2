#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/file_server.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "shell/auto_sync_notice.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "platform/game_process.hpp"
#include "platform/process.hpp"
#include "util/day_window.hpp"
#include "util/log.hpp"

extern char** environ;

namespace velkar {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;

TEST(AutoSyncInterval, MinutesFromTheVariablesText) {
    // Whole minutes from 1 to 1440 count, with blanks around them and one plus sign allowed. Zero,
    // negative, larger, overflowing or malformed text falls back to 15.
    struct Case {
        const char* text;
        int minutes;
    } cases[] = {
        {"", 15},   {"0", 15}, {"1", 1},   {"1440", 1440}, {"1441", 15}, {" 5 ", 5},     {"abc", 15},
        {"-3", 15}, {"+7", 7}, {"7m", 15}, {"+", 15},      {"++7", 15},  {"\t30\n", 30}, {"99999999999999999999", 15}};
    for (const auto& c : cases) EXPECT_EQ(sync::getAutoSyncInterval(c.text), std::chrono::minutes(c.minutes)) << c.text;
}

TEST(AutoSyncNotice, OnlyWhenSomethingHappenedInTheStoredLanguage) {
    EXPECT_FALSE(shell::autoSyncNotice("de", 0, 0, {}, {}));
    auto de = shell::autoSyncNotice("de", 3, 1, {"GT 3", "Drift"}, {"Nope"});
    ASSERT_TRUE(de);
    EXPECT_EQ(de->title, "Velkar Auto-Sync");
    EXPECT_EQ(de->text,
              "Aktualisierte Dateien: 3 (GT 3, Drift)\nNicht aktualisierte Dateien: 1\nFehlgeschlagene Serien: Nope");
    for (const char* lang : {"", "DE", "xx"}) {  // unknown codes speak English
        auto en = shell::autoSyncNotice(lang, 0, 0, {}, {"Nope"});
        ASSERT_TRUE(en);
        EXPECT_EQ(en->text, "Failed series: Nope") << lang;
    }
    auto refused = shell::autoSyncNotice("en", 0, 0, {}, {}, {"GT3"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "Refused, the signature does not check out: GT3");
    // An older publish from a cache is no refusal: not yet, in the player's language.
    auto stale = shell::autoSyncNotice("fr", 0, 0, {}, {}, {}, 0, 0, {"GT3"});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->text, "Pas encore mises à jour, le serveur ou son CDN a fourni une publication plus ancienne : GT3");
    // Files continued from kept parts: the notice says how much came from the server.
    auto reused = shell::autoSyncNotice("de", 2, 0, {"GT3"}, {}, {}, 612 << 20, 3251 << 10);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->text, "Aktualisierte Dateien: 2 (GT3)\nVom Server geladen: 3.2 MiB von 612.0 MiB");
    auto whole = shell::autoSyncNotice("en", 2, 0, {"GT3"}, {}, {}, 612 << 20, 612 << 20);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, "Files updated: 2 (GT3)");
}

// Settings that a test can hold at the start of a cycle, and what the cycle
// reported. The engine points where nothing listens.
class Recording {
public:
    // Disabled by default, so a cycle does no more than read it. The cycle copies it without a
    // lock, so a test sets it before starting a scheduler.
    sync::AutoSyncSettings settings{false, {"A"}, "/games/ac"};
    // Runs inside a cycle, at the point where it reads its settings; tests use it to block there
    // or to start a second cycle.
    std::function<void()> whileReading;

    sync::AutoSyncDeps deps() {
        sync::AutoSyncDeps d;
        d.engine = std::make_shared<const sync::Engine>(sync::EngineSettings{"http://127.0.0.1:9", "velkar"});
        d.readSettings = [this] {
            {
                std::lock_guard lk(mu);
                ++reads;
            }
            if (whileReading) whileReading();
            return settings;
        };
        d.events.analysisFailed = [this](const std::string& s) { event("failed " + s); };
        d.events.upToDate = [this](const std::string& s, int) { event("uptodate " + s); };
        d.events.fileDone = [this](const sync::FileReport& r) { event("dl " + r.entry.RelativePath); };
        d.events.cycleEnded = [this](const sync::AutoSyncSummary&) { event("ended"); };
        d.gameRunning = [this] { return game.load(); };
        return d;
    }
    void event(std::string e) {
        std::lock_guard lk(mu);
        log.push_back(std::move(e));
    }
    std::vector<std::string> events() {
        std::lock_guard lk(mu);
        return log;
    }

    // Atomic because a test flips it while the scheduler's task may be asking.
    std::atomic<bool> game{false};
    std::mutex mu;
    int reads = 0;
    std::vector<std::string> log;
};

TEST(AutoSyncCycle, DisabledOrWithoutRootItOnlyReadsTheSettings) {
    // Two separate reasons to do nothing: switched off, and switched on with a root that is just
    // blanks.
    for (auto s : {sync::AutoSyncSettings{false, {"A"}, "/ac"}, sync::AutoSyncSettings{true, {"A"}, " \t"}}) {
        Recording rec;
        rec.settings = s;
        std::atomic<int> flag{0};
        // Doing nothing still counts as Ran; Skipped is kept for a cycle that finds another one
        // under way.
        EXPECT_EQ(sync::runAutoSyncCycle(rec.deps(), flag), sync::CycleResult::Ran);
        EXPECT_EQ(rec.reads, 1);
        EXPECT_TRUE(rec.events().empty());  // no message, no summary
        // The flag shared between cycles must be back at 0, or the next cycle would be skipped.
        EXPECT_EQ(flag.load(), 0);
    }
}

TEST(AutoSyncCycle, ASecondCycleWhileOneRunsIsSkipped) {
    Recording rec;
    std::atomic<int> flag{0};
    auto deps = rec.deps();
    std::optional<sync::CycleResult> nestedRan;
    // The hook runs in the middle of the outer cycle, which makes the overlap certain without a
    // second thread or any timing.
    rec.whileReading = [&] {
        if (!nestedRan) nestedRan = sync::runAutoSyncCycle(deps, flag);
    };
    EXPECT_EQ(sync::runAutoSyncCycle(deps, flag), sync::CycleResult::Ran);
    EXPECT_EQ(nestedRan, sync::CycleResult::Skipped);
    // One read in total: the inner cycle was turned away before it got to the settings.
    EXPECT_EQ(rec.reads, 1);
    EXPECT_EQ(flag.load(), 0);
}

// A cycle that the way out cuts short has not failed: it says it stopped,
// reports no failure, and starts no further series.
TEST(AutoSyncCycle, ASeriesCutShortByShutdownIsLoggedAsStopped) {
    test::TempDir root;
    test::FileServer server;
    server.put("/file_list/A.json",
               {.body = R"([{"relative_path":"a.txt","size":1,"mtime":1,"hash":"00"},)"
                        R"({"relative_path":"b.txt","size":1,"mtime":1,"hash":"00"}])",
                .etag = "",
                .lastModified = ""});
    Recording rec;
    rec.settings = {true, {"A", "B"}, root.path()};
    auto deps = rec.deps();
    deps.engine = std::make_shared<const sync::Engine>(sync::EngineSettings{server.url(""), "velkar"});
    const util::Context alive = util::Context::background().withCancel();
    deps.events.analysisProgress = [&](int, int, std::string_view) { alive.cancel(); };  // the way out begins
    std::string logged;
    util::setLogSink([&](std::string_view line) { logged += std::string(line) + "\n"; });
    std::atomic<int> flag{0};
    sync::runAutoSyncCycle(deps, flag, alive);
    util::setLogSink({});
    EXPECT_NE(logged.find("autosync: stopped for A: Programmende"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("failed"), std::string::npos) << logged;
    for (const auto& e : rec.events()) EXPECT_FALSE(e.starts_with("failed")) << e;
    EXPECT_EQ(logged.find(" B"), std::string::npos) << logged;
}

// One synchronisation at a time: a series whose download another run holds
// is passed over (the next one still runs), and one the player stops ends the
// cycle as stopped, not failed, with its files left for the next one.
TEST(AutoSyncCycle, ASeriesAnotherRunHoldsIsPassedOverAndOneThePlayerStopsEndsTheCycle) {
    test::TempDir root;
    test::FileServer server;
    for (const char* s : {"A", "B"})
        server.put(std::string("/file_list/") + s + ".json",
                   {.body = R"([{"relative_path":"a.txt","size":5,"mtime":1,"hash":"00"}])", .etag = "", .lastModified = ""});
    struct Case {
        const char* name;
        bool refuseA;       // another run holds A
        const char* logged;
        std::vector<std::string> outcomes;  // series and result, in order
        std::vector<std::string> claimed;
    } cases[] = {
        {"held", true, "autosync: skipped A: ein Abgleich läuft bereits: GT 3", {"B stopped"}, {"A", "B"}},
        {"stopped", false, "autosync: stopped for A: abgebrochen", {"A stopped"}, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        rec.settings = {true, {"A", "B"}, root.path()};
        auto deps = rec.deps();
        deps.engine = std::make_shared<const sync::Engine>(sync::EngineSettings{server.url(""), "velkar"});
        std::vector<std::string> claimed, outcomes;
        deps.claimRun = [&](const std::string& series, const std::string&, int files, std::int64_t bytes,
                            const util::Context& parent, std::string& busy) -> std::optional<sync::RunClaim> {
            claimed.push_back(series);
            EXPECT_EQ(files, 1);
            EXPECT_EQ(bytes, 5);
            if (c.refuseA && series == "A") {
                busy = "GT 3";
                return std::nullopt;
            }
            // The player's Cancel, before the first byte.
            auto ctx = parent.withCancel();
            ctx.cancel();
            return sync::RunClaim{ctx, nullptr};
        };
        deps.events.seriesEnded = [&](const sync::SeriesOutcome& o) {
            outcomes.push_back(o.series + (o.result == sync::SeriesOutcome::Stopped ? " stopped" : " other"));
            EXPECT_EQ(o.filesLeft, 1);
            EXPECT_FALSE(o.error);
        };
        int failed = -1;
        deps.events.cycleEnded = [&](const sync::AutoSyncSummary& s) {
            failed = s.filesFailed + static_cast<int>(s.failedSeries.size());
        };
        std::string logged;
        util::setLogSink([&](std::string_view line) { logged += std::string(line) + "\n"; });
        std::atomic<int> flag{0};
        EXPECT_EQ(sync::runAutoSyncCycle(deps, flag), sync::CycleResult::Ran);
        util::setLogSink({});
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(logged.find("failed"), std::string::npos) << logged;
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(failed, 0);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root.path()) / "a.txt"));
    }
}

// The scheduler with cycles that can be held open, on a clock the test moves.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each cycle announces itself and then stays here until release(). The gate is not closed
        // again, so later cycles pass straight through.
        rec.whileReading = [this] {
            std::unique_lock lk(gateMu);
            ++entered;
            gateCv.notify_all();
            gateCv.wait(lk, [&] { return open; });
        };
    }
    void TearDown() override {
        // Opened first, because a cycle still held at the gate would keep the task from stopping.
        // The wait after it matters as well: the task uses rec, the clock and the gate, which are
        // destroyed with the fixture.
        release();
        if (sched) {
            sched->stopAutoSyncScheduler();
            EXPECT_TRUE(sched->waitStopped(5s));
        }
    }
    // The manual clock stands still unless advanced, so with the default interval further cycles
    // come from kicks or from rechecks the test triggers. Passing on replaces that clock.
    void start(std::chrono::milliseconds interval = 24h, const util::Clock* on = nullptr) {
        sched = std::make_unique<sync::AutoSyncScheduler>(rec.deps(), interval, on ? *on : clock);
        sched->startAutoSyncScheduler();
    }
    // Returns once the n-th cycle is at the gate, so what follows happens during a cycle; false
    // after five seconds.
    bool waitEntered(int n) {
        std::unique_lock lk(gateMu);
        return gateCv.wait_for(lk, 5s, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard lk(gateMu);
        open = true;
        gateCv.notify_all();
    }
    // Each cycle reads the settings once, including a cycle that then does nothing or puts its
    // work off.
    int cycles() {
        std::lock_guard lk(rec.mu);
        return rec.reads;
    }
    // The count once the task waits for its next tick again with no cycle
    // running (n cycles expected: waits for them first).
    int cyclesWhenIdle(int n) {
        // Both loops give up after 5000 short sleeps, and the count is returned as it stands, so a
        // missing cycle shows as a wrong number instead of a hang.
        for (int i = 0; i < 5000 && cycles() < n; ++i) std::this_thread::sleep_for(1ms);
        // One waiter on the clock is the scheduler's task, back at its wait. A surplus cycle has
        // had its chance to run by then, so calling this with the old count checks that none was
        // added.
        for (int i = 0; i < 5000 && (clock.waiting() != 1 || sched->cycleRunning()); ++i)
            std::this_thread::sleep_for(1ms);
        return cycles();
    }

    Sandbox sb;
    Recording rec;
    test::ManualClock clock;
    std::unique_ptr<sync::AutoSyncScheduler> sched;
    std::mutex gateMu;
    std::condition_variable gateCv;
    // entered and open are both guarded by gateMu, and gateCv is notified when either changes.
    int entered = 0;
    bool open = false;
};

TEST_F(SchedulerTest, FirstCycleAtOnceAndKicksDuringACycleGiveExactlyOneMore) {
    sync::AutoSyncScheduler idle(rec.deps(), 10ms);
    idle.kickAutoSync("settings_changed");  // not started: nothing to ask

    start();
    ASSERT_TRUE(waitEntered(1));
    EXPECT_TRUE(sched->cycleRunning());
    // The first cycle is still at the gate, so the five kicks merge into one pending cycle: 1 + 1
    // = 2.
    for (int i = 0; i < 5; ++i) sched->kickAutoSync("settings_changed");
    release();
    EXPECT_EQ(cyclesWhenIdle(2), 2);
    EXPECT_FALSE(sched->cycleRunning());

    // With nothing running, a single kick gives one cycle of its own.
    sched->kickAutoSync("settings_changed");
    EXPECT_EQ(cyclesWhenIdle(3), 3);
}

TEST_F(SchedulerTest, TicksAtTheIntervalMissedTicksCollapseAndADisabledConfigOnlyReads) {
    // Opened before the start, so no cycle is held in this test and the clock alone decides when
    // one runs.
    release();
    start(3min);
    EXPECT_EQ(cyclesWhenIdle(1), 1);
    clock.advance(2min);
    EXPECT_EQ(cyclesWhenIdle(1), 1);  // not yet
    clock.advance(1min);
    EXPECT_EQ(cyclesWhenIdle(2), 2);
    clock.advance(20min);  // six ticks missed: one cycle, then the fixed rate again
    // The clock is at 23 min. The ticks at 6, 9, 12, 15, 18 and 21 min went by and brought one
    // cycle together, the third.
    EXPECT_EQ(cyclesWhenIdle(3), 3);
    clock.advance(1min);  // the tick at 24 min
    EXPECT_EQ(cyclesWhenIdle(4), 4);
    clock.advance(2min);
    // Now at 26 min; the next tick is due at 27, counted from the start and not from the late
    // cycle.
    EXPECT_EQ(cyclesWhenIdle(4), 4);
    EXPECT_TRUE(rec.events().empty());  // disabled: read the settings, did nothing else
}

TEST_F(SchedulerTest, StopDuringACycleEndsTheTaskAfterIt) {
    start();
    ASSERT_TRUE(waitEntered(1));
    // The stop is requested while the first cycle is held, so the task can't end yet.
    sched->stopAutoSyncScheduler();
    sched->kickAutoSync("settings_changed");  // after the stop: nothing
    EXPECT_FALSE(sched->waitStopped(100ms));  // the cycle is not interrupted
    release();
    EXPECT_TRUE(sched->waitStopped(5s));
    // Still one: the kick after the stop was not kept for later.
    EXPECT_EQ(cycles(), 1);

    // A later start is a fresh scheduler with its own first cycle.
    sched->startAutoSyncScheduler();
    // The gate is open by now, so this start's first cycle runs through at once and brings the
    // total to 2.
    EXPECT_EQ(cyclesWhenIdle(2), 2);
}

TEST_F(SchedulerTest, DestroyingItDuringACycleNeitherWaitsNorFreesWhatTheCycleUses) {
    rec.settings = {true, {"A"}, (sb.root() / "ac").string()};
    start(24h, &util::Clock::system());  // the task outlives the test's clock
    ASSERT_TRUE(waitEntered(1));
    sched.reset();  // returns while the cycle is held open
    release();
    // The cycle goes on with the engine and state it shares; its context has
    // ended, so it stops before its first series, which has not failed (ASan
    // would flag a use after free).
    for (int i = 0; i < 500 && rec.events().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"ended"}));
    EXPECT_EQ(cycles(), 1);
}

TEST(AutoSyncQuietHours, WindowsOfTheDayAndTheirTimes) {
    // The start minute is inside and the end minute outside. At 23:00 in 22:00-07:00, 60 minutes
    // remain to midnight and 420 after it, so 480 are left; outside a window the rest is 0. Equal
    // start and end mean no window, not the whole day.
    struct Case {
        util::DayWindow w;
        int minute;
        bool in;
        int left;
    } cases[] = {
        {{22 * 60, 7 * 60}, 23 * 60, true, 8 * 60},                                         // across midnight
        {{22 * 60, 7 * 60}, 3 * 60, true, 4 * 60},  {{22 * 60, 7 * 60}, 7 * 60, false, 0},  // the end is outside
        {{22 * 60, 7 * 60}, 22 * 60, true, 9 * 60}, {{22 * 60, 7 * 60}, 12 * 60, false, 0},
        {{9 * 60, 17 * 60}, 16 * 60 + 59, true, 1}, {{9 * 60, 17 * 60}, 8 * 60, false, 0},
        {{5 * 60, 5 * 60}, 5 * 60, false, 0},  // empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.w.contains(c.minute), c.in) << c.w.start << "-" << c.w.end << " at " << c.minute;
        EXPECT_EQ(c.w.minutesLeft(c.minute), c.left) << c.w.start << "-" << c.w.end << " at " << c.minute;
    }
    // The hour may have one digit while the minute needs two, so "7:05" passes and "7:5" doesn't.
    // Signs, blanks and a second colon are refused.
    EXPECT_EQ(util::parseClockTime("7:05"), 7 * 60 + 5);
    EXPECT_EQ(util::parseClockTime("23:59"), 23 * 60 + 59);
    EXPECT_EQ(util::parseClockTime("00:00"), 0);
    for (const char* bad : {"24:00", "12:60", "7:5", "", "12", "1:2:3", "a1:00", "-1:00", " 1:00", "123:00"})
        EXPECT_FALSE(util::parseClockTime(bad)) << bad;
    // Writing pads the hour, so "7:05" comes back as "07:05".
    EXPECT_EQ(util::formatClockTime(7 * 60 + 5), "07:05");
}

TEST(GameProcess, NamesFromTheShortNameOrTheCommandLine) {
    const auto& names = platform::gameProgramNames();
    // Linux cuts comm to 15 bytes, so the 16 characters of AssettoCorsa.exe arrive without the
    // last one. The cut name is enough when argv0 is empty, but a command line naming another
    // program overrules it. A match on argv0 alone also counts, letter case doesn't matter, and
    // folders with either slash are ignored.
    struct Case {
        const char* comm;
        const char* argv0;
        bool game;
    } cases[] = {
        {"acs.exe", "", true},
        {"ACS_X86.EXE", "", true},
        {"wine64-preload", "C:\\\\Program Files (x86)\\\\Steam\\\\steamapps\\\\common\\\\assettocorsa\\\\acs.exe",
         true},
        {"AssettoCorsa.ex", "Z:\\\\games\\\\AssettoCorsa.exe", true},  // comm keeps 15 bytes
        {"AssettoCorsa.ex", "", true},
        {"AssettoCorsa.ex", "/opt/AssettoCorsa.exe_backup", false},
        {"bash", "/usr/bin/acs.exe", true},
        {"acs.exe.sh", "/bin/acs.exe.sh", false},
        {"steam", "/home/p/.steam/steam.sh", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::processIsNamed(c.comm, c.argv0, names), c.game) << c.comm;
}

// A program of the game's name is seen while it runs and no longer once it
// ended; one that has ended but is not yet reaped, or that runs as another
// user, holds nothing back.
TEST(GameProcess, AStandInProgramOfTheGamesNameIsSeen) {
    Sandbox sb;
    std::filesystem::permissions(sb.root(), std::filesystem::perms(0755));  // for another user's stand-in
    const bool root = ::geteuid() == 0 && platform::findProgram("setpriv");
    for (const char* name : {"acs_x86.exe", "AssettoCorsa.exe"}) {
        const auto exe = sb.root() / name;
        std::filesystem::copy_file("/bin/sleep", exe);
        const std::vector<std::string_view> only = {name};
        EXPECT_FALSE(platform::anyProcessNamed(only)) << name;
        auto start = [&](bool otherUser) {
            const std::string path = exe.string();
            std::vector<std::string> args = {path, "30"};
            if (otherUser)
                args.insert(args.begin(), {*platform::findProgram("setpriv"), "--reuid=65534", "--regid=65534",
                                           "--clear-groups"});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << name;
            // Seen once it runs the stand-in (setpriv execs it).
            for (int i = 0; i < 20000 && platform::processProgramName(pid) != name; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return pid;
        };
        pid_t pid = start(false);
        EXPECT_TRUE(platform::anyProcessNamed(only)) << name;
        EXPECT_TRUE(platform::anyProcessNamed(platform::gameProgramNames())) << name;
        ::kill(pid, SIGKILL);
        // A zombie until it is reaped.
        for (int i = 0; i < 20000 && platform::isProcessRunning(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(platform::anyProcessNamed(only)) << name << " (zombie)";
        ::waitpid(pid, nullptr, 0);
        EXPECT_FALSE(platform::anyProcessNamed(only)) << name;
        if (!root) continue;  // only root can start a process of another user
        pid = start(true);
        EXPECT_EQ(platform::processProgramName(pid), name);
        EXPECT_FALSE(platform::anyProcessNamed(only)) << name << " of uid 65534";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(SchedulerTest, WhileTheGameRunsACycleWaitsWithOneLogLineAndRunsSoonAfterItEnds) {
    rec.settings = {true, {"A"}, (sb.root() / "ac").string()};
    rec.game = true;
    release();
    ::testing::internal::CaptureStderr();
    start();
    // This cycle reads the settings, finds the game running and puts its work off, so it counts
    // although it reports nothing.
    EXPECT_EQ(cyclesWhenIdle(1), 1);
    EXPECT_EQ(sched->state(), sync::AutoSyncState::WaitingForGame);
    for (int i = 2; i <= 4; ++i) {  // it looks again every few seconds, silently
        // The interval is 24 hours, so these extra cycles come from the recheck and not from a
        // regular tick.
        clock.advance(sync::kAutoSyncRecheck);
        EXPECT_EQ(cyclesWhenIdle(i), i);
    }
    sched->kickAutoSync("settings_changed");  // a kick waits as well
    EXPECT_EQ(cyclesWhenIdle(5), 5);
    EXPECT_TRUE(rec.events().empty());  // nothing analysed, no summary, no notice

    rec.game = false;
    clock.advance(sync::kAutoSyncRecheck);
    EXPECT_EQ(cyclesWhenIdle(6), 6);
    // The sixth cycle is the first to reach the engine, whose address doesn't answer; hence the
    // failure for series A and then the end.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"failed A", "ended"}));
    EXPECT_EQ(sched->state(), sync::AutoSyncState::Idle);
    // Three recheck spans without a further cycle show that the short wait is over once the work
    // was done.
    clock.advance(sync::kAutoSyncRecheck * 3);  // ran: no more looks until the next tick
    EXPECT_EQ(cyclesWhenIdle(6), 6);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "autosync: Assetto Corsa läuft, der Abgleich wartet bis zum Spielende";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The second search begins one character after the first hit and must find nothing: five
    // cycles waited, but the line was logged once.
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
}

TEST_F(SchedulerTest, NoCycleStartsInTheQuietHoursAndOneRunsWhenTheyEnd) {
    // From a minute ago to two minutes ahead, on the clock the test moves.
    const int now = util::localMinuteOfDay(clock.wallNs());
    rec.settings = {true, {"A"}, (sb.root() / "ac").string()};
    rec.settings.quietHours = util::DayWindow{(now + 1439) % 1440, (now + 2) % 1440};
    rec.game = true;
    rec.settings.waitForGame = false;  // the game is no reason when switched off
    release();
    start(24h);
    EXPECT_EQ(cyclesWhenIdle(1), 1);
    EXPECT_EQ(sched->state(), sync::AutoSyncState::QuietHours);
    clock.advance(sync::kAutoSyncRecheck);
    EXPECT_EQ(cyclesWhenIdle(2), 2);
    EXPECT_TRUE(rec.events().empty());
    clock.advance(3min);  // past the window's end
    EXPECT_EQ(cyclesWhenIdle(3), 3);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"failed A", "ended"}));
    EXPECT_EQ(sched->state(), sync::AutoSyncState::Idle);
}

}  // namespace
}  // namespace velkar
