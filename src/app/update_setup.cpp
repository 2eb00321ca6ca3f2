/*
 * Turns the runtime record and the stored settings into the dependencies of an update::Updater.
 * makeUpdater first asks updateSourceOf for version, platform, key and feed, and gives up with a
 * log line if that fails. Otherwise it hands over callbacks that look up the mirror, the settings
 * and the notice language when called, not once at start. The callbacks share ownership of the
 * engine, the configuration store and the notifier, so these live as long as the updater keeps the
 * callbacks.
 */
#include "app/update_setup.hpp"

#include <thread>

#include "build_settings.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "protocol/statement.hpp"
#include "shell/update_notice.hpp"
#include "sync/community.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velkar::app {

util::Result<update::UpdateSource> updateSourceOf(const Runtime& rt) {
    update::UpdateSource src;
    src.currentVersion = std::string(build::kVersion);
    src.platform = std::string(platform::buildPlatformName());
    // Tested first, so a build without a key reports that, whatever its feed address looks like.
    if (rt.releaseKey.empty()) return util::fail("kein Release-Schlüssel im Build (VELKAR_RELEASE_KEY)");
    auto key = protocol::parseKeyText(rt.releaseKey);
    if (!key) return util::fail("VELKAR_RELEASE_KEY: " + key.error().text());
    src.releaseKey = *key;
    auto feed = syncBaseURL(rt.releaseFeedURL);
    if (!feed) return util::fail("VELKAR_RELEASE_FEED_URL: " + feed.error().text());
    src.feeds.push_back(*feed);
    return src;
}

std::string communityMirrorFeed(const sync::Engine& engine) {
    const auto profile = engine.community().current();
    if (!profile || profile->releaseMirror.empty()) return {};
    return engine.baseURL() + "/" + profile->releaseMirror;
}

update::UpdateSettings updateSettingsOf(const shell::Config& cfg) {
    return {.mode = update::updateModeOf(cfg.UpdateMode),
            .channel = std::string(update::updateChannelOf(cfg.UpdateChannel))};
}

// An empty function is the sign for "can't install itself"; makeUpdater tests for it, and callers
// must do so before calling.
std::function<util::Status(const std::string&, std::function<void(const util::Status&)>)> silentInstaller() {
    if (platform::buildPlatformName() != "windows-x64") return {};
    // The success returned here says only that the task was launched. The installer's own outcome
    // reaches `ended` later, on the detached thread, and not at all if this process ends first.
    return [](const std::string& path, std::function<void(const util::Status&)> ended) -> util::Status {
        // Detached on purpose: the installer ends this process (as the tray's
        // Quit does) and waits for it, so the way out must not wait for the
        // installer. What the task uses it owns.
        std::thread([path, ended = std::move(ended)] {
            const auto r = platform::runCommand(path, {"/S"});
            if (!r)
                ended(util::fail("der Installer ließ sich nicht starten"));
            else if (r->exitStatus != 0)
                ended(util::fail("der Installer endete mit Status " + std::to_string(r->exitStatus)));
            else
                ended({});
        }).detach();
        return {};
    };
}

std::shared_ptr<update::Updater> makeUpdater(const Runtime& rt, std::shared_ptr<const sync::Engine> engine,
                                             std::shared_ptr<const shell::ConfigStore> config,
                                             std::shared_ptr<shell::Notifier> notices, std::string openOnClick,
                                             std::function<bool()> gameRunning, std::function<bool()> syncRunning) {
    // Callers must expect null: an unusable key or feed means no updater, not a failed start.
    auto source = updateSourceOf(rt);
    if (!source) {
        util::logLine("update: keine Update-Prüfung: " + source.error().text());
        return nullptr;
    }
    update::UpdaterDeps deps;
    deps.source = std::move(*source);
    // Copies the engine pointer before the next statement moves it away; swapped, the lambda would
    // capture null.
    deps.mirrorFeed = [engine] { return communityMirrorFeed(*engine); };
    deps.engine = std::move(engine);
    deps.readSettings = [config] { return updateSettingsOf(config->load()); };
    deps.syncRunning = std::move(syncRunning);
    deps.gameRunning = std::move(gameRunning);
    deps.downloadFolder = rt.updatesPath;
    deps.startInstaller = silentInstaller();
    // Must be read after startInstaller is set and before deps is moved into the updater.
    const bool installsItself = static_cast<bool>(deps.startInstaller);
    // Loading the configuration inside the callback words each notice in the language stored at
    // that moment.
    deps.onAvailable = [notices, config, url = std::move(openOnClick), installsItself](const update::Release& r) {
        notices->post({.text = shell::updateAvailableText(config->load().Language, r.statement.version, installsItself),
                       .openOnClick = url,
                       .logPrefix = "update: "});
    };
    return std::make_shared<update::Updater>(std::move(deps), util::Clock::system());
}

}  // namespace velkar::app
