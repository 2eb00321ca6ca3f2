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

void postAnalyse(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, Request& req,
                 Response& res) {
    std::string series = req.params["series"];
    shell::Config cfg = effectiveCfgFromHeader(config, req);
    if (!checkRoot(cfg, res)) return;
    auto result = sync::analyse(req.ctx, engine, cfg.AssettoCorsaDir, series, analysisToHub(hub));
    if (!result) {
        answerError(res, {Fault::Upstream, result.error().text(), failureKind(result.error())});
        return;
    }
    writeJson(res, 200, sync::toJson(*result));
}

void postDownload(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, Request& req,
                  Response& res) {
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
    // The player may have the auto-sync limit hold for the page's downloads too.
    sync::DownloadOptions options;
    if (cfg.LimitPageDownloads && cfg.AutoSyncLimitMiBps > 0) {
        engine.setDownloadLimit(cfg.AutoSyncLimitMiBps * 1048576.0);
        options.limit = &engine.downloadLimit();
    }
    // A file that failed (disk full, read-only folder, server error) makes
    // the answer an error: a 204 would have the page report the
    // synchronisation as complete while the installation is not.
    std::mutex failMu;
    std::size_t failed = 0;
    std::string firstFailure, firstKind;
    std::int64_t fetched = 0;
    TransfersToHub inFlight(hub, engine.clock());
    options.onTransfer = [&inFlight](const sync::TransferReport& r) { inFlight.transfer(r); };
    options.onFile = [&, toHub = downloadToHub(hub)](const sync::FileReport& r) {
        inFlight.finished(r);
        {
            std::lock_guard lk(failMu);
            fetched = util::addSaturating(fetched, r.fetchedBytes);
            if (r.error && failed++ == 0) {
                firstFailure = r.entry.RelativePath + ": " + r.error->text();
                firstKind = failureKind(*r.error);
            }
        }
        toHub(r);
    };
    auto st = sync::download(req.ctx, engine, cfg.AssettoCorsaDir, series, *entries, parallel, options);
    // Failed files are named first; a series switched whole then kept its old state.
    if (failed > 0) {
        answerError(res, {Fault::Upstream, std::to_string(failed) + " von " + std::to_string(entries->size()) +
                                               " Dateien fehlgeschlagen, zuerst " + firstFailure,
                          firstKind});
        return;
    }
    if (!st) {
        answerError(res, {Fault::Upstream, st.error().text(), failureKind(st.error())});
        return;
    }
    res.status = 204;
    res.body.clear();
    // What came from the server, for the page's closing line: the progress
    // records may still be on their way when this answer arrives.
    res.setHeader("X-Velkar-Fetched-Bytes", std::to_string(fetched));
}

void postApply(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, Request& req,
               Response& res) {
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
    sync::SwitchReport report;
    options.onSwitch = [&report](const sync::SwitchReport& r) { report = r; };
    if (cfg.LimitPageDownloads && cfg.AutoSyncLimitMiBps > 0) {
        engine.setDownloadLimit(cfg.AutoSyncLimitMiBps * 1048576.0);
        options.limit = &engine.downloadLimit();
    }
    options.onFile = downloadToHub(hub);
    auto st = sync::download(req.ctx, engine, cfg.AssettoCorsaDir, series, analysis->FilesToUpdate,
                             sync::kDefaultParallelism, options);
    if (!st) {
        answerError(res, {Fault::Upstream, st.error().text(), failureKind(st.error())});
        return;
    }
    util::json::object o;
    o["installed"] = util::stringList(report.installed, util::EmptyList::Array);
    o["removed"] = util::stringList(report.removed, util::EmptyList::Array);
    o["kept_aside"] = util::stringList(report.keptAside, util::EmptyList::Array);
    o["restored"] = util::stringList(report.restored, util::EmptyList::Array);
    o["originals_kept"] = util::stringList(report.originals, util::EmptyList::Array);
    o["conflicts"] = static_cast<std::int64_t>(analysis->Conflicts.size());
    o["removals_held"] = mayRemove ? std::string() : analysis->RemovalsHeld;
    writeJson(res, 200, o);
}

}  // namespace velkar::api
