// The persisted settings: one JSON file, read anew by every reader.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::shell {

// A sync server followed besides the main one (sync_server_url, else the
// build's): its address as joined, the admin's key for it ("" for none) and
// the series of it that auto-sync keeps up to date.
struct FollowedServer {
    std::string url;
    std::string key;
    std::vector<std::string> autoSyncSeries;
};

struct Config {
    std::string AssettoCorsaDir;
    bool Autostart = false;
    bool MinimizeToTray = false;
    bool AutoSyncEnabled = false;
    // nullopt is written as null (never set or cleared); an empty list read
    // from the file as [] is written back as [].
    std::optional<std::vector<std::string>> AutoSyncSeries;
    bool Configured = false;
    std::string Language;
    // When auto-sync may run, and how fast. Written after the fields above;
    // a file without them reads as these defaults.
    bool AutoSyncWaitForGame = true;  // no cycle while the game runs
    double AutoSyncLimitMiBps = 0;    // downloads of a cycle together; 0: no limit, else >= kMinLimitMiBps
    bool LimitPageDownloads = false;  // the limit holds for the page's downloads too
    bool QuietHoursEnabled = false;   // no cycle starts between start and end (local time)
    std::string QuietHoursStart;      // "HH:MM"
    std::string QuietHoursEnd;        // "HH:MM"
    // The sync server's public key as the admin set it (installer, hand
    // edit): its series must be signed with it. Written only when set.
    std::string SyncServerKey;
    // The sync server's base URL as the player joined it (installer,
    // `velkar join`): used unless VELKAR_SYNC_URL names another for a run;
    // empty: the build's server. Written only when set.
    std::string SyncServerUrl;
    // Auto-sync also removes what a series dropped (as the analysis plans
    // it; never more than a bounded share without asking). Off by default:
    // a removal is the one step that can't be fetched again. Written only
    // when on.
    bool AutoSyncRemoveDropped = false;
    // Velkar's own updates: "off", "notify" (the default) or "install", and
    // the channel, "stable" (the default) or "beta". Written only when set;
    // any other text reads as the default.
    std::string UpdateMode;
    std::string UpdateChannel;
    // The other sync servers this Velkar follows (`velkar join` of a second
    // community), in the order joined. Written only when there is one.
    std::vector<FollowedServer> SyncServers;
    // Members of the file that none of the fields above reads (written by a
    // newer version, say), written back unchanged after them.
    util::json::object Unknown;

    const std::vector<std::string>& autoSyncSeries() const;
    // The entry of SyncServers whose address is url (trailing slashes
    // aside), or null: the main server has none.
    FollowedServer* followed(std::string_view url);
    const FollowedServer* followed(std::string_view url) const;
};

// The lowest download limit taken (about 10 KiB/s): anything slower is no
// download. A smaller one in the file reads as none.
inline constexpr double kMinLimitMiBps = 0.01;

// The environment the file's place depends on, as read at start-up ("" for
// a variable that is unset).
struct ConfigEnvironment {
    std::string configDir;  // VELKAR_CONFIG_DIR
    std::string appData;    // APPDATA
    std::string home;       // HOME
};

std::string cfgDirDefault(const ConfigEnvironment& env);
// VELKAR_CONFIG_DIR/config.json, else config.json beside the executable when
// that file exists, else config.json in the default folder.
std::string cfgPath(const ConfigEnvironment& env);

// Beside a config.json that could not be decoded, the copy kept before a
// save replaces it.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The one owner of config.json: where it is, the last file read and the
// lock that serialises saves. One store per file; shared by reference.
class ConfigStore {
public:
    // config.json at this one place.
    explicit ConfigStore(std::string path);
    // config.json wherever cfgPath(env) finds it at each call: a portable
    // config.json put beside the executable, or removed from there, while
    // Velkar runs is taken into account at the next read or save.
    explicit ConfigStore(ConfigEnvironment env);
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    std::string path() const;

    // Never fails: a missing, empty or malformed file gives defaults; a field
    // of the wrong type keeps its default while the others are read. A UTF-8
    // byte order mark at the start is passed over.
    Config load() const;
    // Atomic (temp file + rename) and serialised within the process. When
    // config.json is a link, the file it points to is replaced. A file that
    // can't be decoded is first copied to config.json.unreadable beside it.
    util::Status save(const Config& cfg);
    util::Status setAssettoCorsaDir(const std::string& root);
    // Load, change, save as one step that no other save of this store interleaves.
    util::Status update(const std::function<void(Config&)>& change);

private:
    struct LastRead;
    std::string fixed_;                          // the path, when it is fixed
    std::optional<ConfigEnvironment> located_;  // else where to look for it
    std::recursive_mutex saveMu_;
    std::shared_ptr<LastRead> last_;
};

// The record in its file form (field order of the file).
util::json::value configToJson(const Config& cfg);
Config configFromJson(const util::json::value& v);
// The exact text of config.json.
std::string encodeConfig(const Config& cfg);

}  // namespace velkar::shell
