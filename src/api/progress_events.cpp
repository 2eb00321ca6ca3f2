/*
 * Turns the sync engine's progress callbacks into JSON text and hands it to the event hub. The
 * encoders build the messages, and the ToHub functions wrap them in callbacks that hold their own
 * copy of the hub. Messages that a newer one replaces, such as analysis steps and bytes in flight,
 * go through offer() with a stream number; finished files and auto-sync results go through send().
 * State that changes between calls sits in TransfersToHub: a mutex-guarded list that transfer()
 * fills and finished() empties, so both must reach the same object or a copy of it.
 */
#include "api/progress_events.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "util/json.hpp"

namespace velkar::api {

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
    // Keys are listed in byte order, upper case before lower, which puts "phase" after "Total".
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

// Done equals Total, so a count of 12 reads as 12 of 12. A count of 0 gives the same numbers as a
// failure; only the "error" key tells the two apart.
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
    // The stream number is drawn once, when the reporter is made, so all its steps share one
    // stream and a second reporter gets another.
    return [hub, stream = EventHub::newStream()](int done, int total, std::string_view file) mutable {
        hub.offer(encodeAnalysisProgress(done, total, file), stream);
    };
}

// The ETA becomes a plain nanosecond count: 1.5 s is written as 1500000000.
Progress progressOf(const sync::FileReport& r) {
    return {.Done = r.done,
            .Total = r.total,
            .SpeedMBps = r.speedMiBps,
            .ETA = std::chrono::duration_cast<std::chrono::nanoseconds>(r.eta).count(),
            .File = r.entry.RelativePath,
            .Fetched = r.fetchedBytes};
}

sync::FileReporter downloadToHub(EventHub hub) {
    return [hub](const sync::FileReport& r) mutable { hub.send(encodeProgress(progressOf(r))); };
}

std::string encodeTransfers(const std::vector<InFlight>& files) {
    util::json::array list;
    list.reserve(files.size());
    for (const auto& f : files) {
        list.push_back(util::sortedObject({
            {"Bytes", f.bytes},
            {"File", util::json::string(f.file)},
            {"Size", f.size},
            {"blocks", f.fromLocalCopies},
            {"resumed", f.resumedFrom},
        }));
    }
    return util::toJson(util::sortedObject({{"Transfers", std::move(list)}, {"phase", "transfer"}}));
}

struct TransfersToHub::State {
    State(EventHub h, const util::Clock& c) : hub(std::move(h)), clock(c) {}
    EventHub hub;
    // Held by reference: the clock must outlive every copy of the TransfersToHub.
    const util::Clock& clock;
    std::uint64_t stream = EventHub::newStream();
    std::mutex mu;
    // In start order; a batch runs a few dozen transfers at most at once.
    std::vector<InFlight> files;
    // Empty until the first message, so the first report goes out without waiting.
    std::optional<util::Clock::TimePoint> last;
};

TransfersToHub::TransfersToHub(EventHub hub, const util::Clock& clock)
    : state_(std::make_shared<State>(std::move(hub), clock)) {}

void TransfersToHub::transfer(const sync::TransferReport& r) {
    std::string msg;
    {
        std::lock_guard lk(state_->mu);
        auto& files = state_->files;
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.file == r.entry.RelativePath; });
        const InFlight now{r.entry.RelativePath, r.entry.Size, r.bytes, r.resumedFrom, r.fromLocalCopies};
        if (it == files.end())
            files.push_back(now);
        else
            *it = now;
        const auto t = state_->clock.now();
        // The list is already updated here, so a skipped report is not lost: with reports at 0,
        // 200 and 500 ms, the message at 500 also carries what came at 200.
        if (state_->last && t - *state_->last < kTransferMessageInterval) return;
        state_->last = t;
        msg = encodeTransfers(files);
    }
    // Offered after the lock is released, so other transfers can report meanwhile.
    state_->hub.offer(std::move(msg), state_->stream);
}

void TransfersToHub::finished(const sync::FileReport& r) {
    std::lock_guard lk(state_->mu);
    // Sends nothing itself; the file is missing from the next message transfer() builds. A file
    // that was never listed is no error.
    std::erase_if(state_->files, [&](const auto& f) { return f.file == r.entry.RelativePath; });
}

sync::AutoSyncEvents autoSyncToHub(EventHub hub) {
    sync::AutoSyncEvents ev;
    ev.analysisProgress = analysisToHub(hub);
    ev.analysisFailed = [hub](const std::string& series) mutable { hub.send(encodeAutoSyncFailure(series)); };
    ev.upToDate = [hub](const std::string& series, int count) mutable {
        hub.send(encodeAutoSyncUpToDate(series, count));
    };
    // The bytes of the files still streaming, as for a page's download: a
    // page that follows the cycle's run moves its bar inside a large file.
    TransfersToHub inFlight(hub, util::Clock::system());
    // This copy and the one in fileDone share one State, so a finished file leaves the list this
    // callback fills.
    ev.transfer = [inFlight](const sync::TransferReport& r) mutable { inFlight.transfer(r); };
    ev.fileDone = [hub, inFlight](const sync::FileReport& r) mutable {
        // Dropped before the send, so a transfer message built after the download record no longer
        // lists the file, unless it is reported again.
        inFlight.finished(r);
        hub.send(encodeAutoSyncDownload(r.done, r.total, r.speedMiBps, r.entry.RelativePath, r.fetchedBytes));
    };
    return ev;
}

}  // namespace velkar::api
