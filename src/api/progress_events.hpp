// The event messages that report analysis and download progress to the
// pages, and the reporters that hand the engine's progress to the hub. The
// engine reports plain values through its callbacks; these words are what
// the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/event_hub.hpp"
#include "sync/analyse.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/download.hpp"

namespace velkar::api {

// The download progress record, written in field order (no "phase").
struct Progress {
    std::int64_t Done = 0;
    std::int64_t Total = 0;
    double SpeedMBps = 0;
    std::int64_t ETA = 0;  // nanoseconds
    std::string File;
    // Bytes of this file that came from the server: less than its size when
    // a partial download was resumed, 0 when it was installed already. Pages
    // count these, not the sizes, as what was transferred.
    std::int64_t Fetched = 0;
};
std::string encodeProgress(const Progress& p);

// {"Done":d,"File":f,"Total":t,"phase":"analysis"}
std::string encodeAnalysisProgress(int done, int total, std::string_view file);

// Auto-sync, when the analysis of a series failed:
// {"Done":0,"File":series,"Total":0,"error":"AutoSync Analyse fehlgeschlagen","phase":"analysis"}
std::string encodeAutoSyncFailure(std::string_view series);
// Auto-sync, when a series has nothing to update: {"Done":n,"File":series,"Total":n,"phase":"analysis"}
std::string encodeAutoSyncUpToDate(std::string_view series, int count);
// Auto-sync, per finished file:
// {"Done":d,"Fetched":bytes,"File":f,"SpeedMBps":s,"Total":t,"phase":"download"}
std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, std::string_view file,
                                   std::int64_t fetched = 0);

// The hand-overs never wait, so no page ever holds the engine. The hub is
// copied: copies share its clients.

// Analysis steps, offered on a stream of their own: a lagging page sees
// fewer steps of this analysis, but always its newest (the last one too).
sync::AnalysisReporter analysisToHub(EventHub hub);
// One progress record per finished file, to every page in order.
sync::FileReporter downloadToHub(EventHub hub);
// The progress record of a finished file.
Progress progressOf(const sync::FileReport& r);
// An auto-sync cycle's analysis steps (as above) and downloaded files;
// cycleEnded is left to the caller.
sync::AutoSyncEvents autoSyncToHub(EventHub hub);

}  // namespace velkar::api
