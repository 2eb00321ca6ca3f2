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
#include <string>
#include <string_view>
#include <vector>

#include "sync/analyse.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "sync/file_info.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// What a cycle needs of the stored settings, read anew at every cycle.
struct AutoSyncSettings {
    bool enabled = false;
    std::vector<std::string> series;
    std::string root;
};

// What one cycle did, for a summary to the player.
struct AutoSyncSummary {
    int filesUpdated = 0;                    // written into place by the downloader
    int filesFailed = 0;                     // listed for download but not landed
    std::vector<std::string> failedSeries;   // analysis or download failed
    std::vector<std::string> updatedSeries;  // at least one file landed
};

// Every member may be left empty.
struct AutoSyncEvents {
    AnalysisReporter analysisProgress;
    std::function<void(const std::string& series)> analysisFailed;
    std::function<void(const std::string& series, int count)> upToDate;
    std::function<void(int done, int total, double speedMiBps, const std::string& file)> downloadProgress;
    // After every cycle that read an enabled configuration with a root.
    std::function<void(const AutoSyncSummary&)> cycleEnded;
};

// What the task and its cycles use. The engine is shared so that a cycle
// still running when its owner is gone uses nothing freed.
struct AutoSyncDeps {
    std::shared_ptr<const Engine> engine;
    std::function<AutoSyncSettings()> readSettings;
    AutoSyncEvents events;
};

// The interval the text of AC_AUTOSYNC_INTERVAL_MIN names: 1..1440 minutes,
// else 15.
std::chrono::minutes getAutoSyncInterval(std::string_view text);

inline constexpr auto kAutoSyncSeriesDeadline = std::chrono::minutes(30);
inline constexpr int kAutoSyncParallel = kDefaultParallelism;

// One pass over the configured series. `alive` ends only when the owner of
// the scheduler goes away; each series gets its own deadline below it.
// Returns false when another cycle was running and this one was skipped.
bool runAutoSyncCycle(const AutoSyncDeps& deps, std::atomic<int>& cycleRunning,
                      const util::Context& alive = util::Context::background());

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
    // Waits until the task of the latest start has ended (orderly teardown, tests).
    bool waitStopped(std::chrono::milliseconds timeout) const;

private:
    struct Shared;
    struct Run;
    static void task(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run);
    std::shared_ptr<Shared> shared_;
    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;   // the running task's kick and stop, or none
    std::shared_ptr<Run> last_;  // the latest task, running or ended
};

}  // namespace velkar::sync
