// The API handlers, grouped by file: setup_endpoints.cpp, sync_endpoints.cpp,
// settings_endpoints.cpp. Each loads what it needs anew per request; what
// lives longer (the sync engine, the event hub) comes from route registration.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "api/event_hub.hpp"
#include "api/http_types.hpp"
#include "api/run_board.hpp"
#include "discovery/discovery.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "sync/engine.hpp"

namespace velkar::update {
class Updater;
}

namespace velkar::api {

// The native file dialog: where it starts, and whether a browse request
// has it open (one at a time; the routes own one slot).
struct FileDialogSlot {
    // Where the dialog starts unless the installation is known or found.
    std::string startDir;
    discovery::SearchEnvironment steamPlaces;
    std::atomic<bool> open{false};
    // Whether the system has a dialog to show; empty: it has.
    std::function<bool()> available;
};

// Setup: installation root, discovery, file dialog, reset.
void getSetupCurrent(const shell::ConfigStore& config, Request& req, Response& res);
void getSetupAutoDiscover(const discovery::SearchEnvironment& places, Request& req, Response& res);
void postSetupValidate(Request& req, Response& res);
// A typed or discovered path of AssettoCorsa.exe: the checks of validate,
// then its folder is stored as the installation root.
void postSetupUse(shell::ConfigStore& config, Request& req, Response& res);
void postSetupBrowse(shell::ConfigStore& config, FileDialogSlot& dialog, Request& req, Response& res);
void postSetupReset(shell::ConfigStore& config, const shell::AutostartPlace& place, Request& req, Response& res);

// Series list, analysis, download. A page's download or apply holds the
// board's one slot while it runs (409 "sync_running" while another does) and
// records how it ended; an analysis records a series found up to date.
void getSeriesList(const sync::Engine& engine, Request& req, Response& res);
void postAnalyse(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
                 Request& req, Response& res);
void postDownload(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
                  Request& req, Response& res);
// Analyses the series afresh and applies its plan in one switch: the files
// to update, and of the planned removals those the body confirms
// ({"remove": [paths], "allow_many": bool, "install_partial": bool,
// "take_conflicts": [paths whose other series' content gives way to this one's]}).
void postApply(const shell::ConfigStore& config, const sync::Engine& engine, EventHub& hub, RunBoard& board,
               Request& req, Response& res);
// Ends the page's synchronisation that runs (from any page): 204, or 409
// "not_running".
void postCancelRun(RunBoard& board, Request& req, Response& res);

// Settings: auto-sync, autostart, language.
// Asks the auto-sync task for a cycle now (never waits); the argument is the reason.
using AutoSyncKick = std::function<void(std::string_view)>;
// The choice of series of engine's server (of config.json's sync_servers
// entry for a server other than the main one); enabled is one for all.
void getAutoSync(const shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res);
void postAutoSync(shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res,
                  const AutoSyncKick& kick);
// When auto-sync may run and how fast: waiting while the game runs, the
// download limit, the quiet hours. GET adds what holds auto-sync now.
struct AutoSyncLook {
    std::function<bool()> gameRunning;   // empty: never
    std::function<std::string()> state;  // "idle", "running", "waiting_for_game", "quiet_hours"; empty: "idle"
    std::function<std::int64_t()> nextRun = {};  // ms since 1970 of its next look; 0 or empty: none planned
};
// The runs the page shows: the board's (the running page synchronisation,
// each series' last run and last change), then "auto_sync": {"enabled",
// "state", "next_run"}.
void getRuns(const RunBoard& board, const shell::ConfigStore& config, const AutoSyncLook& look, Request& req,
             Response& res);
void getAutoSyncOptions(const shell::ConfigStore& config, const AutoSyncLook& look, Request& req, Response& res);
// Changes the fields the body names; the others stay.
void postAutoSyncOptions(shell::ConfigStore& config, Request& req, Response& res);
void getAutostart(const shell::ConfigStore& config, Request& req, Response& res);
void postAutostart(shell::ConfigStore& config, const shell::AutostartPlace& place, Request& req, Response& res);
void getLanguage(const shell::ConfigStore& config, Request& req, Response& res);
void postLanguage(shell::ConfigStore& config, Request& req, Response& res);

// Signed series: the pin of the configured sync server, and forgetting it.
void getTrust(const sync::Engine& engine, Request& req, Response& res);
void postTrustReset(shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res);
// The sync server and the community profile last read from it.
void getCommunity(const sync::Engine& engine, Request& req, Response& res);
// Every sync server followed, the main one first: [{"server", "name" (the
// community's, "" without a profile), "main"}]. The other endpoints of a
// server take it as ?server=URL (the main one without it). engines: all of
// them, main first; empty: main alone.
void getServers(const sync::Engine& main, const sync::Engines& engines, Request& req, Response& res);

// Velkar's own updates (updater null: this build checks none). GET: the
// running version, the state, the release found, the two settings. POST
// /update changes mode (off, notify, install) and channel (stable, beta);
// /update/check asks for a check now; /update/install for the install of
// the release found (409 with the reason when there is none to install).
void getUpdate(const shell::ConfigStore& config, const update::Updater* updater, Request& req, Response& res);
void postUpdate(shell::ConfigStore& config, update::Updater* updater, Request& req, Response& res);
void postUpdateCheck(update::Updater* updater, Request& req, Response& res);
void postUpdateInstall(update::Updater* updater, Request& req, Response& res);

// The code when it is one of de, en, es, fr, hu, nl (byte for byte), else "en".
std::string normalizeLang(std::string_view code);

}  // namespace velkar::api
