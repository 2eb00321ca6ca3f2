// Start-up's wiring of the auto-sync task: settings from the config file,
// the sync engine, messages to the hub, a notice to the player after a cycle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/event_hub.hpp"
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
// The store and the notifier are shared for the same reason. A click on a
// notice opens openOnClick (the local URL).
std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(sync::Engines engines,
                                                               std::shared_ptr<const shell::ConfigStore> config,
                                                               std::chrono::milliseconds interval, api::EventHub hub,
                                                               std::shared_ptr<shell::Notifier> notices,
                                                               std::string openOnClick,
                                                               std::function<bool()> gameRunning = {});

}  // namespace velkar::app
