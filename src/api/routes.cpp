#include "api/routes.hpp"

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

}  // namespace

void registerRoutes(Router& router, const Services& services, const std::string& port) {
    const util::FileTree& web = services.web;
    const sync::Engine& engine = services.engine;
    EventHub& hub = services.hub;
    shell::ConfigStore& config = services.config;
    OriginPolicy policy = makeOriginPolicy(parseAllowedOrigins(services.allowOrigins), port);
    policy.community = [&engine] { return engine.community().origins(); };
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
    api.handle(
        "GET", "/list_projects", [&engine](Request& q, Response& r) { getSeriesList(engine, q, r); }, RunOn::Worker);
    api.handle(
        "POST", "/analyse/{series}",
        [&config, &engine, &hub, runs](Request& q, Response& r) { postAnalyse(config, engine, hub, *runs, q, r); },
        RunOn::Worker);
    api.handle(
        "POST", "/download/{series}",
        [&config, &engine, &hub, runs](Request& q, Response& r) { postDownload(config, engine, hub, *runs, q, r); },
        RunOn::Worker, kDownloadListLimit);
    api.handle(
        "POST", "/apply/{series}",
        [&config, &engine, &hub, runs](Request& q, Response& r) { postApply(config, engine, hub, *runs, q, r); },
        RunOn::Worker, kDownloadListLimit);
    api.handle("POST", "/runs/cancel", [runs](Request& q, Response& r) { postCancelRun(*runs, q, r); });
    api.handle("GET", "/runs", [runs, &config, look = services.autoSyncLook](Request& q, Response& r) {
        getRuns(*runs, config, look, q, r);
    });
    api.handle(
        "GET", "/autosync", [&config, &engine](Request& q, Response& r) { getAutoSync(config, engine, q, r); },
        RunOn::Worker);
    api.handle(
        "POST", "/autosync",
        [&config, kick = services.kickAutoSync](Request& q, Response& r) { postAutoSync(config, q, r, kick); },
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
    api.handle("GET", "/trust", [&engine](Request& q, Response& r) { getTrust(engine, q, r); });
    api.handle("GET", "/community", [&engine](Request& q, Response& r) { getCommunity(engine, q, r); });
    // Forgets the pin and the admin's key: the one step that switches signing
    // off, so only the page itself may ask for it, not an online page the
    // origin list admits nor a local program.
    api.handle("POST", "/trust/reset", ownOriginOnly(policy, [&config, &engine](Request& q, Response& r) {
                   postTrustReset(config, engine, q, r);
               }));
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
