// Settings: auto-sync (on/off and which series), autostart, language. Each
// GET reads the config file anew; each POST changes only its own fields.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "shell/autostart.hpp"
#include "shell/languages.hpp"
#include "shell/config_store.hpp"
#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "sync/community.hpp"
#include "sync/trust.hpp"
#include "util/day_window.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::api {
using util::json::value;

namespace {

// Shared by the POST handlers below as the answer text when the config update itself fails; input
// errors carry their own text.
constexpr std::string_view kSaveFailed = "Config speichern fehlgeschlagen";

// The body as an object; null stands for an empty one. Anything else is no
// request record.
const util::json::object* bodyObject(const util::Result<value>& body) {
    // Static, because the function hands out a pointer that must outlive the call. The other
    // non-null result points into body itself, so a caller has to keep the decoded body alive as
    // long as it uses the object.
    static const util::json::object empty;
    // A failed decode has no value to look at, so this test must come before the dereferences
    // below.
    if (!body) return nullptr;
    if (body->is_null()) return &empty;
    return body->is_object() ? &body->get_object() : nullptr;
}

}  // namespace

// Maps a language code onto an entry of kLanguages, so the result is one of the listed codes
// whatever was passed in. The index is used unchecked: languageIndex has to yield a valid position
// for unknown codes too.
std::string normalizeLang(std::string_view code) { return std::string(shell::kLanguages[shell::languageIndex(code)]); }

void getAutoSync(const shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res) {
    const shell::Config cfg = config.load();
    util::json::object o;
    o.emplace("enabled", cfg.AutoSyncEnabled);
    // A server with its own entry in the config keeps its own series list there; without an entry,
    // the list at the top level of the config applies. postAutoSync picks the place to write by
    // the same lookup, so the two must change together.
    const auto* other = cfg.followed(engine.baseURL());
    o.emplace("series", other ? util::stringList(other->autoSyncSeries, util::EmptyList::Null)
                              : util::stringList(cfg.autoSyncSeries(), util::EmptyList::Null));
    // The offer of names is a convenience: an unreachable server only leaves it out.
    if (auto names = sync::fetchSeriesList(req.ctx, engine); names && !names->empty())
        o.emplace("available", util::stringList(*names, util::EmptyList::Array));
    writeJson(res, 200, o);
}

// Replaces the switch and the series list together: if either field can't be read, the request is
// refused before the config is touched. The list goes to the entry of the engine's server if there
// is one, while the switch is a single value for the whole config.
void postAutoSync(shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res,
                  const AutoSyncKick& kick) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    bool enabled = false;
    std::vector<std::string> series;
    if (!obj || !util::readBool(*obj, "enabled", enabled) || !util::readStringList(*obj, "series", series))
        return answerError(res, {Fault::BadInput, "invalid json"});
    // Cleaned before the update, so that the stored list and the one in the answer are the same.
    series = util::cleanNames(series);

    auto saved = config.update([&](shell::Config& cfg) {
        cfg.AutoSyncEnabled = enabled;
        if (auto* other = cfg.followed(engine.baseURL()))
            other->autoSyncSeries = series;
        else if (series.empty())
            cfg.AutoSyncSeries.reset();
        else
            cfg.AutoSyncSeries = series;
    });
    if (!saved) return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    // Comes after the save, so a failed update starts nothing. The callback may be unset, hence
    // the test before the call.
    if (enabled && kick) kick("settings_changed");
    writeJson(res, 200,
              util::sortedObject(
                  {{"ok", true}, {"enabled", enabled}, {"series", util::stringList(series, util::EmptyList::Null)}}));
}

namespace {

// The highest limit taken: far above any line a player has.
constexpr double kMaxLimitMiBps = 100000;

// The fields that GET and POST answer alike, built in one place so that both report the same
// names. Both callers add remove_dropped themselves.
util::json::object autoSyncOptions(const shell::Config& cfg) {
    util::json::object o;
    o.emplace("wait_for_game", cfg.AutoSyncWaitForGame);
    o.emplace("limit_mibps", cfg.AutoSyncLimitMiBps);
    o.emplace("limit_page_downloads", cfg.LimitPageDownloads);
    o.emplace("quiet_hours_enabled", cfg.QuietHoursEnabled);
    o.emplace("quiet_hours_start", cfg.QuietHoursStart);
    o.emplace("quiet_hours_end", cfg.QuietHoursEnd);
    return o;
}

// A time of day as "HH:MM" (an hour of one digit is taken too); "" stays "".
bool readClockTime(const util::json::object& obj, std::string_view key, std::optional<std::string>& out) {
    const auto* v = util::findMember(obj, key);
    // Missing and null both count as "not named": out stays without a value, and the caller then
    // leaves the stored time alone.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    const std::string_view text = v->get_string();
    if (text.empty()) {
        // A set but empty string differs from no value: it overwrites the stored time with "".
        out = std::string();
        return true;
    }
    auto minute = util::parseClockTime(text);
    if (!minute) return false;
    // Stores the parsed time in its formatted form instead of the text received, so "7:05" ends up
    // as "07:05".
    out = util::formatClockTime(*minute);
    return true;
}

}  // namespace

void getAutoSyncOptions(const shell::ConfigStore& config, const AutoSyncLook& look, Request&, Response& res) {
    util::json::object o = autoSyncOptions(config.load());
    // Both callbacks of look may be unset; the answer then falls back to false here and to "idle"
    // for the state.
    o.emplace("game_running", look.gameRunning ? look.gameRunning() : false);
    o.emplace("state", look.state ? look.state() : std::string("idle"));
    o.emplace("remove_dropped", config.load().AutoSyncRemoveDropped);
    writeJson(res, 200, o);
}

// Changes only the options named in the body. Each one is first read into an optional, where no
// value means "leave as stored"; a single update then applies those that are set. One invalid
// field refuses the whole request, including its valid fields.
void postAutoSyncOptions(shell::ConfigStore& config, Request& req, Response& res) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    if (!obj) return answerError(res, {Fault::BadInput, "invalid json"});
    // Every named field is checked before anything is stored.
    std::optional<bool> waitForGame, limitPage, quietEnabled, removeDropped;
    std::optional<double> limit;
    std::optional<std::string> quietStart, quietEnd;
    // Returns false only for a value of the wrong type. A missing or null flag is fine and leaves
    // out without a value, so it can't be mistaken for an explicit false.
    auto readFlag = [&](std::string_view key, std::optional<bool>& out) {
        const auto* v = util::findMember(*obj, key);
        if (!v || v->is_null()) return true;
        if (!v->is_bool()) return false;
        out = v->get_bool();
        return true;
    };
    bool ok = readFlag("wait_for_game", waitForGame) && readFlag("limit_page_downloads", limitPage) &&
              readFlag("quiet_hours_enabled", quietEnabled) && readFlag("remove_dropped", removeDropped) &&
              readClockTime(*obj, "quiet_hours_start", quietStart) &&
              readClockTime(*obj, "quiet_hours_end", quietEnd);
    // Skipped when an earlier field was already refused, so that a valid limit can't turn ok back
    // to true.
    if (const auto* v = util::findMember(*obj, "limit_mibps"); ok && v && !v->is_null()) {
        // Anything but a number becomes -1, which the range check below refuses: "limit_mibps":
        // "5" is answered as bad input, not read as 5.
        const double d = v->is_number() ? v->to_number<double>() : -1;
        // 0 lifts the limit; a positive one below the floor would stall every
        // download, and its waits would not fit any clock.
        ok = std::isfinite(d) && (d == 0 || (d >= shell::kMinLimitMiBps && d <= kMaxLimitMiBps));
        // Also set for a refused number, but the return below comes before any use of it.
        limit = d;
    }
    if (!ok) return answerError(res, {Fault::BadInput, "invalid json"});

    shell::Config stored;
    auto saved = config.update([&](shell::Config& cfg) {
        if (waitForGame) cfg.AutoSyncWaitForGame = *waitForGame;
        if (limit) cfg.AutoSyncLimitMiBps = *limit;
        if (limitPage) cfg.LimitPageDownloads = *limitPage;
        if (quietEnabled) cfg.QuietHoursEnabled = *quietEnabled;
        if (quietStart) cfg.QuietHoursStart = *quietStart;
        if (quietEnd) cfg.QuietHoursEnd = *quietEnd;
        if (removeDropped) cfg.AutoSyncRemoveDropped = *removeDropped;
        // Copied inside the update, after the changes, so the answer shows the config as this
        // request left it, including the options it didn't name.
        stored = cfg;
    });
    if (!saved) return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    std::map<std::string, value> answer{{"ok", true}};
    // emplace never replaces an existing key, so "ok" would survive an option of the same name.
    for (const auto& m : autoSyncOptions(stored)) answer.emplace(std::string(m.key()), m.value());
    answer.emplace("remove_dropped", stored.AutoSyncRemoveDropped);
    writeJson(res, 200, util::sortedObject(std::move(answer)));
}

void getAutostart(const shell::ConfigStore& config, Request&, Response& res) {
    util::json::object o;
    // Reports the wish stored in the config; the system's own autostart setting is not queried
    // here.
    o.emplace("enabled", config.load().Autostart);
    writeJson(res, 200, o);
}

void postAutostart(shell::ConfigStore& config, const shell::AutostartPlace& place, Request& req, Response& res) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    bool enabled = false;
    if (!obj || !util::readBool(*obj, "enabled", enabled)) return answerError(res, {Fault::BadInput, "invalid json"});

    // The system first: when it refuses, the stored wish stays as it was.
    if (auto st = shell::setAutostart(place, enabled); !st)
        return answerError(res, {Fault::SaveFailed, "Autostart konnte nicht gesetzt werden: " + st.error().text()});
    if (!config.update([&](shell::Config& cfg) { cfg.Autostart = enabled; }))
        return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    writeJson(res, 200, util::sortedObject({{"ok", true}, {"enabled", enabled}}));
}

void getLanguage(const shell::ConfigStore& config, Request&, Response& res) {
    const std::string stored = config.load().Language;
    util::json::object o;
    // With nothing stored the answer is "en", without a lookup. A stored code is normalized again
    // on reading, because the file may hold one that is not in the list.
    o.emplace("language", stored.empty() ? std::string("en") : normalizeLang(stored));
    writeJson(res, 200, o);
}

void postLanguage(shell::ConfigStore& config, Request& req, Response& res) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    std::string language;
    if (!obj || !util::readString(*obj, "language", language))
        return answerError(res, {Fault::BadInput, "invalid json"});
    // The normalized code is both stored and sent back, so the caller learns which language was
    // really chosen when its own code was not in the list.
    const std::string code = normalizeLang(util::trimSpace(language));
    if (!config.update([&](shell::Config& cfg) { cfg.Language = code; }))
        return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    writeJson(res, 200, util::sortedObject({{"ok", true}, {"language", value(code)}}));
}

void getTrust(const sync::Engine& engine, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    const sync::TrustStatus st = sync::trustStatus(engine);
    util::json::object gens;
    // Keyed by series name, with one number for each.
    for (const auto& [series, n] : st.generations) gens.emplace(series, n);
    util::json::object o;
    o.emplace("server", engine.baseURL());
    o.emplace("signed", st.pinned);
    o.emplace("pinned_by", st.pinnedBy);
    o.emplace("fingerprint", st.fingerprint);
    o.emplace("generations", std::move(gens));
    // Present only when there is something to report; the other fields are sent either way.
    if (!st.unreadable.empty()) o.emplace("error", st.unreadable);
    writeJson(res, 200, o);
}

// Forgets the key in two places, first the config and then the engine's trust data. If the config
// can't be saved, the function returns before the trust data is touched.
void postTrustReset(shell::ConfigStore& config, const sync::Engine& engine, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    // The admin's key goes too: otherwise it would be pinned again at once.
    auto forgetKey = [&engine](shell::Config& c) {
        // Clears only the key belonging to this engine's server: the one in its own entry if it
        // has one, otherwise the top-level key. Keys of other servers stay.
        if (auto* other = c.followed(engine.baseURL()))
            other->key.clear();
        else
            c.SyncServerKey.clear();
    };
    if (auto st = config.update(forgetKey); !st) {
        util::logf("trust/reset: saveConfig failed: {}", st.error().text());
        return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    }
    if (auto st = sync::forgetTrust(engine); !st) {
        util::logf("trust/reset: {}", st.error().text());
        return answerError(res, {Fault::SaveFailed, "Schlüssel konnte nicht vergessen werden: " + st.error().text()});
    }
    util::logf("Schlüssel von {} vergessen (Einstellungen)", engine.baseURL());
    writeJson(res, 200, util::sortedObject({{"ok", true}}));
}

void getCommunity(const sync::Engine& engine, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    const auto profile = engine.community().current();
    // Without a profile an empty one stands in, so the answer has the same fields in both cases;
    // "profile" tells an absent profile from one whose fields are empty.
    const protocol::CommunityProfile p = profile.value_or(protocol::CommunityProfile{});
    writeJson(res, 200,
              util::sortedObject({{"name", value(p.name)},
                                  {"origins", util::stringList(p.origins, util::EmptyList::Array)},
                                  {"profile", profile.has_value()},
                                  {"server", value(engine.baseURL())},
                                  {"support", value(p.support)},
                                  {"website", value(p.website)}}));
}

void getServers(const sync::Engine& main, const sync::Engines& engines, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    // Borrowed pointers, used only during this call; the engines stay with the caller. The main
    // engine is put in first and therefore leads the answer.
    std::vector<const sync::Engine*> all{&main};
    for (const auto& e : engines)
        if (e && e.get() != &main) all.push_back(e.get());
    util::json::array out;
    for (const auto* e : all) {
        const auto profile = e->community().current();
        // A server without a profile is still listed, with an empty name; its URL identifies it.
        out.push_back(util::sortedObject({{"main", e == &main},
                                          {"name", value(profile ? profile->name : std::string())},
                                          {"server", value(e->baseURL())}}));
    }
    writeJson(res, 200, out);
}

}  // namespace velkar::api
