#include "api/routes.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "api/origin_policy.hpp"
#include "api/page.hpp"
#include "api/ws_handshake.hpp"
#include "discovery/game_exe_picker.hpp"
#include "sync/client.hpp"
#include "sync/community.hpp"

namespace velkar::api {
namespace {

// A download list is a part of one manifest, as the page sends it back.
constexpr std::uint64_t kDownloadListLimit = sync::kMaxMetadataBytes;
// The auto-sync choice: a list of series names as long as a server's list
// (16384 names of 255 bytes, escaped), not the few kilobytes of a setting.
constexpr std::uint64_t kSeriesListLimit = 8 * 1024 * 1024;
// A path to check: Windows paths reach 32767 UTF-16 units, up to three
// bytes each in UTF-8, and JSON may escape some.
constexpr std::uint64_t kPathLimit = 256 * 1024;

// A handler of one server's series: the server a request names with
// ?server=URL, the main one without it; 400 for one that is not followed.
using ServerHandler = std::function<void(const sync::Engine&, Request&, Response&)>;

Handler forServer(const sync::Engine& main, const sync::Engines& engines, ServerHandler h) {
    return [&main, engines, h = std::move(h)](Request& q, Response& r) {
        const std::string named = q.query("server");
        if (named.empty()) return h(main, q, r);
        std::string_view bare = named;
        while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
        if (bare == main.baseURL()) return h(main, q, r);
        auto e = sync::engineOf(engines, bare);
        if (!e) return answerError(r, {Fault::BadInput, "unbekannter Sync-Server: " + named, "unknown_server"});
        h(*e, q, r);
    };
}

}  // namespace

void registerRoutes(Router& router, const Services& services, const std::string& port) {
    const util::FileTree& web = services.web;
    const sync::Engine& engine = services.engine;
    EventHub& hub = services.hub;
    shell::ConfigStore& config = services.config;
    const sync::Engines& engines = services.engines;
    OriginPolicy policy = makeOriginPolicy(parseAllowedOrigins(services.allowOrigins), port);
    // The server managers of every community followed may frame the page.
    policy.community = [&engine, engines] {
        if (engines.empty()) return engine.community().origins();
        std::vector<std::string> all;
        for (const auto& e : engines)
            for (auto& o : e->community().origins())
                if (std::find(all.begin(), all.end(), o) == all.end()) all.push_back(std::move(o));
        return all;
    };
    router.use(framingMiddleware(policy));
    router.use(hostCheckMiddleware(policy));
    router.use(corsMiddleware(policy));

    // Without a board of the owner's, the runs are kept for the router's life.
    std::shared_ptr<RunBoard> runs = services.runs ? services.runs : std::make_shared<RunBoard>("", hub);
    Router api;
    api.handle("GET", "/setup/current", [&config](Request& q, Response& r) { getSetupCurrent(config, q, r); });
    api.handle(
        "GET", "/setup/auto_discover",
        [places = services.steamPlaces](Request& q, Response& r) { getSetupAutoDiscover(places, q, r); },
        RunOn::Worker);
    api.handle("POST", "/setup/validate", postSetupValidate, RunOn::Inline, kPathLimit);
    api.handle("POST", "/setup/use", [&config](Request& q, Response& r) { postSetupUse(config, q, r); }, RunOn::Inline,
               kPathLimit);
    // One dialog at a time for the routes of this router.
    auto dialog = std::make_shared<FileDialogSlot>();
    dialog->startDir = services.dialogStartDir;
    dialog->steamPlaces = services.steamPlaces;
    dialog->available = discovery::nativeFileDialogAvailable;
    api.handle(
        "POST", "/setup/browse", [&config, dialog](Request& q, Response& r) { postSetupBrowse(config, *dialog, q, r); },
        RunOn::Worker);
    api.handle("POST", "/setup/reset", [&config, place = services.autostartPlace](Request& q, Response& r) {
        postSetupReset(config, place, q, r);
    });
    auto server = [&engine, &engines](ServerHandler h) { return forServer(engine, engines, std::move(h)); };
    api.handle("GET", "/servers", [&engine, engines](Request& q, Response& r) { getServers(engine, engines, q, r); });
    api.handle(
        "GET", "/list_projects", server([](const sync::Engine& e, Request& q, Response& r) { getSeriesList(e, q, r); }),
        RunOn::Worker);
    api.handle(
        "POST", "/analyse/{series}",
        server([&config, &hub, runs](const sync::Engine& e, Request& q, Response& r) {
            postAnalyse(config, e, hub, *runs, q, r);
        }),
        RunOn::Worker);
    api.handle(
        "POST", "/download/{series}",
        server([&config, &hub, runs](const sync::Engine& e, Request& q, Response& r) {
            postDownload(config, e, hub, *runs, q, r);
        }),
        RunOn::Worker, kDownloadListLimit);
    api.handle(
        "POST", "/apply/{series}",
        server([&config, &hub, runs](const sync::Engine& e, Request& q, Response& r) {
            postApply(config, e, hub, *runs, q, r);
        }),
        RunOn::Worker, kDownloadListLimit);
    api.handle("POST", "/runs/cancel", [runs](Request& q, Response& r) { postCancelRun(*runs, q, r); });
    api.handle("GET", "/runs", [runs, &config, look = services.autoSyncLook](Request& q, Response& r) {
        getRuns(*runs, config, look, q, r);
    });
    api.handle(
        "GET", "/autosync",
        server([&config](const sync::Engine& e, Request& q, Response& r) { getAutoSync(config, e, q, r); }),
        RunOn::Worker);
    api.handle(
        "POST", "/autosync",
        server([&config, kick = services.kickAutoSync](const sync::Engine& e, Request& q, Response& r) {
            postAutoSync(config, e, q, r, kick);
        }),
        RunOn::Inline, kSeriesListLimit);
    // A look at the process list: kept off the I/O threads.
    api.handle(
        "GET", "/autosync/options",
        [&config, look = services.autoSyncLook](Request& q, Response& r) { getAutoSyncOptions(config, look, q, r); },
        RunOn::Worker);
    api.handle("POST", "/autosync/options", [&config](Request& q, Response& r) { postAutoSyncOptions(config, q, r); });
    api.handle("GET", "/autostart", [&config](Request& q, Response& r) { getAutostart(config, q, r); });
    api.handle("POST", "/autostart", [&config, place = services.autostartPlace](Request& q, Response& r) {
        postAutostart(config, place, q, r);
    });
    api.handle("GET", "/language", [&config](Request& q, Response& r) { getLanguage(config, q, r); });
    api.handle("POST", "/language", [&config](Request& q, Response& r) { postLanguage(config, q, r); });
    api.handle("GET", "/trust", server([](const sync::Engine& e, Request& q, Response& r) { getTrust(e, q, r); }));
    api.handle("GET", "/community",
               server([](const sync::Engine& e, Request& q, Response& r) { getCommunity(e, q, r); }));
    // Forgets the pin and the admin's key: the one step that switches signing
    // off, so only the page itself may ask for it, not an online page the
    // origin list admits nor a local program.
    api.handle("POST", "/trust/reset",
               ownOriginOnly(policy, server([&config](const sync::Engine& e, Request& q, Response& r) {
                                 postTrustReset(config, e, q, r);
                             })));
    api.handle("GET", "/update", [&config, u = services.updater](Request& q, Response& r) { getUpdate(config, u, q, r); });
    api.handle("POST", "/update", [&config, u = services.updater](Request& q, Response& r) { postUpdate(config, u, q, r); });
    api.handle("POST", "/update/check", [u = services.updater](Request& q, Response& r) { postUpdateCheck(u, q, r); });
    // Ends this Velkar for its installer: the page itself asks, nobody else.
    api.handle("POST", "/update/install", ownOriginOnly(policy, [u = services.updater](Request& q, Response& r) {
                   postUpdateInstall(u, q, r);
               }));
    router.mount("/api", std::move(api));

    Handler acsm = serveIndexWithPage(web);
    router.handle("GET", "/acsm", acsm);
    router.handle("GET", "/acsm/", acsm);
    router.handle("GET", "/acsm.html", acsm);
    router.handle("", "/ws", [policy](Request& req, Response& res) { wsHandler(req, res, policy); });
    router.fallback(staticFileHandler(web));
}

}  // namespace velkar::api
