// Settings: auto-sync (on/off and which series), autostart, language. Each
// GET reads the config file anew; each POST changes only its own fields.
#include <algorithm>
#include <array>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::api {
using util::json::value;

namespace {

constexpr std::string_view kSaveFailed = "Config speichern fehlgeschlagen";

// The body as an object; null stands for an empty one. Anything else is no
// request record.
const util::json::object* bodyObject(const util::Result<value>& body) {
    static const util::json::object empty;
    if (!body) return nullptr;
    if (body->is_null()) return &empty;
    return body->is_object() ? &body->get_object() : nullptr;
}

// Trimmed, blank entries dropped, repeats dropped with the first kept in place.
std::vector<std::string> cleanSeries(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& s : in) {
        std::string name(util::trimSpace(s));
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

std::string normalizeLang(std::string_view code) {
    static constexpr std::array<std::string_view, 6> known = {"de", "en", "es", "fr", "hu", "nl"};
    return std::find(known.begin(), known.end(), code) != known.end() ? std::string(code) : std::string("en");
}

void getAutoSync(const shell::ConfigStore& config, const sync::Engine& engine, Request& req, Response& res) {
    const shell::Config cfg = config.load();
    util::json::object o;
    o.emplace("enabled", cfg.AutoSyncEnabled);
    o.emplace("series", util::stringList(cfg.autoSyncSeries(), util::EmptyList::Null));
    // The offer of names is a convenience: an unreachable server only leaves it out.
    if (auto names = sync::fetchSeriesList(req.ctx, engine); names && !names->empty())
        o.emplace("available", util::stringList(*names, util::EmptyList::Array));
    writeJson(res, 200, o);
}

void postAutoSync(shell::ConfigStore& config, Request& req, Response& res, const AutoSyncKick& kick) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    bool enabled = false;
    std::vector<std::string> series;
    if (!obj || !util::readBool(*obj, "enabled", enabled) || !util::readStringList(*obj, "series", series))
        return answerError(res, {Fault::BadInput, "invalid json"});
    series = cleanSeries(series);

    auto saved = config.update([&](shell::Config& cfg) {
        cfg.AutoSyncEnabled = enabled;
        if (series.empty())
            cfg.AutoSyncSeries.reset();
        else
            cfg.AutoSyncSeries = series;
    });
    if (!saved) return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    if (enabled && kick) kick("settings_changed");
    writeJson(res, 200,
              util::sortedObject(
                  {{"ok", true}, {"enabled", enabled}, {"series", util::stringList(series, util::EmptyList::Null)}}));
}

void getAutostart(const shell::ConfigStore& config, Request&, Response& res) {
    util::json::object o;
    o.emplace("enabled", config.load().Autostart);
    writeJson(res, 200, o);
}

void postAutostart(shell::ConfigStore& config, Request& req, Response& res) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    bool enabled = false;
    if (!obj || !util::readBool(*obj, "enabled", enabled)) return answerError(res, {Fault::BadInput, "invalid json"});

    // The system first: when it refuses, the stored wish stays as it was.
    if (auto st = shell::setAutostart(enabled); !st)
        return answerError(res, {Fault::SaveFailed, "Autostart konnte nicht gesetzt werden: " + st.error().text()});
    if (!config.update([&](shell::Config& cfg) { cfg.Autostart = enabled; }))
        return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    writeJson(res, 200, util::sortedObject({{"ok", true}, {"enabled", enabled}}));
}

void getLanguage(const shell::ConfigStore& config, Request&, Response& res) {
    const std::string stored = config.load().Language;
    util::json::object o;
    o.emplace("language", stored.empty() ? std::string("en") : normalizeLang(stored));
    writeJson(res, 200, o);
}

void postLanguage(shell::ConfigStore& config, Request& req, Response& res) {
    auto body = decodeBody(req);
    const auto* obj = bodyObject(body);
    std::string language;
    if (!obj || !util::readString(*obj, "language", language))
        return answerError(res, {Fault::BadInput, "invalid json"});
    const std::string code = normalizeLang(util::trimSpace(language));
    if (!config.update([&](shell::Config& cfg) { cfg.Language = code; }))
        return answerError(res, {Fault::SaveFailed, std::string(kSaveFailed)});
    writeJson(res, 200, util::sortedObject({{"ok", true}, {"language", value(code)}}));
}

void getTrust(const sync::Engine& engine, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    const sync::TrustStatus st = sync::trustStatus(engine);
    util::json::object gens;
    for (const auto& [series, n] : st.generations) gens.emplace(series, n);
    util::json::object o;
    o.emplace("server", engine.baseURL());
    o.emplace("signed", st.pinned);
    o.emplace("pinned_by", st.pinnedBy);
    o.emplace("fingerprint", st.fingerprint);
    o.emplace("generations", std::move(gens));
    writeJson(res, 200, o);
}

void postTrustReset(shell::ConfigStore& config, const sync::Engine& engine, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    // The admin's key goes too: otherwise it would be pinned again at once.
    if (auto st = config.update([](shell::Config& c) { c.SyncServerKey.clear(); }); !st) {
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

}  // namespace velkar::api
