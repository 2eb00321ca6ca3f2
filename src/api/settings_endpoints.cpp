// Settings: auto-sync (on/off and which series), autostart, language. Each
// GET reads the config file anew; each POST changes only its own fields.
#include <algorithm>
#include <array>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "shell/autostart.hpp"
#include "shell/languages.hpp"
#include "shell/config_store.hpp"
#include "sync/client.hpp"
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

}  // namespace

std::string normalizeLang(std::string_view code) { return std::string(shell::kLanguages[shell::languageIndex(code)]); }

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
    series = util::cleanNames(series);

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

}  // namespace velkar::api
