// Wires the router: origin policy, the /api sub-tree, the acsm page, /ws and
// the file server over the web directory.
#pragma once

#include "api/endpoints.hpp"
#include "api/event_hub.hpp"
#include "api/router.hpp"
#include "shell/autostart.hpp"
#include "sync/engine.hpp"
#include "util/file_tree.hpp"

namespace velkar::api {

// What the handlers use beyond the request; everything here must outlive the
// router.
struct Services {
    const util::FileTree& web;  // the page's files
    const sync::Engine& engine;  // the main server's
    EventHub& hub;
    shell::ConfigStore& config;
    // The text of ALLOW_ORIGINS ("": the online page's origin only).
    std::string allowOrigins = {};
    // Where discovery looks, and where the file dialog starts.
    discovery::SearchEnvironment steamPlaces = {};
    // Where the autostart entry lives.
    shell::AutostartPlace autostartPlace = {};
    std::string dialogStartDir = {};
    // Asks the auto-sync task for a cycle; empty: there is none to ask.
    AutoSyncKick kickAutoSync = {};
    // What the page is told about what holds auto-sync back.
    AutoSyncLook autoSyncLook = {};
    // The page's runs and the last run of each series; null: kept in memory
    // for the router's life.
    std::shared_ptr<RunBoard> runs = {};
    // Velkar's own update task; null: none.
    update::Updater* updater = nullptr;
    // Every server followed, the main one (engine) first; empty: that one alone.
    sync::Engines engines = {};
};

// `port` is the listening port text (for the own origins and the Host check).
void registerRoutes(Router& router, const Services& services, const std::string& port);

}  // namespace velkar::api
