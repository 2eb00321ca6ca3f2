// The event messages that report analysis and download progress to the
// pages, and the reporters that hand the engine's progress to the hub. The
// engine reports plain values through its callbacks; these words are what
// the page reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/event_hub.hpp"
#include "sync/analyse.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/download.hpp"
#include "util/clock.hpp"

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
// Files of one download still streaming, for the pages: at most one
// message per kTransferMessageInterval for the whole batch, however many
// transfers run, offered on a stream of its own (a lagging page gets the
// newest). The message, keys in byte order:
// {"Transfers":[{"Bytes":b,"File":f,"Size":s,"blocks":k,"resumed":r},…],"phase":"transfer"}
// with the bytes of each file written so far (a resumed beginning and blocks
// from local copies included), the beginning an earlier attempt left that
// this one continues after (resumed) and, for a file fetched by blocks, what
// local copies give of it (blocks); both 0 when they do not apply. A file
// leaves it once its FileReport is told.
inline constexpr auto kTransferMessageInterval = std::chrono::milliseconds(500);
class TransfersToHub {
public:
    TransfersToHub(EventHub hub, const util::Clock& clock);
    void transfer(const sync::TransferReport& r);
    void finished(const sync::FileReport& r);

private:
    struct State;
    std::shared_ptr<State> state_;
};
struct InFlight {
    std::string file;
    std::int64_t size = 0;
    std::int64_t bytes = 0;
    std::int64_t resumedFrom = 0;
    std::int64_t fromLocalCopies = 0;
};
std::string encodeTransfers(const std::vector<InFlight>& files);

// An auto-sync cycle's analysis steps (as above), files in flight (as
// above) and downloaded files;
// cycleEnded is left to the caller.
sync::AutoSyncEvents autoSyncToHub(EventHub hub);

}  // namespace velkar::api
