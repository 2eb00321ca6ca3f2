#include "shell/config_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "util/fs_error.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::shell {
namespace fs = std::filesystem;
using util::json::value;

namespace {

std::string joinClean(const std::string& base, std::initializer_list<const char*> parts) {
    fs::path p = util::pathFromUtf8(base);
    for (const char* part : parts) p /= part;
    std::string s = util::utf8Of(p.lexically_normal());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Keys are matched without regard to letter case, so "Autostart" is known too.
bool isKnownKey(std::string_view key) {
    static constexpr std::string_view known[] = {"assetto_corsa_main_dir",
                                                 "autostart",
                                                 "minimize_to_tray",
                                                 "auto_sync_enabled",
                                                 "auto_sync_series",
                                                 "configured",
                                                 "language",
                                                 "auto_sync_wait_for_game",
                                                 "auto_sync_limit_mibps",
                                                 "limit_page_downloads",
                                                 "quiet_hours_enabled",
                                                 "quiet_hours_start",
                                                 "quiet_hours_end",
                                                 "sync_server_key",
                                                 "sync_server_url",
                                                 "auto_sync_remove_dropped",
                                                 "update_mode",
                                                 "update_channel",
                                                 "sync_servers"};
    const std::string lower = util::toLowerAscii(key);
    for (auto k : known)
        if (lower == k) return true;
    return false;
}

}  // namespace

const std::vector<std::string>& Config::autoSyncSeries() const {
    static const std::vector<std::string> empty;
    return AutoSyncSeries ? *AutoSyncSeries : empty;
}

const FollowedServer* Config::followed(std::string_view url) const {
    auto bare = [](std::string_view u) {
        while (u.size() > 1 && u.back() == '/') u.remove_suffix(1);
        return u;
    };
    for (const auto& s : SyncServers)
        if (bare(s.url) == bare(url)) return &s;
    return nullptr;
}

FollowedServer* Config::followed(std::string_view url) {
    return const_cast<FollowedServer*>(std::as_const(*this).followed(url));
}

std::string cfgDirDefault(const ConfigEnvironment& env) {
    if (!env.appData.empty()) return joinClean(env.appData, {"Velkar"});
    std::string home = env.home;
    if (home.empty()) home.push_back('.');  // (assigning "." trips a GCC 12 -Wrestrict false positive)
    return joinClean(home, {".config", "velkar"});
}

std::string cfgPath(const ConfigEnvironment& env) {
    if (!env.configDir.empty()) return joinClean(env.configDir, {"config.json"});
    if (auto exe = platform::executablePath()) {
        fs::path beside = util::pathFromUtf8(*exe).parent_path() / "config.json";
        std::error_code ec;
        auto st = fs::status(beside, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st)) return util::utf8Of(beside.lexically_normal());
    }
    return joinClean(cfgDirDefault(env), {"config.json"});
}

value configToJson(const Config& c) {
    util::json::object o;
    o.emplace("assetto_corsa_main_dir", c.AssettoCorsaDir);
    o.emplace("autostart", c.Autostart);
    o.emplace("minimize_to_tray", c.MinimizeToTray);
    o.emplace("auto_sync_enabled", c.AutoSyncEnabled);
    if (c.AutoSyncSeries)
        o.emplace("auto_sync_series", util::stringList(*c.AutoSyncSeries, util::EmptyList::Array));
    else
        o.emplace("auto_sync_series", nullptr);
    o.emplace("configured", c.Configured);
    o.emplace("language", c.Language);
    o.emplace("auto_sync_wait_for_game", c.AutoSyncWaitForGame);
    o.emplace("auto_sync_limit_mibps", c.AutoSyncLimitMiBps);
    o.emplace("limit_page_downloads", c.LimitPageDownloads);
    o.emplace("quiet_hours_enabled", c.QuietHoursEnabled);
    o.emplace("quiet_hours_start", c.QuietHoursStart);
    o.emplace("quiet_hours_end", c.QuietHoursEnd);
    if (!c.SyncServerKey.empty()) o.emplace("sync_server_key", c.SyncServerKey);
    if (!c.SyncServerUrl.empty()) o.emplace("sync_server_url", c.SyncServerUrl);
    if (c.AutoSyncRemoveDropped) o.emplace("auto_sync_remove_dropped", true);
    if (!c.UpdateMode.empty()) o.emplace("update_mode", c.UpdateMode);
    if (!c.UpdateChannel.empty()) o.emplace("update_channel", c.UpdateChannel);
    if (!c.SyncServers.empty()) {
        util::json::array servers;
        for (const auto& s : c.SyncServers) {
            util::json::object e;
            e.emplace("url", s.url);
            if (!s.key.empty()) e.emplace("key", s.key);
            e.emplace("auto_sync_series", util::stringList(s.autoSyncSeries, util::EmptyList::Array));
            servers.emplace_back(std::move(e));
        }
        o.emplace("sync_servers", std::move(servers));
    }
    for (const auto& m : c.Unknown) o.emplace(m.key(), m.value());
    return o;
}

Config configFromJson(const value& v) {
    Config c;
    if (!v.is_object()) return c;
    const auto& o = v.get_object();
    // Each reader leaves its field alone on a wrong type, so one bad field
    // never hides the others.
    {
        std::string s;
        if (util::readString(o, "assetto_corsa_main_dir", s)) c.AssettoCorsaDir = s;
    }
    {
        bool b = false;
        if (util::readBool(o, "autostart", b)) c.Autostart = b;
    }
    {
        bool b = false;
        if (util::readBool(o, "minimize_to_tray", b)) c.MinimizeToTray = b;
    }
    {
        bool b = false;
        if (util::readBool(o, "auto_sync_enabled", b)) c.AutoSyncEnabled = b;
    }
    if (const auto* m = util::findMember(o, "auto_sync_series"); m && m->is_array()) {
        std::vector<std::string> list;
        bool ok = true;
        for (const auto& e : m->get_array()) {
            if (e.is_string())
                list.emplace_back(e.get_string());
            else if (e.is_null())
                list.emplace_back();
            else {
                ok = false;
                break;
            }
        }
        if (ok) c.AutoSyncSeries = std::move(list);
    }
    {
        bool b = false;
        if (util::readBool(o, "configured", b)) c.Configured = b;
    }
    {
        std::string s;
        if (util::readString(o, "language", s)) c.Language = s;
    }
    // An absent member leaves the default, which is not false for every field.
    for (auto [key, field] : {std::pair{"auto_sync_wait_for_game", &c.AutoSyncWaitForGame},
                              std::pair{"limit_page_downloads", &c.LimitPageDownloads},
                              std::pair{"quiet_hours_enabled", &c.QuietHoursEnabled},
                              std::pair{"auto_sync_remove_dropped", &c.AutoSyncRemoveDropped}}) {
        bool b = *field;
        if (util::readBool(o, key, b)) *field = b;
    }
    if (const auto* m = util::findMember(o, "auto_sync_limit_mibps"); m && m->is_number()) {
        const double d = m->to_number<double>();
        if (std::isfinite(d) && d >= 0) c.AutoSyncLimitMiBps = d < kMinLimitMiBps ? 0 : d;
    }
    {
        std::string s;
        if (util::readString(o, "quiet_hours_start", s)) c.QuietHoursStart = s;
        s.clear();
        if (util::readString(o, "quiet_hours_end", s)) c.QuietHoursEnd = s;
    }
    {
        std::string s;
        if (util::readString(o, "sync_server_key", s)) c.SyncServerKey = s;
        s.clear();
        if (util::readString(o, "sync_server_url", s)) c.SyncServerUrl = s;
        s.clear();
        if (util::readString(o, "update_mode", s)) c.UpdateMode = s;
        s.clear();
        if (util::readString(o, "update_channel", s)) c.UpdateChannel = s;
    }
    // An entry without a usable address is passed over; the others are read.
    if (const auto* m = util::findMember(o, "sync_servers"); m && m->is_array()) {
        for (const auto& e : m->get_array()) {
            if (!e.is_object()) continue;
            FollowedServer s;
            if (!util::readString(e.get_object(), "url", s.url) || s.url.empty()) continue;
            (void)util::readString(e.get_object(), "key", s.key);
            (void)util::readStringList(e.get_object(), "auto_sync_series", s.autoSyncSeries);
            c.SyncServers.push_back(std::move(s));
        }
    }
    for (const auto& m : o)
        if (!isKnownKey(m.key())) c.Unknown.emplace(m.key(), m.value());
    return c;
}

std::string encodeConfig(const Config& c) { return util::toJsonIndented(configToJson(c)); }

namespace {
Config decodeConfigText(const std::string& text);
}  // namespace

// Every request reads the settings anew, and in this process they are read
// far more often than they change. The last decoded file is kept together
// with its identity (device, inode, size, change and modification times) and
// reused only while a stat of the path still shows that same file: any save
// (a rename: new inode) or edit makes the next read decode the file again.
struct ConfigStore::LastRead {
    std::mutex mu;
    std::string path;
    std::optional<platform::FileStamp> stamp;
    Config cfg;
};

ConfigStore::ConfigStore(std::string path) : fixed_(std::move(path)), last_(std::make_shared<LastRead>()) {}

ConfigStore::ConfigStore(ConfigEnvironment env) : located_(std::move(env)), last_(std::make_shared<LastRead>()) {}

std::string ConfigStore::path() const { return located_ ? cfgPath(*located_) : fixed_; }

Config ConfigStore::load() const {
    const std::string path = this->path();
    const auto stamp = platform::regularFileStamp(path);
    if (!stamp) return {};
    auto& last = *last_;
    {
        std::lock_guard lk(last.mu);
        if (last.stamp == *stamp && last.path == path) return last.cfg;
    }
    // Read after the stat: the content is at least as new as the stamp, and a
    // newer content only means the next stat misses and reads again.
    // Plain reads: every request loads the file anew, so keep it to a few syscalls.
    auto file = platform::readWholeFile(path);
    Config cfg = file ? decodeConfigText(*file) : Config{};
    if (file) {
        std::lock_guard lk(last.mu);
        last.path = path;
        last.stamp = *stamp;
        last.cfg = cfg;
    }
    return cfg;
}

namespace {

// Windows Notepad starts a UTF-8 file with a byte order mark.
std::string_view withoutBom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

Config decodeConfigText(const std::string& text) {
    auto v = util::parseWhole(withoutBom(text));
    if (!v) return {};
    return configFromJson(*v);
}

// config.json as a link (kept by a dotfile manager): saves go to the file it
// points to, so the link stays a link.
std::string throughLinks(const std::string& path) {
    fs::path p = util::pathFromUtf8(path);
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        // Not normalised: ".." in a link's target is taken by the file
        // system, past any link among the folders.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return util::utf8Of(p);
}

// A file that holds something but no settings object (a comma too many
// after an edit by hand) is about to be replaced: its text is kept beside it
// first, so nothing the user wrote is lost. Fails when the copy can't be made.
util::Status keepUndecodable(const std::string& path) {
    auto text = platform::readWholeFile(path);
    if (!text || util::trimSpace(withoutBom(*text)).empty()) return {};
    if (auto v = util::parseWhole(withoutBom(*text)); v && v->is_object()) return {};
    return platform::replaceFile(path + std::string(kUnreadableSuffix), *text,
                                 {.syncBeforeRename = true, .privateTemp = true});
}

}  // namespace

util::Status ConfigStore::save(const Config& cfg) {
    std::lock_guard lk(saveMu_);
    const std::string path = throughLinks(this->path());
    const fs::path dir = util::pathFromUtf8(path).parent_path();
    if (!dir.empty()) {
        if (auto st = platform::makeFolders(util::utf8Of(dir)); !st) return st;
    }
    if (auto st = keepUndecodable(path); !st) return st;
    // Flushed before the rename so a crash never leaves an empty config.json.
    // Written under a temporary name of this process's own: another Velkar
    // process (a command-line sync, a second user of a portable copy) may
    // save at the same moment, and two writers of one shared name could
    // rename each other's half-written text into place.
    if (auto st = platform::replaceFile(path, encodeConfig(cfg),
                                        {.syncBeforeRename = true, .privateTemp = true, .readableByAll = true});
        !st)
        return st;
    // A freed inode can come back for the next save within one clock tick:
    // never trust the stamp across our own saves.
    {
        std::lock_guard lk(last_->mu);
        last_->stamp.reset();
    }
    return {};
}

util::Status ConfigStore::update(const std::function<void(Config&)>& change) {
    std::lock_guard lk(saveMu_);
    Config c = load();
    change(c);
    return save(c);
}

util::Status ConfigStore::setAssettoCorsaDir(const std::string& root) {
    return update([&](Config& c) {
        c.AssettoCorsaDir = root;
        c.Configured = true;
    });
}

}  // namespace velkar::shell
