/*
 * Turns reports of the auto-sync task into JSON texts for the event hub. The failure, up-to-date
 * and download callbacks each encode their arguments and offer the result. They name no stream, so
 * all three share stream 0, where a newer message may replace an older one for a lagging page.
 */
#include "api/autosync_events.hpp"

#include "util/json.hpp"

namespace velkar::api {

std::string encodeAutoSyncFailure(const std::string& series) {
    return util::toJson(util::sortedObject({
        {"Done", 0},
        {"File", util::json::string(series)},
        {"Total", 0},
        {"error", "AutoSync Analyse fehlgeschlagen"},
        {"phase", "analysis"},
    }));
}

// The one count fills both fields: 12 becomes Done 12 of Total 12, which reads as finished.
std::string encodeAutoSyncUpToDate(const std::string& series, int count) {
    return util::toJson(util::sortedObject({
        {"Done", count},
        {"File", util::json::string(series)},
        {"Total", count},
        {"phase", "analysis"},
    }));
}

std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, const std::string& file) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"File", util::json::string(file)},
        {"SpeedMBps", speedMiBps},
        {"Total", total},
        {"phase", "download"},
    }));
}

sync::AutoSyncEvents autoSyncEvents(EventHub& hub) {
    sync::AutoSyncEvents ev;
    ev.analysisProgress = [](int done, int total, std::string_view file) { sendAnalysisProgress(done, total, file); };
    // Captures a copy of the hub, which shares its client set through state_, so the callback
    // doesn't depend on the caller's object. It is mutable because offer isn't const.
    ev.analysisFailed = [hub](const std::string& series) mutable { hub.offer(encodeAutoSyncFailure(series)); };
    ev.upToDate = [hub](const std::string& series, int count) mutable { hub.offer(encodeAutoSyncUpToDate(series, count)); };
    ev.downloadProgress = [hub](int done, int total, double speed, const std::string& file) mutable {
        hub.offer(encodeAutoSyncDownload(done, total, speed, file));
    };
    return ev;
}

}  // namespace velkar::api
