// Start-up's wiring of the auto-sync task: settings from the config file,
// the sync engine, messages to the hub, a notice to the player after a cycle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/event_hub.hpp"
#include "api/run_board.hpp"
#include "shell/config_store.hpp"
#include "shell/notice.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/engine.hpp"

namespace velkar::app {

// Whether the game runs, from a look at the process list at most maxAge
// old: callers may ask often, the list is walked only now and then.
std::function<bool()> makeGameWatch(std::chrono::milliseconds maxAge = std::chrono::seconds(3));

// What auto-sync reads of the stored settings.
sync::AutoSyncSettings autoSyncSettingsOf(const shell::Config& cfg);

// The hub is copied: copies share its clients, so the task keeps it alive.
// The store, the notifier and the board are shared for the same reason. A
// click on a notice opens openOnClick (the local URL). Each series' outcome
// goes to the board (none: not kept).
std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(sync::Engines engines,
                                                               std::shared_ptr<const shell::ConfigStore> config,
                                                               std::chrono::milliseconds interval, api::EventHub hub,
                                                               std::shared_ptr<shell::Notifier> notices,
                                                               std::string openOnClick,
                                                               std::function<bool()> gameRunning = {},
                                                               std::shared_ptr<api::RunBoard> runs = {});

}  // namespace velkar::app
