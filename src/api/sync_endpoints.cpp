// Series list, analysis and download: thin handlers over the sync engine.
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "api/event_hub.hpp"
#include "api/failure_kinds.hpp"
#include "api/progress_events.hpp"
#include "api/run_board.hpp"
#include "platform/files.hpp"
#include "shell/config_store.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/community.hpp"
#include "sync/download.hpp"
#include "util/json.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::api {
namespace {

constexpr std::string_view kRootNotConfigured =
    "AssettoCorsa root ist nicht konfiguriert. Bitte wähle die AssettoCorsa.exe in den Einstellungen (Native Dialog).";
constexpr std::string_view kRootNotADirectory = "AssettoCorsa root existiert nicht oder ist kein Verzeichnis";

// The stored configuration with the page's root hint standing in for the
// root, for this request only.
shell::Config effectiveCfgFromHeader(const shell::ConfigStore& config, const Request& req) {
    shell::Config cfg = config.load();
    if (auto hint = req.header("X-Assetto-Root"); !hint.empty()) cfg.AssettoCorsaDir = std::string(hint);
    return cfg;
}

// Answers 400 and returns false when the root is unusable.
bool checkRoot(const shell::Config& cfg, Response& res) {
    if (util::trimSpace(cfg.AssettoCorsaDir).empty()) {
        answerError(res, {Fault::BadInput, std::string(kRootNotConfigured), "root_not_set"});
        return false;
    }
    // A NUL would let the query look at a shorter path than the one used later.
    if (cfg.AssettoCorsaDir.find('\0') != std::string::npos ||
        platform::entryKind(cfg.AssettoCorsaDir) != platform::EntryKind::Directory) {
        answerError(res, {Fault::BadInput, std::string(kRootNotADirectory), "root_missing"});
        return false;
    }
    return true;
}

// A decimal integer with an optional sign; anything else is 0, and a value
// out of range becomes the nearest one that fits.
std::int64_t parseParallel(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return 0;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        int d = s[i] - '0';
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            // Keep checking the rest is digits before saturating.
            for (; i < s.size(); ++i)
                if (s[i] < '0' || s[i] > '9') return 0;
            return neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        v = v * 10 + d;
    }
    return neg ? -v : v;
}

}  // namespace

void getSeriesList(const sync::Engine& engine, Request& req, Response& res) {
    auto names = sync::fetchSeriesList(req.ctx, engine);
    if (!names) {
        answerError(res, {Fault::Upstream, names.error().text(), failureKind(names.error())});
        return;
    }
    // The community's profile is read with its series list; a refused or
    // missing one only leaves the page without the community's name.
    (void)sync::refreshCommunityProfile(req.ctx, engine);
    writeJson(res, 200, util::stringList(*names, util::EmptyList::Null), JsonType::Sniffed);
}

void postAnalyse(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
                 Request& req, Response& res) {
    std::string series = req.params["series"];
    shell::Config cfg = effectiveCfgFromHeader(config, req);
    if (!checkRoot(cfg, res)) return;
    auto result = sync::analyse(req.ctx, engine, cfg.AssettoCorsaDir, series, analysisToHub(hub), nullptr,
                                sync::BlockEstimates::Make);
    if (!result) {
        const std::string kind = failureKind(result.error());
        // A page that went away decided nothing about the series.
        if (!req.ctx.done())
            board.record({.series = series,
                          .mode = "page",
                          .result = "failed",
                          .errorKind = kind,
                          .server = std::string(req.query("server"))});
        answerError(res, {Fault::Upstream, result.error().text(), kind});
        return;
    }
    // Nothing to do is an end state the page keeps showing.
    if (result->FilesToUpdate.empty() && result->Removals.empty())
        board.record({.series = series, .mode = "page", .result = "up_to_date", .server = std::string(req.query("server"))});
    writeJson(res, 200, sync::toJson(*result));
}

namespace {

// A page's download of a series through the one slot the board has: the
// files' reports to every page (the bytes in flight merged), failed files
// counted, the outcome recorded. Answers the request unless it returns true
// (then the caller adds what it tells).
struct PageRun {
    std::int64_t fetched = 0;
    sync::SwitchReport report;
};

bool runPageDownload(const sync::Engine& engine, EventHub& hub, RunBoard& board, const shell::Config& cfg,
                     const std::string& series, const std::vector<protocol::FileInfo>& entries, std::int64_t parallel,
                     sync::DownloadOptions options, Request& req, Response& res, PageRun& out) {
    std::int64_t bytes = 0;
    for (const auto& e : entries) bytes = util::addSaturating(bytes, e.Size);
    std::string busy;
    const std::string server(req.query("server"));
    auto run = board.begin(series, server, static_cast<int>(entries.size()), bytes, req.ctx, &busy);
    if (!run) {
        answerError(res, {Fault::Busy, "Ein Abgleich läuft bereits: " + busy, "sync_running"});
        return false;
    }
    // The player may have the auto-sync limit hold for the page's downloads too.
    if (cfg.LimitPageDownloads && cfg.AutoSyncLimitMiBps > 0) {
        engine.setDownloadLimit(cfg.AutoSyncLimitMiBps * 1048576.0);
        options.limit = &engine.downloadLimit();
    }
    // A file that failed (disk full, read-only folder, server error) makes
    // the answer an error: a 204 would have the page report the
    // synchronisation as complete while the installation is not.
    std::mutex failMu;
    std::size_t failed = 0;
    int installed = 0;
    std::int64_t installedBytes = 0;
    std::string firstFailure, firstKind;
    TransfersToHub inFlight(hub, engine.clock());
    options.onTransfer = [&inFlight](const sync::TransferReport& r) { inFlight.transfer(r); };
    options.onFile = [&, toHub = downloadToHub(hub)](const sync::FileReport& r) {
        inFlight.finished(r);
        {
            std::lock_guard lk(failMu);
            out.fetched = util::addSaturating(out.fetched, r.fetchedBytes);
            if (r.installed()) {
                ++installed;
                installedBytes = util::addSaturating(installedBytes, r.entry.Size);
            }
            if (r.error && failed++ == 0) {
                firstFailure = r.entry.RelativePath + ": " + r.error->text();
                firstKind = failureKind(*r.error);
            }
        }
        toHub(r);
    };
    // A series switched whole installs all its files or none.
    bool switched = !engine.ledgers().enabled();
    options.onSwitch = [&](const sync::SwitchReport& r) {
        switched = true;
        out.report = r;
    };
    auto st = sync::download(run->ctx(), engine, cfg.AssettoCorsaDir, series, entries, parallel, options);
    if (!switched) installed = 0, installedBytes = 0;
    RunRecord rec{.series = series, .mode = "page", .server = server};
    rec.filesUpdated = installed;
    rec.filesLeft = static_cast<int>(entries.size()) - installed;
    rec.bytesFetched = switched ? out.fetched : 0;
    rec.bytesTotal = installedBytes;
    rec.removed = static_cast<int>(out.report.removed.size());
    rec.keptAside = static_cast<int>(out.report.keptAside.size());
    rec.restored = static_cast<int>(out.report.restored.size());
    const bool stopped = run->ctx().done();
    run.reset();  // the next run may start once this one is recorded
    // Failed files are named first; a series switched whole then kept its old state.
    if (failed > 0 || !st) {
        ApiError err = failed > 0 ? ApiError{Fault::Upstream,
                                             std::to_string(failed) + " von " + std::to_string(entries.size()) +
                                                 " Dateien fehlgeschlagen, zuerst " + firstFailure,
                                             firstKind}
                                  : ApiError{Fault::Upstream, st.error().text(), failureKind(st.error())};
        rec.result = stopped && (err.kind == "cancelled" || err.kind.empty()) ? "stopped" : "failed";
        rec.errorKind = err.kind;
        board.record(std::move(rec));
        answerError(res, err);
        return false;
    }
    rec.result = rec.filesUpdated > 0 || rec.removed > 0 || rec.keptAside > 0 || rec.restored > 0 ? "updated"
                                                                                                  : "up_to_date";
    board.record(std::move(rec));
    return true;
}

}  // namespace

void postDownload(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
                  Request& req, Response& res) {
    std::string series = req.params["series"];
    std::int64_t parallel = parseParallel(req.query("parallel"));
    shell::Config cfg = effectiveCfgFromHeader(config, req);
    if (!checkRoot(cfg, res)) return;
    auto body = decodeBody(req);
    if (!body) {
        answerError(res, {Fault::BadInput, "invalid json"});
        return;
    }
    auto entries = protocol::fileInfoListFromJson(*body);
    if (!entries) {
        answerError(res, {Fault::BadInput, "invalid json"});
        return;
    }
    if (parallel < 1) parallel = sync::kDefaultParallelism;
    PageRun run;
    if (!runPageDownload(engine, hub, board, cfg, series, *entries, parallel, {}, req, res, run)) return;
    res.status = 204;
    res.body.clear();
    // What came from the server, for the page's closing line: the progress
    // records may still be on their way when this answer arrives.
    res.setHeader("X-Velkar-Fetched-Bytes", std::to_string(run.fetched));
}

void postApply(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
               Request& req, Response& res) {
    std::string series = req.params["series"];
    shell::Config cfg = effectiveCfgFromHeader(config, req);
    if (!checkRoot(cfg, res)) return;
    // What the player confirmed: removals by path, conflicts to settle for
    // this series, and the two choices.
    std::set<std::string> confirmed, take;
    bool allowMany = false, partial = false;
    {
        auto body = decodeBody(req);
        std::vector<std::string> remove, taken;
        if (!body || !body->is_object() || !util::readStringList(body->get_object(), "remove", remove) ||
            !util::readStringList(body->get_object(), "take_conflicts", taken) ||
            !util::readBool(body->get_object(), "allow_many", allowMany) ||
            !util::readBool(body->get_object(), "install_partial", partial)) {
            answerError(res, {Fault::BadInput, "invalid json"});
            return;
        }
        confirmed.insert(remove.begin(), remove.end());
        take.insert(taken.begin(), taken.end());
    }
    auto analysis = sync::analyse(req.ctx, engine, cfg.AssettoCorsaDir, series, analysisToHub(hub));
    if (!analysis) {
        answerError(res, {Fault::Upstream, analysis.error().text(), failureKind(analysis.error())});
        return;
    }
    // Only what this analysis plans, and only what was confirmed: the page's
    // list never names a file on its own.
    sync::DownloadOptions options;
    options.installPartial = partial;
    const bool mayRemove = analysis->RemovalsHeld.empty() || (analysis->RemovalsHeld == "many" && allowMany);
    if (mayRemove)
        for (const auto& r : analysis->Removals)
            if (confirmed.count(r.relativePath)) options.removals.push_back(r);
    // A conflict the player settles for this series: its file replaces the other's.
    for (const auto& c : analysis->Conflicts)
        if (c.keptOther && take.count(c.relativePath)) analysis->FilesToUpdate.push_back(c.entry);
    PageRun run;
    if (!runPageDownload(engine, hub, board, cfg, series, analysis->FilesToUpdate, sync::kDefaultParallelism,
                         std::move(options), req, res, run))
        return;
    const auto& report = run.report;
    util::json::object o;
    o["installed"] = util::stringList(report.installed, util::EmptyList::Array);
    o["removed"] = util::stringList(report.removed, util::EmptyList::Array);
    o["kept_aside"] = util::stringList(report.keptAside, util::EmptyList::Array);
    o["restored"] = util::stringList(report.restored, util::EmptyList::Array);
    o["originals_kept"] = util::stringList(report.originals, util::EmptyList::Array);
    o["conflicts"] = static_cast<std::int64_t>(analysis->Conflicts.size());
    o["removals_held"] = mayRemove ? std::string() : analysis->RemovalsHeld;
    res.setHeader("X-Velkar-Fetched-Bytes", std::to_string(run.fetched));
    writeJson(res, 200, o);
}

void postCancelRun(RunBoard& board, Request&, Response& res) {
    if (!board.cancel()) return answerError(res, {Fault::Busy, "Kein Abgleich läuft", "not_running"});
    res.status = 204;
    res.body.clear();
}

void getRuns(const RunBoard& board, const shell::ConfigStore& config, const AutoSyncLook& look, Request&,
             Response& res) {
    util::json::object o = board.toJson();
    const shell::Config cfg = config.load();
    util::json::object autoSync;
    autoSync.emplace("enabled", cfg.AutoSyncEnabled);
    autoSync.emplace("state", look.state ? look.state() : std::string("idle"));
    autoSync.emplace("next_run", look.nextRun ? look.nextRun() : std::int64_t{0});
    o.emplace("auto_sync", std::move(autoSync));
    writeJson(res, 200, o);
}

}  // namespace velkar::api
