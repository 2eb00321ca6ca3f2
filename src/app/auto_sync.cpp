/*
 * Builds the scheduler by filling a sync::AutoSyncDeps with callbacks: settings, analysis,
 * download, hub events and a notice at the cycle's end. Settings and language are loaded from the
 * stored config inside the callbacks, so an edit counts from the next call on. The folder to work
 * in arrives as a parameter and is wrapped by rootOnly.
 */
#include "app/auto_sync.hpp"

#include <algorithm>

#include "api/autosync_events.hpp"
#include "api/event_hub.hpp"
#include "shell/autosync_notice.hpp"
#include "shell/config_store.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"
#include "util/log.hpp"

namespace velkar::app {
namespace {

sync::AutoSyncSettings readSettings() {
    const shell::Config cfg = shell::loadConfig();
    return {cfg.AutoSyncEnabled, cfg.autoSyncSeries(), cfg.AssettoCorsaDir};
}

// The other fields keep their defaults, so analyse and download see the folder they were handed,
// not one read again from the stored settings.
shell::Config rootOnly(const std::string& root) {
    shell::Config cfg;
    cfg.AssettoCorsaDir = root;
    return cfg;
}

}  // namespace

std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(NoticeSink notice) {
    sync::AutoSyncDeps deps;
    deps.readSettings = readSettings;
    deps.work.analyse = [](const util::Context& ctx, const std::string& root, const std::string& series,
                           const sync::AnalysisReporter& report) {
        return sync::analyse(ctx, rootOnly(root), series, report);
    };
    deps.work.download = [](const util::Context& ctx, const std::string& root, const std::string& series,
                            const std::vector<sync::FileInfo>& entries, int parallel,
                            const sync::DownloadReporter& report) {
        return sync::download(ctx, rootOnly(root), series, entries, parallel, report);
    };
    deps.events = api::autoSyncEvents(api::wsHub());
    // At most one notice per cycle, in the language stored when it ends.
    deps.events.cycleEnded = [notice = std::move(notice)](const sync::AutoSyncSummary& s) {
        auto text = shell::autoSyncNotice(shell::loadConfig().Language, s.filesUpdated, s.filesFailed,
                                          s.updatedSeries, s.failedSeries);
        // Without a text the cycle ends with neither a notice nor a log line.
        if (!text) return;
        if (notice) notice(text->title, text->body);
        else {
            // Without a sink the body becomes one log line, its line breaks turned into spaces.
            std::string line = text->body;
            std::replace(line.begin(), line.end(), '\n', ' ');
            util::logf("autosync: {}", line);
        }
    };
    return std::make_shared<sync::AutoSyncScheduler>(std::move(deps));
}

}  // namespace velkar::app
