/*
 * Gathers the process's start-up inputs into one Runtime record, from environment variables,
 * config.json and values built in. The order in readRuntime matters: configEnv gives configPath,
 * and configPath gives both the loaded settings and the folder the other data paths hang from. A
 * bad sync address does not stop the reading; it stays in the record as an error for the caller to
 * handle. syncBaseURL also serves the followed servers here and the release feed in
 * updateSourceOf.
 */
#include "app/runtime.hpp"

#include <algorithm>

#include "build_settings.hpp"
#include "platform/environment.hpp"
#include "platform/executable.hpp"
#include "platform/temp_dir.hpp"
#include "shell/config_store.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "util/path.hpp"

namespace velkar::app {

util::Result<std::string> syncBaseURL(const std::string& text) {
    if (!text.starts_with("http://") && !text.starts_with("https://"))
        return util::fail("the sync server must be an http:// or https:// address, not \"" + text + "\"");
    std::string url = text;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

Runtime readRuntime(const EnvironmentReader& reader) {
    // Calling an empty std::function throws, so a missing reader is replaced before its first use.
    const EnvironmentReader env = reader ? reader : [](const char* name) { return platform::getEnv(name); };
    Runtime r;
    r.port = env("VELKAR_PORT");
    // Empty counts as unset throughout: VELKAR_PORT="" falls through to PORT.
    if (r.port.empty()) r.port = env("PORT");
    if (r.port.empty()) r.port = "8787";
    r.allowOrigins = env("ALLOW_ORIGINS");
    r.autoSyncInterval = sync::getAutoSyncInterval(env("AC_AUTOSYNC_INTERVAL_MIN"));
    r.configEnv = {.configDir = env("VELKAR_CONFIG_DIR"), .appData = env("APPDATA"), .home = env("HOME")};
    r.configPath = shell::cfgPath(r.configEnv);
    const shell::Config cfg = shell::ConfigStore(r.configPath).load();
    r.syncURLText = env("VELKAR_SYNC_URL");
    if (!r.syncURLText.empty()) {
        r.syncURLFrom = "VELKAR_SYNC_URL";
    } else if (!cfg.SyncServerUrl.empty()) {
        r.syncURLText = cfg.SyncServerUrl;
        r.syncURLFrom = "sync_server_url";
    } else {
        r.syncURLText = std::string(build::kSyncBaseURL);
    }
    r.syncBaseURL = syncBaseURL(r.syncURLText);
    for (const auto& s : cfg.SyncServers) {
        auto url = syncBaseURL(s.url);
        if (!url || *url == r.syncBaseURL.value_or("")) continue;
        if (std::find(r.otherServers.begin(), r.otherServers.end(), *url) == r.otherServers.end())
            r.otherServers.push_back(std::move(*url));
    }
    // Beside the configuration; VELKAR_HASH_CACHE=0 makes every analysis
    // read every file again.
    if (env("VELKAR_HASH_CACHE") != "0")
        r.digestCachePath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "hash_cache.bin");
    r.trustPath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "trust.json");
    r.seriesNotesPath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "series");
    r.installationsPath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "installations");
    r.runsPath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "runs.json");
    // Velkar's own updates: the build's feed and key, unless the environment
    // names others (a test's feed, a maker trying a release before it ships).
    r.releaseFeedURL = env("VELKAR_RELEASE_FEED_URL");
    if (r.releaseFeedURL.empty()) r.releaseFeedURL = std::string(build::kReleaseFeedURL);
    r.releaseKey = env("VELKAR_RELEASE_KEY");
    // An empty variable can't switch update checks off, because it falls back to the build's key.
    if (r.releaseKey.empty()) r.releaseKey = std::string(build::kReleaseKey);
    r.updatesPath = util::utf8Of(util::pathFromUtf8(r.configPath).parent_path() / "updates");
    r.steamPlaces = {.programFilesX86Upper = env("PROGRAMFILES(X86)"),
                     .programFilesUpper = env("PROGRAMFILES"),
                     .programW6432 = env("PROGRAMW6432"),
                     .programFilesX86 = env("ProgramFiles(x86)"),
                     .programFiles = env("ProgramFiles"),
                     .steam = env("STEAM"),
                     .home = env("HOME")};
    r.autostartPlace = {.configHome = env("XDG_CONFIG_HOME"), .home = env("HOME"), .appData = env("APPDATA")};
    r.tempDir = platform::tempDir(env);
    r.programFiles = env("ProgramFiles");
    // main stores argv0 before it starts the app; reading it earlier would miss that value.
    r.programName = std::string(util::baseName(platform::argv0()));
    return r;
}

std::string localURL(const std::string& port) {
    return port == "80" ? std::string("http://localhost") : "http://localhost:" + port;
}

}  // namespace velkar::app
