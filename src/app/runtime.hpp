// Everything the process takes from outside at start-up, read once here and
// handed down; nothing below `app` reads the environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "platform/autostart_entry.hpp"
#include "shell/config_store.hpp"
#include "util/error.hpp"

namespace velkar::app {

struct Runtime {
    std::string port;                         // VELKAR_PORT, else PORT, else "8787" (unchanged text)
    std::string allowOrigins;                 // ALLOW_ORIGINS as set
    // The sync server: VELKAR_SYNC_URL when set and not empty (for a run),
    // else config.json's sync_server_url as it was at start, else the build's.
    std::string syncURLText;
    std::string syncURLFrom;                  // "VELKAR_SYNC_URL", "sync_server_url" or "" for the build's
    util::Result<std::string> syncBaseURL;    // that text checked and without trailing slashes
    // The other servers followed: config.json's sync_servers as they were
    // at start, checked and without trailing slashes, without the main one
    // and without repeats (an address that is no http(s) one is left out).
    std::vector<std::string> otherServers;
    std::chrono::minutes autoSyncInterval{};  // AC_AUTOSYNC_INTERVAL_MIN
    shell::ConfigEnvironment configEnv;       // where config.json is looked for (at each use)
    std::string configPath;                   // config.json as found at start
    // Beside config.json as found at start, for the process's life:
    std::string digestCachePath;              // "" when VELKAR_HASH_CACHE is 0
    std::string trustPath;                    // trust.json beside config.json: pinned keys
    std::string seriesNotesPath;              // "series" beside config.json: what each series listed
    std::string installationsPath;            // "installations" beside config.json: the ledger of every root
    std::string runsPath;                     // runs.json beside config.json: how each series' last run ended
    // Velkar's release feed and release key: VELKAR_RELEASE_FEED_URL and
    // VELKAR_RELEASE_KEY when set, else the build's; the key "" turns
    // update checks off. Releases are downloaded to updatesPath, beside config.json.
    std::string releaseFeedURL;
    std::string releaseKey;
    std::string updatesPath;
    discovery::SearchEnvironment steamPlaces;
    platform::AutostartPlace autostartPlace;  // XDG_CONFIG_HOME, HOME, APPDATA
    std::string tempDir;                      // the user's temporary folder: the instance lock lives there
    std::string programFiles;  // ProgramFiles: where the file dialog starts
    std::string programName;   // the running executable's file name
};

// The value of a variable, "" when unset.
using EnvironmentReader = std::function<std::string(const char* name)>;

// Reads the environment through `env` (the process's own when empty).
Runtime readRuntime(const EnvironmentReader& env = {});

// An absolute http:// or https:// address without trailing slashes; the
// error names the text.
util::Result<std::string> syncBaseURL(const std::string& text);

// "http://localhost:<port>", without the port for port 80.
std::string localURL(const std::string& port);

}  // namespace velkar::app
