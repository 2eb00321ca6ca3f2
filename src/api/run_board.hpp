// What the page shows of runs past and present: the one synchronisation
// that runs now, started from a page or by auto-sync (a second is refused
// while it does, whoever starts it), and
// per series how its last run ended and what its last run that changed
// something did, kept in a file beside config.json across restarts. Every
// change is told to the pages as a "run" event message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/event_hub.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace velkar::api {

// How one run of a series ended.
struct RunRecord {
    std::string series = {};
    std::string mode = {};  // "page" or "auto"
    std::int64_t at = 0;  // when it ended: ms since 1970 (UTC)
    // "up_to_date", "updated", "failed", "stopped" (cancelled or held back
    // with files left)
    std::string result = {};
    int filesUpdated = 0;
    int filesLeft = 0;              // still to fetch after the run (0: nothing left)
    std::int64_t bytesFetched = 0;  // what came from the server
    std::int64_t bytesTotal = 0;    // the sizes of the files updated
    int removed = 0;
    int keptAside = 0;
    int restored = 0;
    std::string errorKind = {};  // the failure's kind (failureKind), "" when none
    std::string server = {};     // the sync server's address; "" for the main one
};

// series, mode, at, result, files_updated, files_left, bytes_fetched,
// bytes_total, removed, kept_aside, restored, error_kind, server.
util::json::object toJson(const RunRecord& r);
std::optional<RunRecord> runRecordFromJson(const util::json::value& v);

// The record of an auto-sync series outcome.
RunRecord recordOf(const sync::SeriesOutcome& o);

class RunBoard {
public:
    // path "": kept in memory only. The clock dates the records.
    RunBoard(std::string path, EventHub hub, const util::Clock& clock = util::Clock::system());

    // The synchronisation while it runs: its context ends when its parent's
    // (the request's, the cycle's) does or when cancel() is called;
    // destroying it frees the board for the next one.
    class Run {
    public:
        Run(Run&&) = delete;
        ~Run();
        const util::Context& ctx() const { return ctx_; }

    private:
        friend class RunBoard;
        Run(RunBoard& b, util::Context ctx) : board_(b), ctx_(std::move(ctx)) {}
        RunBoard& board_;
        util::Context ctx_;
    };
    // Null while another synchronisation runs (its series in `busy`).
    // startedBy: "page" or "auto".
    std::unique_ptr<Run> begin(const std::string& series, const std::string& server, int files, std::int64_t bytes,
                               const util::Context& parent, std::string* busy = nullptr,
                               const std::string& startedBy = "page");
    // Ends the running synchronisation; false when none runs.
    bool cancel();

    // Stores the record (dated now unless it has a date) and tells the pages.
    void record(RunRecord r);

    // {"running": null or {"series","server","files","bytes","started","started_by"},
    //  "series": [{"series","server","last","last_change"}…] by server, then series}
    util::json::object toJson() const;

private:
    void save() const;  // under mu_
    void tell(std::string msg);

    const std::string path_;
    EventHub hub_;
    const util::Clock& clock_;
    mutable std::mutex mu_;
    struct Running {
        std::string series;
        std::string server;
        int files = 0;
        std::int64_t bytes = 0;
        std::int64_t started = 0;
        std::string startedBy;
        util::Context ctx;
    };
    std::optional<Running> running_;
    struct Kept {
        std::optional<RunRecord> last;
        std::optional<RunRecord> lastChange;
    };
    // By server and series.
    std::map<std::pair<std::string, std::string>, Kept> series_;
};

// The event message of a synchronisation that started:
// {"Bytes","Files","Series","Server","State":"started","phase":"run","started_by"};
// and of a run that ended: {"Record":{…},"Series","Server","State":"ended","phase":"run"}.
std::string encodeRunStarted(const std::string& series, const std::string& server, int files, std::int64_t bytes,
                             const std::string& startedBy = "page");
std::string encodeRunEnded(const RunRecord& r);

}  // namespace velkar::api
