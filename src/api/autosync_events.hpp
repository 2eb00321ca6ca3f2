// The auto-sync task's reports as event messages on the hub.
#pragma once

#include <string>

#include "api/event_hub.hpp"
#include "sync/autosync.hpp"

namespace velkar::api {

// Analysis progress, failure, up-to-date and download messages, each offered
// (never waited for). cycleEnded is left to the caller.
sync::AutoSyncEvents autoSyncEvents(EventHub& hub);

// {"Done":0,"File":series,"Total":0,"error":"AutoSync Analyse fehlgeschlagen","phase":"analysis"}
std::string encodeAutoSyncFailure(const std::string& series);
// {"Done":n,"File":series,"Total":n,"phase":"analysis"}
std::string encodeAutoSyncUpToDate(const std::string& series, int count);
// {"Done":d,"File":f,"SpeedMBps":s,"Total":t,"phase":"download"}
std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, const std::string& file);

}  // namespace velkar::api
