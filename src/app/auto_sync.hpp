// Start-up's wiring of the auto-sync task: settings from the config file,
// the sync engine, messages to the hub, a desktop notice after a cycle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sync/autosync.hpp"

namespace velkar::app {

// Shows a desktop notice (title, body); empty means "log it".
using NoticeSink = std::function<void(const std::string& title, const std::string& body)>;

std::shared_ptr<sync::AutoSyncScheduler> makeAutoSyncScheduler(NoticeSink notice = {});

}  // namespace velkar::app
