#include "app/app.hpp"

#include <cstdlib>

#include "api/event_hub.hpp"
#include "app/auto_sync.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "build_settings.hpp"
#include "platform/executable.hpp"
#include "platform/quit_request.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "shell/instance_lock.hpp"
#include "sync/engine.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "web_embed/web_assets.hpp"

namespace velkar::app {
namespace {

std::string envNonEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string listeningPort() {
    if (auto p = envNonEmpty("VELKAR_PORT"); !p.empty()) return p;
    if (auto p = envNonEmpty("PORT"); !p.empty()) return p;
    return "8787";
}

sync::EngineSettings syncEngineSettings() {
    sync::EngineSettings s;
    s.baseURL = envNonEmpty("VELKAR_SYNC_URL");
    if (s.baseURL.empty()) s.baseURL = build::kSyncBaseURL;
    s.programName = util::baseName(platform::argv0());
    return s;
}

std::string localURL(const std::string& port) {
    return port == "80" ? std::string("http://localhost") : "http://localhost:" + port;
}

int run() {
    // Until the tray exists, the system's quit request (SIGINT, SIGTERM) is its Quit.
    platform::prepareProcess();
    api::EventHub hub;  // exists before any request can arrive

    auto acquired = shell::ensureSingleInstance();
    if (!acquired) util::fatalf("Lock konnte nicht geprüft/angelegt werden: {}", acquired.error().text());
    if (!*acquired) {
        // Seam: the start-up notice of the second instance.
        util::logf("Eine Instanz läuft bereits — Programmende.");
        return 0;
    }
    struct LockRelease {
        ~LockRelease() {
            if (auto st = shell::cleanupSingleInstance(); !st)
                util::logf("Warnung: Lock konnte nicht entfernt werden: {}", st.error().text());
        }
    } lockRelease;

    shell::Config cfg = shell::loadConfig();
    if (!cfg.Configured) {
        cfg.Configured = true;
        if (auto st = shell::setAutostart(cfg.Autostart); !st)
            util::logf("Warnung: Autostart konnte nicht gesetzt werden: {}", st.error().text());
        if (auto st = shell::saveConfig(cfg); !st)
            util::logf("Warnung: Konfiguration konnte nicht gespeichert werden: {}", st.error().text());
    }

    auto web = web::embeddedFiles().sub("web");
    if (!web) util::fatalf("Fehler beim Zugriff auf eingebettete UI-Dateien: {}", "open web: file does not exist");

    // Shared with the auto-sync task, whose cycle may outlive this function.
    const auto engine = std::make_shared<const sync::Engine>(syncEngineSettings());

    const std::string port = listeningPort();
    const std::string url = localURL(port);
    // Built before the routes so the settings endpoint can kick it; started
    // only once the server runs.
    auto autoSync = makeAutoSyncScheduler(engine, hub);
    api::Router router;
    api::registerRoutes(router,
                        {.web = *web,
                         .engine = *engine,
                         .hub = hub,
                         .kickAutoSync = [autoSync](std::string_view why) { autoSync->kickAutoSync(why); }},
                        port);

    api::ServerOptions opt;
    opt.port = port;
    api::HttpServer server(router, hub, opt);
    util::logf("HTTP-Server startet auf {} …", url);
    if (auto st = server.start(); !st) {
        // Without a server there is no page: say so and end instead of idling.
        util::logf("HTTP-Server Fehler: {}", st.error().text());
        return 1;
    }

    autoSync->startAutoSyncScheduler();
    // Stopped on every way out, before the lock goes. A cycle in progress is
    // not waited for: it owns what it uses and ends with the process.
    struct SchedulerStop {
        sync::AutoSyncScheduler& s;
        ~SchedulerStop() { s.stopAutoSyncScheduler(); }
    } schedulerStop{*autoSync};
    auto favicon = web->read("favicon.ico");
    (void)favicon;  // Seam: the tray takes the icon bytes.

    util::logf("Starte Tray (Windows) — nur Tray, kein Fenster.");
    platform::waitForQuitRequest();

    if (auto st = server.shutdown(std::chrono::seconds(5)); !st)
        util::logf("Fehler beim Herunterfahren des HTTP-Servers: {}", st.error().text());
    else
        util::logf("HTTP-Server sauber beendet.");
    return 0;
}

}  // namespace velkar::app
