// Velkar's own updates: what the update task found and does, its two
// settings (update_mode, update_channel), a check and an install on request.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "shell/config_store.hpp"
#include "update/updater.hpp"

namespace velkar::api {
using util::json::value;

namespace {

// Shows and changes how Velkar updates itself, and passes requests to check or install on to the
// Updater. The two settings live in the ConfigStore, while progress and results come from the
// Updater, whose pointer is null when updates are switched off in the build. Settings can still be
// read and stored then, but check and install answer Busy. Both the read and the write answer name
// the settings through settingsOf, which maps the stored text to a mode and channel first.
std::map<std::string, value> settingsOf(const shell::Config& cfg) {
    return {{"mode", value(std::string(update::updateModeName(update::updateModeOf(cfg.UpdateMode))))},
            {"channel", value(std::string(update::updateChannelOf(cfg.UpdateChannel)))}};
}

}  // namespace

void getUpdate(const shell::ConfigStore& config, const update::Updater* updater, Request&, Response& res) {
    std::map<std::string, value> o = settingsOf(config.load());
    // Taken once, so all the fields below come from the same status; without an updater they hold
    // UpdateStatus's defaults.
    const update::UpdateStatus st = updater ? updater->status() : update::UpdateStatus{};
    o.emplace("running", st.running);
    o.emplace("state", std::string(updater ? update::updateStateName(st.state) : "off"));
    o.emplace("available", st.available);
    o.emplace("notes", st.notes);
    o.emplace("error", st.error);
    o.emplace("checked_at", st.checkedAt);
    o.emplace("installs_itself", st.installsItself);
    o.emplace("enabled", updater != nullptr);
    writeJson(res, 200, util::sortedObject(std::move(o)));
}

void postUpdate(shell::ConfigStore& config, update::Updater* updater, Request& req, Response& res) {
    auto body = decodeBody(req);
    if (!body || !body->is_object()) return answerError(res, {Fault::BadInput, "invalid json"});
    const auto& obj = body->get_object();
    // Collected first and applied only after both have passed: mode "notify" with channel
    // "nightly" is refused as a whole, and the valid mode is not stored either.
    std::optional<std::string> mode, channel;
    for (auto [key, out, allowed] : {std::tuple{"mode", &mode, std::vector<std::string_view>{"off", "notify", "install"}},
                                     std::tuple{"channel", &channel, std::vector<std::string_view>{"stable", "beta"}}}) {
        const auto* v = util::findMember(obj, key);
        // A missing or null member means "leave this setting alone", not "clear it".
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return answerError(res, {Fault::BadInput, "invalid json"});
        const std::string text(v->get_string());
        if (std::find(allowed.begin(), allowed.end(), text) == allowed.end())
            return answerError(res, {Fault::BadInput, "invalid json"});
        *out = text;
    }
    shell::Config stored;
    auto saved = config.update([&](shell::Config& cfg) {
        if (mode) cfg.UpdateMode = *mode;
        if (channel) cfg.UpdateChannel = *channel;
        // Copied inside the update, so the answer shows the settings as this request left them,
        // not what a later load might find.
        stored = cfg;
    });
    if (!saved) return answerError(res, {Fault::SaveFailed, "Config speichern fehlgeschlagen"});
    // A new channel, or checks turned on, are looked at at once.
    if (updater && (channel || (mode && *mode != "off"))) updater->checkNow();
    std::map<std::string, value> answer = settingsOf(stored);
    answer.emplace("ok", true);
    writeJson(res, 200, util::sortedObject(std::move(answer)));
}

// Answers 202 without a result; what the check found is read through getUpdate.
void postUpdateCheck(update::Updater* updater, Request&, Response& res) {
    if (!updater) return answerError(res, {Fault::Busy, "Updates sind in diesem Build abgeschaltet"});
    updater->checkNow();
    writeJson(res, 202, util::sortedObject({{"ok", true}}));
}

void postUpdateInstall(update::Updater* updater, Request&, Response& res) {
    if (!updater) return answerError(res, {Fault::Busy, "Updates sind in diesem Build abgeschaltet"});
    // Unlike a check, an install can be refused; the updater's own reason is passed on as the
    // message.
    if (auto st = updater->installNow(); !st) return answerError(res, {Fault::Busy, st.error().text()});
    writeJson(res, 202, util::sortedObject({{"ok", true}}));
}

}  // namespace velkar::api
