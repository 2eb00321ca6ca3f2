// Start-up's wiring of Velkar's own update task: the build's feed and key,
// the community's mirror, the settings from config.json, a notice when a
// release is found, and (where Velkar installs itself) the silent installer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/runtime.hpp"
#include "shell/config_store.hpp"
#include "shell/notice.hpp"
#include "sync/engine.hpp"
#include "update/updater.hpp"
#include "util/error.hpp"

namespace velkar::app {

// Version, platform, key and feed from the runtime record; an error names
// what is unusable (no key, or an address that is no http(s) address).
util::Result<update::UpdateSource> updateSourceOf(const Runtime& rt);

// Where the community's profile says its sync server mirrors the feed
// (release_mirror below the server's base URL); "" for none.
std::string communityMirrorFeed(const sync::Engine& engine);

// The update settings config.json holds.
update::UpdateSettings updateSettingsOf(const shell::Config& cfg);

// Starts a verified installer silently ("/S", for the current user) on a
// task of its own that outlives the way out: the installer ends this Velkar
// through its normal way out, so nothing may wait for it. Empty where the
// package manager installs (Linux).
std::function<util::Status(const std::string&, std::function<void(const util::Status&)>)> silentInstaller();

// The task, not started; null (logged) when this build checks for no updates.
std::shared_ptr<update::Updater> makeUpdater(const Runtime& rt, std::shared_ptr<const sync::Engine> engine,
                                             std::shared_ptr<const shell::ConfigStore> config,
                                             std::shared_ptr<shell::Notifier> notices, std::string openOnClick,
                                             std::function<bool()> gameRunning, std::function<bool()> syncRunning);

}  // namespace velkar::app
