// The event messages that report analysis and download progress to the
// pages. Each function gives one encoded message (one JSON object, no line
// feed); who hands it to the event hub, and how, is the caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkar::sync {

// The download progress record, written in field order (no "phase").
struct Progress {
    std::int64_t Done = 0;
    std::int64_t Total = 0;
    double SpeedMBps = 0;
    std::int64_t ETA = 0;  // nanoseconds
    std::string File;
};
std::string encodeProgress(const Progress& p);

// {"Done":d,"File":f,"Total":t,"phase":"analysis"}
std::string encodeAnalysisProgress(int done, int total, std::string_view file);

// Auto-sync, when the analysis of a series failed:
// {"Done":0,"File":series,"Total":0,"error":"AutoSync Analyse fehlgeschlagen","phase":"analysis"}
std::string encodeAutoSyncFailure(std::string_view series);
// Auto-sync, when a series has nothing to update: {"Done":n,"File":series,"Total":n,"phase":"analysis"}
std::string encodeAutoSyncUpToDate(std::string_view series, int count);
// Auto-sync, per finished file: {"Done":d,"File":f,"SpeedMBps":s,"Total":t,"phase":"download"}
std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, std::string_view file);

}  // namespace velkar::sync
