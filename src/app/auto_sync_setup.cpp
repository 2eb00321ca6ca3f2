#include "app/auto_sync_setup.hpp"

#include <mutex>
#include <optional>

#include "api/progress_events.hpp"
#include "platform/game_process.hpp"
#include "platform/memory.hpp"
#include "shell/auto_sync_notice.hpp"
#include "shell/config_store.hpp"
#include "util/day_window.hpp"
#include "app/runtime.hpp"

namespace velkar::app {

std::function<bool()> makeGameWatch(std::chrono::milliseconds maxAge) {
    struct Watch {
        std::mutex mu;
        std::optional<std::chrono::steady_clock::time_point> lookedAt;
        bool running = false;
    };
    auto w = std::make_shared<Watch>();
    return [w, maxAge] {
        std::lock_guard lk(w->mu);
        const auto now = std::chrono::steady_clock::now();
        if (!w->lookedAt || now - *w->lookedAt >= maxAge) {
            w->running = platform::anyProcessNamed(platform::gameProgramNames());
            w->lookedAt = now;
        }
        return w->running;
    };
}

sync::AutoSyncSettings autoSyncSettingsOf(const shell::Config& cfg) {
    sync::AutoSyncSettings s{cfg.AutoSyncEnabled, cfg.autoSyncSeries(), cfg.AssettoCorsaDir};
    s.waitForGame = cfg.AutoSyncWaitForGame;
    if (cfg.QuietHoursEnabled) {
        auto start = util::parseClockTime(cfg.QuietHoursStart), end = util::parseClockTime(cfg.QuietHoursEnd);
        if (start && end && *start != *end) s.quietHours = util::DayWindow{*start, *end};
    }
    s.limitBytesPerSecond = cfg.AutoSyncLimitMiBps * 1048576.0;
    s.removeDropped = cfg.AutoSyncRemoveDropped;
    for (const auto& other : cfg.SyncServers)
        if (auto url = syncBaseURL(other.url)) s.otherServers.push_back({std::move(*url), other.autoSyncSeries});
    return s;
}

std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(sync::Engines engines,
                                                               std::shared_ptr<const shell::ConfigStore> config,
                                                               std::chrono::milliseconds interval, api::EventHub hub,
                                                               std::shared_ptr<shell::Notifier> notices,
                                                               std::string openOnClick,
                                                               std::function<bool()> gameRunning,
                                                               std::shared_ptr<api::RunBoard> runs) {
    sync::AutoSyncDeps deps;
    deps.engine = engines.front();
    deps.otherEngines.assign(engines.begin() + 1, engines.end());
    deps.readSettings = [config] { return autoSyncSettingsOf(config->load()); };
    deps.gameRunning = std::move(gameRunning);

    // The task never waits for a page: analysis steps are offered, outcomes
    // and downloaded files reach every page in order.
    deps.events = api::autoSyncToHub(hub);
    if (runs) {
        deps.events.seriesEnded = [runs](const sync::SeriesOutcome& o) { runs->record(api::recordOf(o)); };
        // A series' download takes the board's one slot, as a page's does:
        // neither starts while the other runs, and the page's Cancel stops it.
        deps.claimRun = [runs](const std::string& series, const std::string& server, int files, std::int64_t bytes,
                               const util::Context& parent, std::string& busy) -> std::optional<sync::RunClaim> {
            std::shared_ptr<api::RunBoard::Run> run = runs->begin(series, server, files, bytes, parent, &busy, "auto");
            if (!run) return std::nullopt;
            return sync::RunClaim{run->ctx(), run};
        };
    }
    // At most one notice per cycle, in the language stored when it ends. A
    // series that keeps failing is told once, not at every interval. Cycles
    // never overlap, so the memory of the last failures needs no lock.
    auto lastFailed = std::make_shared<std::vector<std::string>>();
    deps.events.cycleEnded = [notices = std::move(notices), url = std::move(openOnClick), lastFailed,
                              config](const sync::AutoSyncSummary& s) {
        // The cycle's series are done with: their memory goes back while the app idles.
        platform::returnFreeMemory();
        std::vector<std::string> failures = s.failedSeries;
        failures.insert(failures.end(), s.refusedSeries.begin(), s.refusedSeries.end());
        failures.insert(failures.end(), s.staleSeries.begin(), s.staleSeries.end());
        const bool sameFailures = failures == *lastFailed;
        *lastFailed = std::move(failures);
        const shell::InstallationChanges changes{s.filesRemoved, s.filesKeptAside, s.filesRestored};
        if (s.filesUpdated == 0 && s.filesFailed == 0 && sameFailures && changes.removed == 0 &&
            changes.keptAside == 0 && changes.restored == 0)
            return;
        auto notice = shell::autoSyncNotice(config->load().Language, s.filesUpdated, s.filesFailed, s.updatedSeries,
                                            s.failedSeries, s.refusedSeries, s.bytesUpdated, s.bytesFetched,
                                            s.staleSeries, changes);
        if (!notice) return;
        notice->openOnClick = url;
        notices->post(std::move(*notice));
    };
    return std::make_shared<sync::AutoSyncScheduler>(std::move(deps), interval);
}

}  // namespace velkar::app
