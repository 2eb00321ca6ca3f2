#include "api/routes.hpp"

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "api/origin_policy.hpp"
#include "api/page.hpp"
#include "api/ws_handshake.hpp"
#include "sync/client.hpp"

namespace velkar::api {
namespace {

// A download list is a part of one manifest, as the page sends it back.
constexpr std::uint64_t kDownloadListLimit = sync::kMaxMetadataBytes;

}  // namespace

void registerRoutes(Router& router, const Services& services, const std::string& port) {
    const util::FileTree& web = services.web;
    const sync::Engine& engine = services.engine;
    EventHub& hub = services.hub;
    OriginPolicy policy = makeOriginPolicy(parseAllowedOrigins(), port);
    router.use(framingMiddleware(policy));
    router.use(hostCheckMiddleware(policy));
    router.use(corsMiddleware(policy));

    Router api;
    api.handle("GET", "/setup/current", getSetupCurrent);
    api.handle("GET", "/setup/auto_discover", getSetupAutoDiscover, RunOn::Worker);
    api.handle("POST", "/setup/validate", postSetupValidate);
    api.handle("POST", "/setup/browse", postSetupBrowse, RunOn::Worker);
    api.handle("POST", "/setup/reset", postSetupReset);
    api.handle(
        "GET", "/list_projects", [&engine](Request& q, Response& r) { getSeriesList(engine, q, r); }, RunOn::Worker);
    api.handle(
        "POST", "/analyse/{series}", [&engine, &hub](Request& q, Response& r) { postAnalyse(engine, hub, q, r); },
        RunOn::Worker);
    api.handle(
        "POST", "/download/{series}", [&engine, &hub](Request& q, Response& r) { postDownload(engine, hub, q, r); },
        RunOn::Worker, kDownloadListLimit);
    api.handle(
        "GET", "/autosync", [&engine](Request& q, Response& r) { getAutoSync(engine, q, r); }, RunOn::Worker);
    api.handle("POST", "/autosync",
               [kick = services.kickAutoSync](Request& q, Response& r) { postAutoSync(q, r, kick); });
    api.handle("GET", "/autostart", getAutostart);
    api.handle("POST", "/autostart", postAutostart);
    api.handle("GET", "/language", getLanguage);
    api.handle("POST", "/language", postLanguage);
    router.mount("/api", std::move(api));

    Handler acsm = serveIndexWithPage(web);
    router.handle("GET", "/acsm", acsm);
    router.handle("GET", "/acsm/", acsm);
    router.handle("GET", "/acsm.html", acsm);
    router.handle("", "/ws", [policy](Request& req, Response& res) { wsHandler(req, res, policy); });
    router.fallback(staticFileHandler(web));
}

}  // namespace velkar::api
