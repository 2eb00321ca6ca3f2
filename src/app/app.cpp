#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "api/event_hub.hpp"
#include "app/auto_sync_setup.hpp"
#include "app/update_setup.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "build_settings.hpp"
#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "platform/quit_request.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "shell/instance_lock.hpp"
#include "shell/notice.hpp"
#include "shell/start_failure.hpp"
#include "shell/tray.hpp"
#include "sync/community.hpp"
#include "sync/engine.hpp"
#include "sync/installation.hpp"
#include "util/log.hpp"
#include "web_embed/web_assets.hpp"

namespace velkar::app {
sync::EngineSettings syncEngineSettings(const Runtime& rt, std::string baseURL,
                                        std::shared_ptr<const shell::ConfigStore> config) {
    sync::EngineSettings s;
    s.baseURL = std::move(baseURL);
    s.programName = rt.programName;
    s.digestCacheFile = rt.digestCachePath;
    s.trust.file = rt.trustPath;
    s.seriesNotesFolder = rt.seriesNotesPath;
    s.installationsFolder = rt.installationsPath;
    // The admin's key is read anew at every check, like every setting. It
    // belongs to the server it was joined with: another server (named by
    // VELKAR_SYNC_URL or --server for a run) keeps a pin of its own.
    s.trust.configuredKey = [store = std::move(config), base = s.baseURL] {
        return configuredKeyFor(store->load(), base);
    };
    return s;
}

std::string configuredKeyFor(const shell::Config& cfg, const std::string& baseURL) {
    for (const auto& other : cfg.SyncServers)
        if (syncBaseURL(other.url).value_or("") == baseURL) return other.key;
    if (!cfg.SyncServerUrl.empty() && syncBaseURL(cfg.SyncServerUrl).value_or("") != baseURL) return std::string();
    return cfg.SyncServerKey;
}

sync::Engines buildEngines(const Runtime& rt, sync::EngineSettings mainSettings, sync::EngineClients clients,
                           const std::function<sync::EngineSettings(const std::string& baseURL)>& settingsFor) {
    std::vector<std::string> followed{mainSettings.baseURL};
    followed.insert(followed.end(), rt.otherServers.begin(), rt.otherServers.end());
    mainSettings.followedServers = followed;
    sync::Engines all;
    all.push_back(std::make_shared<const sync::Engine>(std::move(mainSettings), std::move(clients)));
    for (const auto& url : rt.otherServers) {
        if (url == all.front()->baseURL()) continue;
        sync::EngineSettings s = settingsFor(url);
        s.followedServers = followed;
        all.push_back(std::make_shared<const sync::Engine>(std::move(s), *all.front()));
    }
    return all;
}

namespace {

// A start that can't go on: the log line, then the player's message in the
// language of the settings (the program has no console to show the line).
void reportStartFailure(const shell::ConfigStore& config, shell::StartFailure kind, const std::string& port,
                        const std::string& line, const std::string& detail) {
    util::logLine(line);
    shell::showStartFailure(shell::startFailureMessage(config.load().Language, kind, port, detail));
}

// The same as a fatal log: nothing bound to the way out runs.
[[noreturn]] void failStart(const shell::ConfigStore& config, const std::string& port, const std::string& line,
                            const std::string& detail) {
    reportStartFailure(config, shell::StartFailure::Other, port, line, detail);
    endProcess(1);
}

bool isPortNumber(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

}  // namespace

int run() {
    // SIGINT and SIGTERM (Ctrl+C on Windows) are a Quit the tray takes (the
    // only one without a tray host); held before any thread starts.
    platform::holdQuitRequests();
    platform::raiseOpenFileLimit();
    // Everything from outside, read once; what follows gets it handed down.
    const Runtime rt = readRuntime();
    const auto config = std::make_shared<shell::ConfigStore>(rt.configEnv);
    api::EventHub hub;  // exists before any request can arrive

    auto web = web::embeddedFiles().sub("web");
    if (!web) {
        const std::string why = "open web: file does not exist";
        failStart(*config, rt.port, "Fehler beim Zugriff auf eingebettete UI-Dateien: " + why, why);
    }
    const std::string favicon(web->read("favicon.ico").value_or(std::string_view()));

    const std::string lockPath = shell::lockFilePath(rt.tempDir);
    auto acquired = shell::ensureSingleInstance(lockPath);
    if (!acquired)
        failStart(*config, rt.port, "Lock konnte nicht geprüft/angelegt werden: " + acquired.error().text(),
                  acquired.error().text());
    if (!*acquired) {
        shell::showStartupNotification(favicon, localURL(rt.port), config->load().Language);
        util::logf("Eine Instanz läuft bereits — Programmende.");
        return 0;
    }
    // Bound to the way out: runs when the main flow ends, also by an error
    // unwinding through it, and at the latest before the process ends.
    struct LockRelease {
        const std::string& path;
        bool done = false;
        void now() {
            if (std::exchange(done, true)) return;
            if (auto st = shell::cleanupSingleInstance(path); !st)
                util::logf("Warnung: Lock konnte nicht entfernt werden: {}", st.error().text());
        }
        ~LockRelease() { now(); }
    } lockRelease{lockPath};
    // Notices still shown are taken down on the way out, before the lock
    // goes; an auto-sync cycle that outlives this function keeps its own share.
    const auto notices = std::make_shared<shell::Notifier>(favicon);
    struct NoticesDown {
        shell::Notifier& n;
        ~NoticesDown() { n.close(); }
    } noticesDown{*notices};

    // A sync address that is no http(s) address would fail every request:
    // say so at start instead.
    if (!rt.syncBaseURL) {
        const std::string why = (rt.syncURLFrom.empty() ? std::string("VELKAR_SYNC_BASE_URL") : rt.syncURLFrom) + ": " +
                                rt.syncBaseURL.error().text();
        // Bound to the way out already: the lock goes, as on every return.
        reportStartFailure(*config, shell::StartFailure::Other, rt.port, why, why);
        return 1;
    }

    shell::Config cfg = config->load();
    if (!cfg.Configured) {
        cfg.Configured = true;
        if (auto st = shell::setAutostart(rt.autostartPlace, cfg.Autostart); !st)
            util::logf("Warnung: Autostart konnte nicht gesetzt werden: {}", st.error().text());
        if (auto st = config->save(cfg); !st)
            util::logf("Warnung: Konfiguration konnte nicht gespeichert werden: {}", st.error().text());
    }

    // Shared with the auto-sync task, whose cycle may outlive this function.
    sync::EngineSettings engineSettings = syncEngineSettings(rt, *rt.syncBaseURL, config);
    engineSettings.trust.onPinned = [notices, config, url = localURL(rt.port)](const std::string& how,
                                                                               const std::string& fingerprint) {
        notices->post({.text = shell::keyPinnedText(config->load().Language, how == "rotation", fingerprint),
                       .openOnClick = url,
                       .logPrefix = "analyse: "});
    };
    auto onPinned = engineSettings.trust.onPinned;
    const sync::Engines engines = buildEngines(
        rt, std::move(engineSettings), sync::EngineClients::standard(), [&](const std::string& baseURL) {
            sync::EngineSettings s = syncEngineSettings(rt, baseURL, config);
            s.trust.onPinned = onPinned;
            return s;
        });
    const auto& engine = engines.front();
    // The community's profile (its name for the page, the origins of its
    // server manager for the origin policy) is read once at start, so that
    // the server manager may frame the acsm variant before any page has
    // asked for the series list (which reads it again). Ended on the way out.
    struct ProfileRead {
        util::Context ctx = util::Context::background().withTimeout(std::chrono::seconds(60));
        std::jthread thread;
        ~ProfileRead() {
            ctx.cancel();
            if (thread.joinable()) thread.join();
        }
    } profileRead;
    profileRead.thread = std::jthread([engines, ctx = profileRead.ctx] {
        for (const auto& e : engines) (void)sync::refreshCommunityProfile(ctx, *e);
    });
    // A series switch that a kill or crash cut short is completed (or
    // rolled back) before anything else looks at the installation.
    sync::recoverSwitches(*engine);

    const std::string& port = rt.port;
    const std::string url = localURL(port);
    // Built before the routes so the settings endpoint can kick it; started
    // only once the server runs.
    // One look at the process list serves the scheduler and the page alike.
    const auto gameRunning = makeGameWatch();
    // How each series' last run ended, for every page and across restarts.
    const auto runs = std::make_shared<api::RunBoard>(rt.runsPath, hub);
    auto autoSync =
        makeAutoSyncScheduler(engines, config, rt.autoSyncInterval, hub, notices, url, gameRunning, runs);
    // Velkar's own updates: nothing is asked while a sync runs, nothing is
    // installed while the game does. A click on its notice opens the
    // settings, where the player installs it.
    const auto updater = makeUpdater(rt, engine, config, notices, url + "/#update", gameRunning,
                                     [autoSync, engine] { return autoSync->cycleRunning() || engine->writingFiles(); });
    api::Router router;
    api::registerRoutes(
        router,
        {.web = *web,
         .engine = *engine,
         .hub = hub,
         .config = *config,
         .allowOrigins = rt.allowOrigins,
         .steamPlaces = rt.steamPlaces,
         .autostartPlace = rt.autostartPlace,
         .dialogStartDir = rt.programFiles,
         .kickAutoSync = [autoSync](std::string_view why) { autoSync->kickAutoSync(why); },
         .autoSyncLook = {.gameRunning = gameRunning,
                          .state = [autoSync] { return std::string(sync::autoSyncStateName(autoSync->state())); },
                          .nextRun = [autoSync] { return autoSync->nextRunNs() / 1000000; }},
         .runs = runs,
         .updater = updater.get(),
         .engines = engines},
        port);

    api::ServerOptions opt;
    opt.port = port;
    // The app idles in the tray between bursts of work: what a burst took is
    // handed back when it ends (auto-sync cycles do the same).
    opt.afterWork = platform::returnFreeMemory;
    api::HttpServer server(router, hub, opt);
    util::logf("HTTP-Server startet auf {} …", url);
    if (auto st = server.start(); !st) {
        // Without a server there is no page: say so and end instead of idling.
        reportStartFailure(*config,
                           isPortNumber(port) ? shell::StartFailure::PortUnavailable : shell::StartFailure::PortInvalid,
                           port, "HTTP-Server Fehler: " + st.error().text(), st.error().text());
        return 1;
    }

    autoSync->startAutoSyncScheduler();
    // Stopped on every way out, before the lock goes. A cycle in progress is
    // not waited for: it owns what it uses and ends with the process.
    struct SchedulerStop {
        sync::AutoSyncScheduler& s;
        ~SchedulerStop() { s.stopAutoSyncScheduler(); }
    } schedulerStop{*autoSync};
    // Its first check comes a minute from now, on its own task: start-up
    // never waits for the release feed. Stopped before the scheduler.
    if (updater) updater->start();
    struct UpdaterStop {
        update::Updater* u;
        ~UpdaterStop() {
            if (u) u->stop();
        }
    } updaterStop{updater.get()};
    util::logf("Starte Tray (Windows) — nur Tray, kein Fenster.");
    shell::runTray(url, *notices, *config);

    auto stopped = server.shutdown(std::chrono::seconds(5));
    if (!stopped)
        util::logf("Fehler beim Herunterfahren des HTTP-Servers: {}", stopped.error().text());
    else
        util::logf("HTTP-Server sauber beendet.");

    if (!stopped) {
        // Requests that outlived the grace period still run on worker threads
        // and use what this function owns (server, router, engine, web
        // files): the rest of the way out runs here, in its usual order, and
        // the process ends under those handlers rather than destroying what
        // they use or waiting for them.
        if (updater) updater->stop();
        autoSync->stopAutoSyncScheduler();
        notices->close();
        lockRelease.now();
        endProcess(0);
    }
    return 0;
}

void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace velkar::app
