/*
 * Turns progress values into JSON messages and passes them to the event hub. The encoders are pure
 * functions. The three hand-over functions wrap them in callbacks that hold their own copy of the
 * hub, so the callbacks can outlive the call that made them. Analysis steps are offered on a
 * stream, where newer steps may replace older ones, while everything else is sent as a message of
 * its own. For manual downloads, two callbacks share a small locked table that joins a file's
 * outcome to its later report.
 */
#include "api/progress_events.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/json.hpp"

namespace velkar::api {

// The order of the emplace calls is the order of the keys in the text, so a new field belongs
// where the record declares it.
std::string encodeProgress(const Progress& p) {
    util::json::object o;
    o.reserve(6);
    o.emplace("Done", p.Done);
    o.emplace("Total", p.Total);
    o.emplace("SpeedMBps", p.SpeedMBps);
    o.emplace("ETA", p.ETA);
    o.emplace("File", p.File);
    o.emplace("Fetched", p.Fetched);
    return util::toJson(o);
}

std::string encodeAnalysisProgress(int done, int total, std::string_view file) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"File", util::json::string(file.data(), file.size())},
        {"Total", total},
        {"phase", "analysis"},
    }));
}

std::string encodeAutoSyncFailure(std::string_view series) {
    return util::toJson(util::sortedObject({
        {"Done", 0},
        {"File", util::json::string(series.data(), series.size())},
        {"Total", 0},
        {"error", "AutoSync Analyse fehlgeschlagen"},
        {"phase", "analysis"},
    }));
}

// The count fills both numbers, so 12 files read as 12 of 12, a finished analysis.
std::string encodeAutoSyncUpToDate(std::string_view series, int count) {
    return util::toJson(util::sortedObject({
        {"Done", count},
        {"File", util::json::string(series.data(), series.size())},
        {"Total", count},
        {"phase", "analysis"},
    }));
}

std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, std::string_view file,
                                   std::int64_t fetched) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"Fetched", fetched},
        {"File", util::json::string(file.data(), file.size())},
        {"SpeedMBps", speedMiBps},
        {"Total", total},
        {"phase", "download"},
    }));
}

sync::AnalysisReporter analysisToHub(EventHub hub) {
    // The stream is made once, when the reporter is built, and not per step: all steps of one
    // reporter replace each other, and a second reporter gets a stream of its own.
    return [hub, stream = EventHub::newStream()](int done, int total, std::string_view file) mutable {
        hub.offer(encodeAnalysisProgress(done, total, file), stream);
    };
}

DownloadFeed downloadToHub(EventHub hub) {
    // Each file's bytes from its outcome until its report, by path: both run
    // on the worker of that file, one right after the other.
    struct Pending {
        std::mutex mu;
        // A multimap, because two workers may hold the same path at once; each outcome then keeps
        // its own entry.
        std::unordered_multimap<std::string, std::int64_t> fetched;
    };
    // Shared by both callbacks, which live on after this function returns.
    auto pending = std::make_shared<Pending>();
    DownloadFeed feed;
    feed.outcome = [pending](const sync::FileOutcome& o) {
        std::lock_guard lk(pending->mu);
        pending->fetched.emplace(o.entry.RelativePath, o.fetchedBytes);
    };
    feed.report = [hub, pending](int done, int total, double speed, std::chrono::seconds eta,
                                 const std::string& file) mutable {
        Progress p;
        {
            std::lock_guard lk(pending->mu);
            // One report takes out one entry, so the table doesn't grow over a long download.
            // Without a recorded outcome Fetched stays 0. The lock ends with this block, before
            // encoding and sending.
            if (auto it = pending->fetched.find(file); it != pending->fetched.end()) {
                p.Fetched = it->second;
                pending->fetched.erase(it);
            }
        }
        p.Done = done;
        p.Total = total;
        p.SpeedMBps = speed;
        // Whole seconds become nanoseconds: 90 s is written as 90000000000.
        p.ETA = std::chrono::duration_cast<std::chrono::nanoseconds>(eta).count();
        p.File = file;
        hub.send(encodeProgress(p));
    };
    return feed;
}

sync::AutoSyncEvents autoSyncToHub(EventHub hub) {
    sync::AutoSyncEvents ev;
    ev.analysisProgress = analysisToHub(hub);
    ev.analysisFailed = [hub](const std::string& series) mutable { hub.send(encodeAutoSyncFailure(series)); };
    ev.upToDate = [hub](const std::string& series, int count) mutable {
        hub.send(encodeAutoSyncUpToDate(series, count));
    };
    // Here the byte count arrives with the call itself, so no table is needed to join it.
    ev.downloadProgress = [hub](int done, int total, double speed, const std::string& file,
                                std::int64_t fetched) mutable {
        hub.send(encodeAutoSyncDownload(done, total, speed, file, fetched));
    };
    return ev;
}

}  // namespace velkar::api
