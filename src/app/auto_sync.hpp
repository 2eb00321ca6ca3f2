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
#include "sync/autosync.hpp"
#include "sync/engine.hpp"

namespace velkar::app {

// The hub is copied: copies share its clients, so the task keeps it alive.
// The store and the notifier are shared for the same reason. A click on a
// notice opens openOnClick (the local URL).
std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(std::shared_ptr<const sync::Engine> engine,
                                                               std::shared_ptr<const shell::ConfigStore> config,
                                                               std::chrono::milliseconds interval, api::EventHub hub,
                                                               std::shared_ptr<shell::Notifier> notices,
                                                               std::string openOnClick);

}  // namespace velkar::app
