// Auto-sync: a background task that, right after start, on a fixed interval
// and whenever it is kicked, analyses each chosen series and downloads what
// the analysis lists. It reads its settings and reports its progress through
// what its owner hands it; it knows neither the config file nor the hub.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/analyse.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "protocol/file_info.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/day_window.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// The chosen series of a server followed besides the main one.
struct ServerSeries {
    std::string server;  // base URL
    std::vector<std::string> series;
};

// What a cycle needs of the stored settings, read anew at every cycle.
struct AutoSyncSettings {
    bool enabled = false;
    std::vector<std::string> series;  // of the main server
    std::string root;
    // No cycle starts while the game runs, nor another file once it started.
    bool waitForGame = true;
    // No cycle starts in this daily window, nor another file once it opened.
    std::optional<util::DayWindow> quietHours = {};
    // Bytes per second for all files of a cycle together; 0: no limit.
    double limitBytesPerSecond = 0;
    // Removes what a series dropped, as its analysis plans it (never a held plan).
    bool removeDropped = false;
    // The chosen series of every other server, run after the main one's.
    std::vector<ServerSeries> otherServers = {};
};

// Why a cycle waits, or that one runs; what the page shows as auto-sync's state.
enum class AutoSyncState { Idle, Running, WaitingForGame, QuietHours };
std::string_view autoSyncStateName(AutoSyncState s);

// What became of a cycle that was asked for.
enum class CycleResult {
    Ran,             // done (also when the settings left nothing to do)
    Skipped,         // another cycle was running
    WaitingForGame,  // the game runs: not started, or stopped between files
    QuietHours,      // in the quiet hours: not started, or stopped between files
};

// What one cycle did, for a summary to the player.
struct AutoSyncSummary {
    int filesUpdated = 0;                    // installed by the downloader
    int filesFailed = 0;                     // listed for download but not installed
    std::vector<std::string> failedSeries;   // analysis or download failed
    std::vector<std::string> refusedSeries;  // the manifest's signature did not check out
    std::vector<std::string> staleSeries;    // an older publish than the one accepted was served
    std::vector<std::string> updatedSeries;  // at least one file installed
    std::int64_t bytesUpdated = 0;           // the sizes of the files installed
    std::int64_t bytesFetched = 0;           // what came from the server for them (less when downloads were resumed)
    int filesRemoved = 0;                    // dropped by their series and removed
    int filesKeptAside = 0;                  // changed by the player, kept in the backup folder
    int filesRestored = 0;                   // originals put back
};

// How one series of a cycle ended.
struct SeriesOutcome {
    std::string series = {};  // its name on its server
    std::string server = {};  // that server's address; "" for the main one
    enum Result { UpToDate, Updated, Failed, Stopped } result = UpToDate;
    std::optional<util::Error> error = {};  // why it failed (Failed)
    int filesUpdated = 0;
    int filesLeft = 0;                 // listed for download and not installed
    std::int64_t bytesUpdated = 0;
    std::int64_t bytesFetched = 0;
    int filesRemoved = 0;
    int filesKeptAside = 0;
    int filesRestored = 0;
};

// Every member may be left empty.
struct AutoSyncEvents {
    AnalysisReporter analysisProgress;
    std::function<void(const std::string& series)> analysisFailed;
    std::function<void(const std::string& series, int count)> upToDate;
    // Each file of a series' download once it ended, and while it streams.
    FileReporter fileDone;
    TransferReporter transfer;
    // After every cycle that read an enabled configuration with a root.
    std::function<void(const AutoSyncSummary&)> cycleEnded;
    // After each series a cycle processed (not one cut short by the way out).
    std::function<void(const SeriesOutcome&)> seriesEnded;
};

// A series' download claimed for one cycle (see AutoSyncDeps::claimRun).
struct RunClaim {
    util::Context ctx;            // the download's: ends when the player stops the run
    std::shared_ptr<void> hold;   // the claim, given back when the last copy goes
};

// What the task and its cycles use. The engine is shared so that a cycle
// still running when its owner is gone uses nothing freed.
struct AutoSyncDeps {
    std::shared_ptr<const Engine> engine;  // the main server's
    // The engines of the other servers followed (sharing the main one's
    // connections and limit); a server of the settings without one is passed over.
    std::vector<std::shared_ptr<const Engine>> otherEngines = {};
    std::function<AutoSyncSettings()> readSettings;
    AutoSyncEvents events;
    // Whether the game runs now; may answer from a recent look. Empty: never.
    std::function<bool()> gameRunning;
    // Claims the one synchronisation that may run at a time for a series'
    // download (files and bytes of its batch), under parent. Nothing while
    // another runs: the series is passed over for this cycle, with what
    // runs named in busy. Empty: every download runs under its series' deadline.
    std::function<std::optional<RunClaim>(const std::string& series, const std::string& server, int files,
                                          std::int64_t bytes, const util::Context& parent, std::string& busy)>
        claimRun;
};

// The interval the text of AC_AUTOSYNC_INTERVAL_MIN names: 1..1440 minutes,
// else 15.
std::chrono::minutes getAutoSyncInterval(std::string_view text);

inline constexpr auto kAutoSyncSeriesDeadline = std::chrono::minutes(30);
inline constexpr int kAutoSyncParallel = kDefaultParallelism;

// How often a waiting cycle looks again whether it may start.
inline constexpr auto kAutoSyncRecheck = std::chrono::seconds(10);

// One pass over the configured series. `alive` ends only when the owner of
// the scheduler goes away; each series gets its own deadline below it. The
// clock tells the local time of the quiet hours. A cycle that the game or the
// quiet hours hold back starts nothing, or stops between files; it reports
// an end of cycle only when it processed a series.
CycleResult runAutoSyncCycle(const AutoSyncDeps& deps, std::atomic<int>& cycleRunning,
                             const util::Context& alive = util::Context::background(),
                             const util::Clock& clock = util::Clock::system());

class AutoSyncScheduler {
public:
    // The clock times the interval; it must outlive the task.
    AutoSyncScheduler(AutoSyncDeps deps, std::chrono::milliseconds interval,
                      const util::Clock& clock = util::Clock::system());
    // Stops the task without waiting for a running cycle; that cycle keeps
    // what it uses alive and is cancelled, so it ends soon.
    ~AutoSyncScheduler();
    AutoSyncScheduler(const AutoSyncScheduler&) = delete;
    AutoSyncScheduler& operator=(const AutoSyncScheduler&) = delete;

    // Starts the task (first cycle at once) unless it runs already.
    void startAutoSyncScheduler();
    // Tells the task to end at its next wait; never waits for a cycle.
    void stopAutoSyncScheduler();
    // Asks a running task for a cycle now; requests while one is pending are
    // dropped. The reason is for the caller's own record.
    void kickAutoSync(std::string_view reason);

    bool cycleRunning() const;
    // Running, or why a cycle that was asked for waits.
    AutoSyncState state() const;
    // When the task looks next whether a cycle is due (the clock's wall
    // time, ns); 0 while no task runs or a cycle runs.
    std::int64_t nextRunNs() const;
    // Waits until the task of the latest start has ended, its thread with it
    // (orderly teardown, tests).
    bool waitStopped(std::chrono::milliseconds timeout);

private:
    struct Shared;
    struct Run;
    static void task(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run);
    std::shared_ptr<Shared> shared_;
    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;   // the running task's kick and stop, or none
    std::shared_ptr<Run> last_;  // the latest task, running or ended
    std::thread thread_;         // the latest task's, until waitStopped joins it
};

}  // namespace velkar::sync
