// Auto-sync against nginx: one cycle in process, then the real executable,
// where the settings endpoint switches it on, the series arrive with no page
// action, and /ws carries its messages.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "support/page_socket.hpp"
#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/engine.hpp"

extern char** environ;

namespace json = boost::json;
using namespace velkar::test;
using namespace std::chrono_literals;

namespace {

const std::vector<SeriesFile> kGt3 = {
    {"cars/gt3/data.acd", std::string(40000, 'g'), 1690000000.5},
    {"tracks/spa/surfaces.ini", "[SURFACE_0]\n", 1690000100},
    {"gt3 readme.txt", "hello", 0},
};
const std::vector<SeriesFile> kDrift = {
    {"cars/drift/data.acd", std::string(12345, 'd'), 1691000000},
    {"tracks/ebisu/map.png", "png", 1691000001},
};

// A page listening on /ws, keeping what it read.
class Page {
public:
    // A read that times out leaves the socket unusable, so the limit is the
    // whole wait for a message.
    explicit Page(int port) : ws_(port, {.readTimeout = std::chrono::seconds(20)}) {}
    // Reads messages until `until` holds for one of them; false when no
    // message comes for 20 s. All messages read so far are kept.
    bool readUntil(const std::function<bool(const json::object&)>& until) {
        for (;;) {
            auto message = ws_.read();
            if (!message) return false;
            raw.push_back(*message);
            seen.push_back(json::parse(raw.back()).as_object());
            if (until(seen.back())) return true;
        }
    }
    std::vector<json::object> seen;
    std::vector<std::string> raw;

private:
    PageSocket ws_;
};

class AutoSyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(docroot_ / "list_projects", R"(["GT 3","Drift"])");
        writeSeries(docroot_.path(), "GT 3", kGt3);
        writeSeries(docroot_.path(), "Drift", kDrift);
        nginx_ = std::make_unique<NginxServer>(docroot_.path());
        ASSERT_TRUE(nginx_->ok());
        // Installation root known, auto-sync off.
        writeFile(cfgDir_ / "config.json",
                  json::serialize(json::object{{"assetto_corsa_main_dir", root_.path()}, {"configured", true}}));
        proc_ = std::make_unique<VelkarProcess>(
            Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}, {"VELKAR_CONFIG_DIR", cfgDir_.path()}}});
        ASSERT_TRUE(proc_->waitReady());
    }
    std::optional<HttpAnswer> postAutoSync(const std::string& body) {
        return http(proc_->port(), "POST", "/api/autosync", {{"Content-Type", "application/json"}}, body);
    }

    TempDir docroot_, root_, cfgDir_;
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<VelkarProcess> proc_;
};

int countPhase(const std::vector<json::object>& msgs, std::string_view phase) {
    int n = 0;
    for (const auto& m : msgs)
        if (m.contains("phase") && m.at("phase").as_string() == phase) ++n;
    return n;
}

}  // namespace

TEST_F(AutoSyncEndToEnd, SwitchedOnItSyncsTheSeriesAndAgainFindsThemUpToDate) {
    Page page(proc_->port());

    auto set = postAutoSync(R"({"enabled":true,"series":["GT 3"," Nope ","Drift","GT 3"]})");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    EXPECT_EQ(set->body, R"({"enabled":true,"ok":true,"series":["GT 3","Nope","Drift"]})"
                         "\n");

    // First cycle: GT 3 downloaded, Nope fails, Drift downloaded; one message per finished file.
    int downloads = 0;
    ASSERT_TRUE(page.readUntil([&](const json::object& m) {
        if (m.contains("phase") && m.at("phase").as_string() == "download") ++downloads;
        return downloads == static_cast<int>(kGt3.size() + kDrift.size());
    })) << "got "
        << page.raw.size() << " messages";

    std::vector<std::string> order;  // series as the messages name them
    for (std::size_t i = 0; i < page.seen.size(); ++i) {
        const auto& m = page.seen[i];
        if (m.at("phase").as_string() == "download") {
            EXPECT_TRUE(m.at("SpeedMBps").is_number()) << page.raw[i];
            EXPECT_FALSE(m.contains("ETA")) << page.raw[i];
            const std::string file(m.at("File").as_string());
            std::string series =
                file.find("drift") != std::string::npos || file.find("ebisu") != std::string::npos ? "Drift" : "GT 3";
            if (order.empty() || order.back() != series) order.push_back(series);
        } else if (m.contains("error")) {
            EXPECT_EQ(
                page.raw[i],
                R"({"Done":0,"File":"Nope","Total":0,"error":"AutoSync Analyse fehlgeschlagen","phase":"analysis"})");
            order.push_back("Nope");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"GT 3", "Nope", "Drift"}));
    // Each download took the one slot a synchronisation has, as auto-sync's.
    std::vector<std::string> starts;
    for (const auto& m : page.seen)
        if (m.at("phase").as_string() == "run" && m.at("State").as_string() == "started")
            starts.push_back(std::string(m.at("Series").as_string()) + " " + std::string(m.at("started_by").as_string()));
    EXPECT_EQ(starts, (std::vector<std::string>{"GT 3 auto", "Drift auto"}));
    EXPECT_GT(countPhase(page.seen, "analysis"), 0);

    // The second cycle finds both series up to date (and Nope failing again).
    page.seen.clear();
    page.raw.clear();
    ASSERT_EQ(postAutoSync(R"({"enabled":true,"series":["GT 3","Nope","Drift"]})")->status, 200);
    ASSERT_TRUE(page.readUntil([](const json::object& m) {
        return m.contains("File") && m.at("File").as_string() == "Drift" && !m.contains("error");
    })) << proc_->log();
    std::vector<std::string> upToDate;  // and the failure between them
    for (const auto& r : page.raw)
        if (r.starts_with(R"({"Done":0,"File":")")) upToDate.push_back(r);
    EXPECT_EQ(upToDate,
              (std::vector<std::string>{
                  R"({"Done":0,"File":"GT 3","Total":0,"phase":"analysis"})",
                  R"({"Done":0,"File":"Nope","Total":0,"error":"AutoSync Analyse fehlgeschlagen","phase":"analysis"})",
                  R"({"Done":0,"File":"Drift","Total":0,"phase":"analysis"})"}));
    EXPECT_EQ(countPhase(page.seen, "download"), 0);
    // Each series is switched whole after its last file arrived: its files
    // are in place once the first cycle has ended, as the second one found.
    for (const auto* files : {&kGt3, &kDrift})
        for (const auto& f : *files) EXPECT_EQ(readFile(root_ / f.rel), f.content) << f.rel;
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());

    // What each series' last run did stays for the page: the second cycle's
    // check, and the first cycle's change beside it.
    auto runs = http(proc_->port(), "GET", "/api/runs");
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->status, 200) << runs->body;
    const auto board = json::parse(runs->body);
    std::map<std::string, json::object> bySeries;
    for (const auto& e : board.at("series").as_array())
        bySeries[std::string(e.at("series").as_string())] = e.as_object();
    ASSERT_EQ(bySeries.size(), 3u) << runs->body;
    const auto& gt3 = bySeries["GT 3"];
    EXPECT_EQ(gt3.at("last").at("result"), "up_to_date") << runs->body;
    EXPECT_EQ(gt3.at("last").at("mode"), "auto");
    EXPECT_EQ(gt3.at("last_change").at("result"), "updated");
    EXPECT_EQ(gt3.at("last_change").at("files_updated").as_int64(), static_cast<std::int64_t>(kGt3.size()));
    EXPECT_EQ(gt3.at("last_change").at("files_left").as_int64(), 0);
    EXPECT_EQ(bySeries["Nope"].at("last").at("result"), "failed");
    EXPECT_EQ(bySeries["Nope"].at("last").at("error_kind"), "not_found");
    EXPECT_TRUE(bySeries["Nope"].at("last_change").is_null());
    EXPECT_TRUE(board.at("running").is_null());
    // Auto-sync's own line: on, and, once the cycle has handed back, when it
    // looks next (0 until then).
    EXPECT_EQ(board.at("auto_sync").at("enabled"), true) << runs->body;
    std::int64_t next = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         next == 0 && std::chrono::steady_clock::now() < until;) {
        auto again = http(proc_->port(), "GET", "/api/runs");
        ASSERT_TRUE(again);
        next = json::parse(again->body).at("auto_sync").at("next_run").as_int64();
    }
    EXPECT_GT(next, gt3.at("last").at("at").as_int64());
    // Each series' end reached the page as it happened (the first cycle's
    // last one after its last file).
    std::vector<std::string> ends;
    for (const auto& m : page.seen)
        if (m.contains("phase") && m.at("phase").as_string() == "run" && m.at("State").as_string() == "ended")
            ends.push_back(std::string(m.at("Series").as_string()) + " " +
                           std::string(m.at("Record").at("result").as_string()));
    EXPECT_EQ(ends, (std::vector<std::string>{"Drift updated", "GT 3 up_to_date", "Nope failed", "Drift up_to_date"}));


    // The page's view of the settings, with the server's names on offer.
    auto got = http(proc_->port(), "GET", "/api/autosync");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, R"({"enabled":true,"series":["GT 3","Nope","Drift"],"available":["GT 3","Drift"]})"
                         "\n");

    const std::string log = proc_->log();
    EXPECT_NE(log.find("autosync: analyse failed for Nope: server returned 404 Not Found: "), std::string::npos) << log;
    // The player's notice, logged with no desktop to show it on: once, for the first cycle.
    EXPECT_NE(log.find("autosync: Files updated: 5 (GT 3, Drift) Failed series: Nope"), std::string::npos) << log;
    // The second cycle changed nothing and failed as before: no second notice.
    EXPECT_EQ(log.find("Files updated", log.find("Files updated") + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed series", log.find("Failed series") + 1), std::string::npos) << log;
    EXPECT_EQ(proc_->stop(SIGTERM), 0);
}

// A program named like the game, for as long as the object lives.
class StandInGame {
public:
    explicit StandInGame(const std::filesystem::path& dir) : path_((dir / "acs.exe").string()) {
        std::filesystem::copy_file("/bin/sleep", path_);
        char* argv[] = {path_.data(), const_cast<char*>("120"), nullptr};
        if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~StandInGame() { end(); }
    bool running() const { return pid_ > 0; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    std::string path_;
    pid_t pid_ = 0;
};

TEST_F(AutoSyncEndToEnd, WhileTheGameRunsAKickedCycleFetchesNothingAndRunsSoonAfterTheGameEnds) {
    auto options = [&] {
        auto a = http(proc_->port(), "GET", "/api/autosync/options");
        return a ? json::parse(a->body).as_object() : json::object{};
    };
    TempDir gameDir;
    StandInGame game(gameDir.path());
    ASSERT_TRUE(game.running());
    EXPECT_EQ(options().at("game_running"), true);

    ASSERT_EQ(postAutoSync(R"({"enabled":true,"series":["GT 3"]})")->status, 200);
    json::object o;
    for (int i = 0; i < 100 && (o = options()).at("state") != "waiting_for_game"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(o.at("state"), "waiting_for_game") << proc_->log();
    // The cycle has ended held back (the state says so only afterwards): it
    // fetched nothing, and its line reaches the log we read from the pipe.
    EXPECT_FALSE(std::filesystem::exists(root_ / kGt3[0].rel));
    const std::string held = "autosync: Assetto Corsa läuft, der Abgleich wartet bis zum Spielende";
    for (int i = 0; i < 200 && proc_->log().find(held) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(proc_->log().find(held), std::string::npos) << proc_->log();

    game.end();
    // Looked at again within seconds of the game's end.
    bool synced = false;
    for (int i = 0; i < 300 && !synced; ++i) {
        synced = std::filesystem::exists(root_ / kGt3[0].rel) && findFiles(root_.path(), ".part").empty() &&
                 options().at("state") == "idle";
        if (!synced) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(synced) << proc_->log();
    for (const auto& f : kGt3) EXPECT_EQ(readFile(root_ / f.rel), f.content) << f.rel;
    EXPECT_EQ(options().at("game_running"), false);
    EXPECT_EQ(proc_->stop(SIGTERM), 0);
}

// The sync server accepts a file request and never answers it.
TEST(AutoSyncShutdown, QuitDuringARunningCycleEndsPromptlyWithStatusZero) {
    FaultServer server([](const std::string& path, const std::string&, const FaultServer::Conn& c) {
        if (path == "/file_list/S.json")
            c.write(FaultServer::response(200, "OK", R"([{"relative_path":"big.bin","size":5,"mtime":1,"hash":"x"}])"));
        else
            c.hang();
    });
    TempDir root, cfgDir;
    writeFile(cfgDir / "config.json", json::serialize(json::object{{"assetto_corsa_main_dir", root.path()},
                                                                   {"configured", true},
                                                                   {"auto_sync_enabled", true},
                                                                   {"auto_sync_series", json::array{"S"}}}));
    VelkarProcess proc({.env = {{"VELKAR_SYNC_URL", server.baseURL()}, {"VELKAR_CONFIG_DIR", cfgDir.path()}}});
    ASSERT_TRUE(proc.waitReady());
    // The first cycle starts at once: manifest, then the file that hangs.
    for (int i = 0; i < 200 && server.requests() < 2; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GE(server.requests(), 2);

    // Waiting for the cycle would never end: the file never comes.
    EXPECT_EQ(proc.stop(SIGTERM, 10s), 0) << proc.log();
    EXPECT_NE(proc.log().find("HTTP-Server sauber beendet."), std::string::npos);
}

TEST(AutoSyncCycle, SeriesInStoredOrderAndAFailingOneDoesNotStopTheNext) {
    TempDir docroot, root;
    writeSeries(docroot.path(), "A",
                {{"a/one.txt", "one", 1700000000},
                 {"a/two.txt", "two", 1700000001.9},
                 {"a/gone.txt", "listed, never served", 1},
                 // No file can carry that time: it fails, and the old copy of
                 // the same size must not be counted as installed.
                 {"a/far.txt", "far", 1e300}});
    std::filesystem::remove(docroot / "download_file/A/a/gone.txt");
    writeFile(root / "a/far.txt", "old");
    writeSeries(docroot.path(), "B", {{"b.txt", "already here", 1}});
    writeFile(root / "b.txt", "already here");
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());

    std::mutex mu;
    std::vector<std::string> events;
    std::vector<velkar::sync::AutoSyncSummary> summaries;
    auto note = [&](std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    };
    velkar::sync::AutoSyncDeps deps;
    deps.engine = std::make_shared<const velkar::sync::Engine>(velkar::sync::EngineSettings{nginx.baseURL(), "velkar"});
    deps.readSettings = [&] {
        return velkar::sync::AutoSyncSettings{true, {" B ", "  ", "nope", "A", ""}, root.path()};
    };
    deps.events.analysisFailed = [&](const std::string& s) { note("failed " + s); };
    deps.events.upToDate = [&](const std::string& s, int n) { note("uptodate " + s + " " + std::to_string(n)); };
    std::map<std::string, std::int64_t> fetched;
    deps.events.fileDone = [&](const velkar::sync::FileReport& r) {
        note("dl " + r.entry.RelativePath + " of " + std::to_string(r.total));
        std::lock_guard lk(mu);
        fetched[r.entry.RelativePath] = r.fetchedBytes;
    };
    deps.events.cycleEnded = [&](const velkar::sync::AutoSyncSummary& s) { summaries.push_back(s); };

    std::atomic<int> flag{0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(velkar::sync::runAutoSyncCycle(deps, flag), velkar::sync::CycleResult::Ran);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "uptodate B 0");
    EXPECT_EQ(events[1], "failed nope");
    std::sort(events.begin() + 2, events.end());  // parallel downloads finish in any order
    EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
              (std::vector<std::string>{"dl a/far.txt of 4", "dl a/gone.txt of 4", "dl a/one.txt of 4",
                                        "dl a/two.txt of 4"}));
    EXPECT_NE(err.find("autosync: analyse failed for nope: server returned 404 Not Found: "), std::string::npos) << err;
    EXPECT_EQ(readFile(root / "a/two.txt"), "two");
    EXPECT_EQ(readFile(root / "a/far.txt"), "old");

    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].filesUpdated, 2);
    EXPECT_EQ(summaries[0].filesFailed, 2);
    EXPECT_EQ(summaries[0].updatedSeries, std::vector<std::string>{"A"});
    EXPECT_EQ(summaries[0].failedSeries, std::vector<std::string>{"nope"});
    // What came from the server, per file and for the files installed.
    EXPECT_EQ(fetched, (std::map<std::string, std::int64_t>{
                           {"a/far.txt", 3}, {"a/gone.txt", 0}, {"a/one.txt", 3}, {"a/two.txt", 3}}));
    EXPECT_EQ(summaries[0].bytesUpdated, 6);
    EXPECT_EQ(summaries[0].bytesFetched, 6);
}

namespace {

// A series of `count` files of `size` bytes each, served by nginx.
struct LimitFixture {
    LimitFixture(int count, std::size_t size) {
        for (int i = 0; i < count; ++i)
            files.push_back({"f/" + std::to_string(i) + ".bin", std::string(size, static_cast<char>('a' + i % 26)),
                             1700000000.0 + i});
        writeSeries(docroot.path(), "S", files);
        nginx = std::make_unique<NginxServer>(docroot.path());
    }
    velkar::sync::AutoSyncDeps deps(double limitBytesPerSecond) {
        velkar::sync::AutoSyncDeps d;
        d.engine = std::make_shared<const velkar::sync::Engine>(velkar::sync::EngineSettings{nginx->baseURL(), "v"});
        d.readSettings = [this, limitBytesPerSecond] {
            velkar::sync::AutoSyncSettings s{true, {"S"}, root.path()};
            s.limitBytesPerSecond = limitBytesPerSecond;
            return s;
        };
        return d;
    }
    int installed() const {
        int n = 0;
        for (const auto& f : files)
            if (std::filesystem::exists(root / f.rel) && readFile(root / f.rel) == f.content) ++n;
        return n;
    }
    TempDir docroot, root;
    std::vector<SeriesFile> files;
    std::unique_ptr<NginxServer> nginx;
};

}  // namespace

// All parallel transfers of a cycle together keep the limit. Measured, with
// room for a loaded machine below the rate; bench/limit gives the figures.
TEST(AutoSyncLimit, ParallelTransfersTogetherKeepTheRate) {
    constexpr double kRate = 2.0 * 1048576;
    LimitFixture fx(12, 512 * 1024);  // 6 MiB: 3 s at the rate
    ASSERT_TRUE(fx.nginx->ok());
    auto deps = fx.deps(kRate);
    std::atomic<int> flag{0};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velkar::sync::runAutoSyncCycle(deps, flag), velkar::sync::CycleResult::Ran);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(fx.installed(), 12);
    const double rate = 12 * 512 * 1024 / secs;
    EXPECT_LE(rate, kRate * 1.1) << secs << " s";
    EXPECT_GE(rate, kRate * 0.5) << secs << " s";
}

// The game starts during a cycle: the files under way finish whole, no
// further one starts, and the cycle says it waits for the game.
TEST(AutoSyncLimit, AGameStartedDuringACycleStopsItBetweenFiles) {
    LimitFixture fx(24, 256 * 1024);
    ASSERT_TRUE(fx.nginx->ok());
    auto deps = fx.deps(2.0 * 1048576);  // slow enough that files are still waiting to start
    std::atomic<bool> game{false};
    deps.gameRunning = [&] { return game.load(); };
    deps.events.fileDone = [&](const velkar::sync::FileReport&) { game = true; };
    bool ended = false;
    deps.events.cycleEnded = [&](const velkar::sync::AutoSyncSummary& s) {
        ended = true;
        EXPECT_EQ(s.filesFailed, 0);  // the files left for later did not fail
        EXPECT_EQ(s.filesUpdated, fx.installed());
    };
    std::atomic<int> flag{0};
    EXPECT_EQ(velkar::sync::runAutoSyncCycle(deps, flag), velkar::sync::CycleResult::WaitingForGame);
    EXPECT_TRUE(ended);
    const int installed = fx.installed();
    EXPECT_GE(installed, 1);
    EXPECT_LT(installed, 24);
    EXPECT_TRUE(findFiles(fx.root.path(), ".part").empty());
    // Every file there is whole; the others were never begun.
    int present = 0;
    for (const auto& f : fx.files) present += std::filesystem::exists(fx.root / f.rel) ? 1 : 0;
    EXPECT_EQ(present, installed);
}
