#include "app/app.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/event_hub.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "shell/instance_lock.hpp"
#include "util/log.hpp"
#include "web_embed/web_assets.hpp"

namespace velkar::app {
namespace {

std::string envNonEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Parallel downloads and many page connections need more than the usual
// 1024 descriptors; take what the hard limit allows.
void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Until the tray exists, SIGINT and SIGTERM are its Quit. They are blocked in
// every thread (set before any thread starts) and taken here with sigwait.
sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void waitForQuit(const sigset_t& set) {
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace

std::string listeningPort() {
    if (auto p = envNonEmpty("VELKAR_PORT"); !p.empty()) return p;
    if (auto p = envNonEmpty("PORT"); !p.empty()) return p;
    return "8787";
}

std::string localURL(const std::string& port) {
    return port == "80" ? std::string("http://localhost") : "http://localhost:" + port;
}

int run() {
    const sigset_t quit = quitSignals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    api::wsHub();  // the hub exists before any request can arrive

    auto acquired = shell::ensureSingleInstance();
    if (!acquired) util::fatalf("Lock konnte nicht geprüft/angelegt werden: {}", acquired.error().text());
    if (!*acquired) {
        // Seam: the start-up notice of the second instance.
        util::logf("Eine Instanz läuft bereits — Programmende.");
        return 0;
    }
    // Bound to the way out: runs when the main flow ends, also by an error
    // unwinding through it, and at the latest before the process ends.
    struct LockRelease {
        bool done = false;
        void now() {
            if (std::exchange(done, true)) return;
            if (auto st = shell::cleanupSingleInstance(); !st)
                util::logf("Warnung: Lock konnte nicht entfernt werden: {}", st.error().text());
        }
        ~LockRelease() { now(); }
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

    const std::string port = listeningPort();
    const std::string url = localURL(port);
    api::Router router;
    api::registerRoutes(router, *web, port);

    api::ServerOptions opt;
    opt.port = port;
    api::HttpServer server(router, api::wsHub(), opt);
    util::logf("HTTP-Server startet auf {} …", url);
    if (auto st = server.start(); !st) {
        // Without a server there is no page: say so and end instead of idling.
        util::logf("HTTP-Server Fehler: {}", st.error().text());
        return 1;
    }

    // Seam: auto-sync scheduler start.
    // Seam: the tray takes the icon bytes of web/favicon.ico.

    util::logf("Starte Tray (Windows) — nur Tray, kein Fenster.");
    waitForQuit(quit);

    auto stopped = server.shutdown(std::chrono::seconds(5));
    if (!stopped)
        util::logf("Fehler beim Herunterfahren des HTTP-Servers: {}", stopped.error().text());
    else
        util::logf("HTTP-Server sauber beendet.");

    // Seam: auto-sync scheduler stop (before the lock is released).
    lockRelease.now();
    if (!stopped) {
        // Requests that outlived the grace period still run on worker threads
        // and use what this function owns (server, router, web files): the
        // process ends here, under them, rather than destroying those first
        // or waiting for them.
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
