/*
 * Tracks the single run in progress and the finished runs of each series, and reports both as
 * JSON. begin() claims the one running slot, and the Run it returns holds that slot until it is
 * destroyed. record() files a finished run under its server and series, rewrites the board file
 * and then tells the hub. It doesn't touch the slot, so a run still shows as running until its Run
 * goes. One mutex guards the slot and the map, and messages go out after it is released.
 */
#include "api/run_board.hpp"

#include <limits>

#include "api/failure_kinds.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"

namespace velkar::api {
namespace {

// The file is small and read once; anything larger than this is not ours.
constexpr std::size_t kMaxBoardFile = 4 << 20;
constexpr int kBoardFormat = 1;

// Missing members and values that aren't integers, such as 1.5 or "7", read as 0. An unsigned
// value above the int64 maximum is held at that maximum, because a plain cast would turn it
// negative.
std::int64_t readInt(const util::json::object& o, std::string_view key) {
    const auto* v = util::findMember(o, key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : static_cast<std::int64_t>(v->get_uint64());
    return 0;
}

// Clamps to the range of int rather than truncating: -3 becomes 0, and 5000000000 becomes
// 2147483647 where int has 32 bits.
int readCount(const util::json::object& o, std::string_view key) {
    const std::int64_t n = readInt(o, key);
    return n < 0 ? 0 : n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

// Judges by what was done to files, not by the result: a failed run that updated 2 files first
// still counts, while bytes fetched or files left alone don't.
bool changedSomething(const RunRecord& r) { return r.filesUpdated > 0 || r.removed > 0 || r.keptAside > 0 || r.restored > 0; }

util::json::value recordOrNull(const std::optional<RunRecord>& r) {
    return r ? util::json::value(toJson(*r)) : util::json::value(nullptr);
}

}  // namespace

util::json::object toJson(const RunRecord& r) {
    util::json::object o;
    o.reserve(13);
    o.emplace("series", r.series);
    o.emplace("mode", r.mode);
    o.emplace("at", r.at);
    o.emplace("result", r.result);
    o.emplace("files_updated", r.filesUpdated);
    o.emplace("files_left", r.filesLeft);
    o.emplace("bytes_fetched", r.bytesFetched);
    o.emplace("bytes_total", r.bytesTotal);
    o.emplace("removed", r.removed);
    o.emplace("kept_aside", r.keptAside);
    o.emplace("restored", r.restored);
    o.emplace("error_kind", r.errorKind);
    o.emplace("server", r.server);
    return o;
}

// Strict on the strings, lenient on the numbers: all five strings must be readable and series must
// not be empty, else there is no record, whereas a missing or negative number becomes 0. An empty
// server passes, since it is a valid part of the key.
std::optional<RunRecord> runRecordFromJson(const util::json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    RunRecord r;
    if (!util::readString(o, "series", r.series) || r.series.empty() || !util::readString(o, "mode", r.mode) ||
        !util::readString(o, "result", r.result) || !util::readString(o, "error_kind", r.errorKind) ||
        !util::readString(o, "server", r.server))
        return std::nullopt;
    r.at = readInt(o, "at");
    r.filesUpdated = readCount(o, "files_updated");
    r.filesLeft = readCount(o, "files_left");
    r.bytesFetched = std::max<std::int64_t>(0, readInt(o, "bytes_fetched"));
    r.bytesTotal = std::max<std::int64_t>(0, readInt(o, "bytes_total"));
    r.removed = readCount(o, "removed");
    r.keptAside = readCount(o, "kept_aside");
    r.restored = readCount(o, "restored");
    return r;
}

// Leaves `at` at 0, which makes record() date it. errorKind stays empty unless the outcome carries
// an error.
RunRecord recordOf(const sync::SeriesOutcome& o) {
    RunRecord r;
    r.series = o.series;
    r.server = o.server;
    r.mode = "auto";
    switch (o.result) {
        case sync::SeriesOutcome::UpToDate: r.result = "up_to_date"; break;
        case sync::SeriesOutcome::Updated: r.result = "updated"; break;
        case sync::SeriesOutcome::Failed: r.result = "failed"; break;
        case sync::SeriesOutcome::Stopped: r.result = "stopped"; break;
    }
    r.filesUpdated = o.filesUpdated;
    r.filesLeft = o.filesLeft;
    r.bytesFetched = o.bytesFetched;
    r.bytesTotal = o.bytesUpdated;
    r.removed = o.filesRemoved;
    r.keptAside = o.filesKeptAside;
    r.restored = o.filesRestored;
    if (o.error) r.errorKind = failureKind(*o.error);
    return r;
}

std::string encodeRunStarted(const std::string& series, const std::string& server, int files, std::int64_t bytes,
                             const std::string& startedBy) {
    return util::toJson(util::sortedObject({
        {"Bytes", bytes},
        {"Files", files},
        {"Series", util::json::string(series)},
        {"Server", util::json::string(server)},
        {"State", "started"},
        {"phase", "run"},
        {"started_by", util::json::string(startedBy)},
    }));
}

std::string encodeRunEnded(const RunRecord& r) {
    return util::toJson(util::sortedObject({
        {"Record", toJson(r)},
        {"Series", util::json::string(r.series)},
        {"Server", util::json::string(r.server)},
        {"State", "ended"},
        {"phase", "run"},
    }));
}

RunBoard::RunBoard(std::string path, EventHub hub, const util::Clock& clock)
    : path_(std::move(path)), hub_(std::move(hub)), clock_(clock) {
    if (path_.empty()) return;
    auto text = platform::readWholeFile(path_, kMaxBoardFile);
    if (!text) return;  // none yet
    auto doc = util::parseWhole(*text);
    if (!doc || !doc->is_object()) {
        util::logf("Warnung: {} unlesbar, die letzten Abgleiche sind vergessen", path_);
        return;
    }
    const auto* list = util::findMember(doc->get_object(), "series");
    if (!list || !list->is_array()) return;
    for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const auto* last = util::findMember(item.get_object(), "last");
        const auto* change = util::findMember(item.get_object(), "last_change");
        Kept k;
        if (last) k.last = runRecordFromJson(*last);
        if (change) k.lastChange = runRecordFromJson(*change);
        // The file has no separate key, so it is rebuilt from the record itself, `last` first. An
        // entry with neither record readable is dropped, and of two entries with the same key the
        // later wins. `any` points into k, which is fine here: the key copies its strings before
        // the assignment moves k's contents.
        const RunRecord* any = k.last ? &*k.last : k.lastChange ? &*k.lastChange : nullptr;
        if (any) series_[{any->server, any->series}] = std::move(k);
    }
}

// Takes mu_, so a Run must not be destroyed by code that already holds it, and the board must
// outlive the Run.
RunBoard::Run::~Run() {
    std::lock_guard lk(board_.mu_);
    board_.running_.reset();
}

std::unique_ptr<RunBoard::Run> RunBoard::begin(const std::string& series, const std::string& server, int files,
                                               std::int64_t bytes, const util::Context& parent, std::string* busy,
                                               const std::string& startedBy) {
    auto ctx = parent.withCancel();
    {
        // Test and claim happen under one lock, so of two simultaneous callers just one gets the
        // slot.
        std::lock_guard lk(mu_);
        if (running_) {
            if (busy) *busy = running_->series;
            return nullptr;
        }
        running_ = Running{series, server, files, bytes, clock_.wallNs() / 1000000, startedBy, ctx};
    }
    tell(encodeRunStarted(series, server, files, bytes, startedBy));
    // The constructor of Run is private to RunBoard, so std::make_unique could not call it.
    return std::unique_ptr<Run>(new Run(*this, ctx));
}

// Only signals the context. The slot stays taken until the Run is destroyed, so begin() keeps
// refusing meanwhile and a repeated cancel() still returns true.
bool RunBoard::cancel() {
    std::lock_guard lk(mu_);
    if (!running_) return false;
    running_->ctx.cancel();
    return true;
}

void RunBoard::record(RunRecord r) {
    if (r.at == 0) r.at = clock_.wallNs() / 1000000;
    {
        std::lock_guard lk(mu_);
        Kept& k = series_[{r.server, r.series}];
        // If a run updates 3 files and the next finds nothing to do, `last` holds the second and
        // lastChange still the first.
        if (changedSomething(r)) k.lastChange = r;
        k.last = r;
        // Saved before mu_ is released, so file writes follow the order of the changes. A failed
        // write is only logged: the record stays in memory and the pages are still told.
        save();
    }
    tell(encodeRunEnded(r));
}

util::json::object RunBoard::toJson() const {
    std::lock_guard lk(mu_);
    util::json::object o;
    if (running_) {
        util::json::object run;
        run.emplace("series", running_->series);
        run.emplace("server", running_->server);
        run.emplace("files", running_->files);
        run.emplace("bytes", running_->bytes);
        run.emplace("started", running_->started);
        run.emplace("started_by", running_->startedBy);
        o.emplace("running", std::move(run));
    } else {
        o.emplace("running", nullptr);
    }
    util::json::array list;
    for (const auto& [key, k] : series_) {
        util::json::object e;
        e.emplace("series", key.second);
        e.emplace("server", key.first);
        e.emplace("last", recordOrNull(k.last));
        e.emplace("last_change", recordOrNull(k.lastChange));
        list.emplace_back(std::move(e));
    }
    o.emplace("series", std::move(list));
    return o;
}

// Doesn't lock: mu_ isn't recursive and record() already holds it. Entries carry no server or
// series of their own, as the constructor takes both from the records.
void RunBoard::save() const {
    if (path_.empty()) return;
    util::json::object doc;
    doc.emplace("format", kBoardFormat);
    util::json::array list;
    for (const auto& [key, k] : series_) {
        util::json::object e;
        e.emplace("last", recordOrNull(k.last));
        e.emplace("last_change", recordOrNull(k.lastChange));
        list.emplace_back(std::move(e));
    }
    doc.emplace("series", std::move(list));
    platform::ReplaceOptions opt;
    // Without a sync ahead of the rename, a power cut could leave a renamed file with missing
    // contents, and the history would be lost at the next start.
    opt.syncBeforeRename = true;
    if (auto st = platform::replaceFile(path_, util::toJsonIndented(doc), opt); !st)
        util::logf("Warnung: {} nicht gespeichert: {}", path_, st.error().text());
}

void RunBoard::tell(std::string msg) { hub_.send(std::move(msg)); }

}  // namespace velkar::api
