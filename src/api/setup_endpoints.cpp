// Setup: whether the installation root is known, picking it in the file
// dialog, discovery, checking a typed path, and resetting all settings.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>

#include "api/answers.hpp"
#include "api/endpoints.hpp"
#include "discovery/discovery.hpp"
#include "discovery/game_exe_picker.hpp"
#include "platform/files.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "util/fs_error.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::api {
namespace fs = std::filesystem;
using util::json::value;

namespace {

// Answers the setup page's requests about the folder that holds AssettoCorsa.exe. A typed path
// goes through checkExePath, which tests the file name first and the disk second; validate stops
// there, while use also stores the folder through ConfigStore. Browse takes its path from a native
// dialog instead, tests it with the same helpers (examine, isExeName, folderOf) and reads the
// saved file back for its answer. An atomic flag in the dialog slot turns a second browse request
// away while one is running. Reset saves the cleared settings before it removes the autostart
// entry.
constexpr std::string_view kExeName = "AssettoCorsa.exe";

// Next code point of UTF-8 text; U+FFFD for a malformed sequence.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // Reads a byte without a bounds check, so the caller must ensure i < s.size(). At least one
    // byte is consumed per call, which keeps a loop over malformed text moving.
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    // len counts the continuation bytes after the lead byte; -1 marks a continuation byte standing
    // where a lead byte belongs.
    int len = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (len < 0 || i + static_cast<std::size_t>(len) > s.size()) return 0xFFFD;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for len 1, 2 or 3. The bytes C5
    // BF give 5, then (5 << 6) | 0x3F = 0x17F, the LONG S that fold turns into s.
    char32_t cp = c & (0x3F >> len);
    for (int k = 0; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i]);
        // The offending byte is not consumed, so the next call starts on it.
        if ((cc & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (cc & 0x3F);
        ++i;
    }
    return cp;
}

// Simple case folding, as far as it can make a name equal to an ASCII one:
// ASCII letters, LONG S (folds to s) and KELVIN SIGN (folds to k).
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c == 0x017F) return 's';
    if (c == 0x212A) return 'k';
    return c;
}

// Walks both names in step, i by whole UTF-8 sequences and j by single bytes, since kExeName is
// ASCII. Byte lengths are not compared up front because equal names may differ in them: with one
// LONG S the name takes 17 bytes against 16. A malformed sequence becomes U+FFFD, which equals no
// ASCII character, so the name is refused.
bool isExeName(std::string_view name) {
    std::size_t i = 0, j = 0;
    while (i < name.size() && j < kExeName.size()) {
        if (fold(nextCodePoint(name, i)) != fold(static_cast<unsigned char>(kExeName[j++]))) return false;
    }
    // Both must be used up: "AssettoCorsa" stops with j at 12 of 16, and "AssettoCorsa.exe.bak"
    // with i at 16 of 20.
    return i == name.size() && j == kExeName.size();
}

// The path without its last element, cleaned ("." when there is none).
std::string folderOf(const std::string& p) {
    // A bare "AssettoCorsa.exe" has an empty parent path, so its folder is given as "." and the
    // stored root is never empty.
    std::string parent = util::utf8Of(util::pathFromUtf8(p).parent_path());
    return parent.empty() ? std::string(".") : util::cleanNativePath(parent);
}

// The flags mean something only while error is empty; when it is set, all three are still false.
struct Examined {
    bool exists = false;
    bool regular = false;
    bool dir = false;
    std::optional<util::Error> error;
};

Examined examine(const std::string& p) {
    Examined e;
    if (p.find('\0') != std::string::npos) {
        e.error = util::fsError("stat", p, EINVAL);  // no real name holds a NUL
        return e;
    }
    // A failed query leaves exists false whatever the cause, so callers that look only at the
    // flags treat an unreadable entry like a missing one. The cause stays in error for the log.
    auto kind = platform::entryKind(p);
    if (!kind) {
        e.error = util::fsError("stat", p, kind.error());
        return e;
    }
    e.exists = true;
    e.regular = *kind == platform::EntryKind::File;
    e.dir = *kind == platform::EntryKind::Directory;
    return e;
}

// Sets the dialog-open flag back on every way out of the handler.
struct DialogGuard {
    // A reference to the shared flag, not a copy, so the FileDialogSlot must outlive the guard.
    std::atomic<bool>& open;
    ~DialogGuard() { open.store(false); }
};

}  // namespace

void getSetupCurrent(const shell::ConfigStore& config, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    const shell::Config cfg = config.load();
    // A root of nothing but spaces counts as not set, and then the disk is not asked about the
    // exe.
    const std::string root = std::string(util::trimSpace(cfg.AssettoCorsaDir));
    bool exePresent = false;
    if (!root.empty()) {
        auto e = examine(util::utf8Of(util::pathFromUtf8(root) / std::string(kExeName)));
        exePresent = e.exists && !e.dir;
    }
    const std::string& cfgPath = config.path();
    std::error_code ec;
    // With ec passed, a failing query does not throw; a status that could not be determined makes
    // cfg_exists false.
    const bool cfgExists = fs::exists(fs::status(util::pathFromUtf8(cfgPath), ec));
    writeJson(res, 200,
              util::sortedObject({{"ok", true},
                                  {"configured", cfg.Configured},
                                  {"root", value(root)},
                                  {"exists", !root.empty()},
                                  {"exe_present", exePresent},
                                  {"cfg_path", value(cfgPath)},
                                  {"cfg_exists", cfgExists}}));
}

// Takes no ConfigStore: the search only proposes folders, and the stored root changes only when a
// later request picks one.
void getSetupAutoDiscover(const discovery::SearchEnvironment& places, Request&, Response& res) {
    auto found = discovery::autoDiscoverAssettoCorsa(places);
    writeJson(res, 200,
              util::sortedObject({{"best", value(found.best)},
                                  {"candidates", util::stringList(found.candidates, util::EmptyList::Null)}}),
              JsonType::Sniffed);
}

namespace {

// exe is the path as typed, only trimmed; root is derived from it by folderOf and is what
// postSetupUse stores.
struct CheckedExe {
    std::string exe;
    std::string root;
};

// The body {"exe_path": …} of validate and use: the path names an existing
// AssettoCorsa.exe (any letter case), and its folder is the root.
std::expected<CheckedExe, ApiError> checkExePath(const Request& req) {
    // A body of JSON null passes the type test and leaves exePath empty, so it is answered as
    // path_missing, while an array or a number is "invalid json". The null case must not reach
    // get_object, hence the second is_object test.
    auto body = decodeBody(req);
    std::string exePath;
    if (!body || !(body->is_object() || body->is_null()) ||
        (body->is_object() && !util::readString(body->get_object(), "exe_path", exePath)))
        return std::unexpected(ApiError{Fault::BadInput, "invalid json"});
    exePath = std::string(util::trimSpace(exePath));
    if (exePath.empty()) return std::unexpected(ApiError{Fault::BadInput, "exe_path missing", "path_missing"});
    // The name is checked before anything on disk is looked at.
    if (!isExeName(util::baseName(exePath)))
        return std::unexpected(ApiError{Fault::BadInput, "bitte AssettoCorsa.exe angeben", "not_game_exe"});
    // A folder that happens to bear the exe's name is refused too, with the same file_not_found as
    // a missing file.
    auto e = examine(exePath);
    if (!e.exists || e.dir) return std::unexpected(ApiError{Fault::BadInput, "Datei nicht gefunden", "file_not_found"});
    return CheckedExe{exePath, folderOf(exePath)};
}

}  // namespace

// Runs the same check as postSetupUse but stores nothing, so a path accepted here passes there as
// long as the disk stays the same.
void postSetupValidate(Request& req, Response& res) {
    auto checked = checkExePath(req);
    if (!checked) return answerError(res, checked.error());
    writeJson(res, 200, util::sortedObject({{"ok", true}, {"root", value(checked->root)}}), JsonType::Sniffed);
}

void postSetupUse(shell::ConfigStore& config, Request& req, Response& res) {
    auto checked = checkExePath(req);
    if (!checked) return answerError(res, checked.error());
    const std::string& root = checked->root;
    // A failed save still answers 200 with ok true, because the path itself was good; the page has
    // to read "saved" to learn that the root was not kept.
    if (auto st = config.setAssettoCorsaDir(root); !st) {
        util::logf("setup_use: saveConfig failed for root={}: {}", root, st.error().text());
        return writeJson(res, 200,
                         util::sortedObject({{"ok", true},
                                             {"exe", value(checked->exe)},
                                             {"root", value(root)},
                                             {"saved", false},
                                             {"message", value("Config speichern fehlgeschlagen: " + st.error().text())}}));
    }
    util::logf("setup_use: AssettoCorsa root gesetzt auf: {} (config: {})", root, config.path());
    writeJson(res, 200,
              util::sortedObject({{"ok", true}, {"exe", value(checked->exe)}, {"root", value(root)}, {"saved", true}}));
}

void postSetupBrowse(shell::ConfigStore& config, FileDialogSlot& dialog, Request& req, Response& res) {
    res.setHeader("Content-Type", std::string(kJsonType));
    bool expected = false;
    // Test and set are one atomic step, so of two requests arriving together just one goes on and
    // the other gets 409.
    if (!dialog.open.compare_exchange_strong(expected, true)) {
        return writeJson(res, 409, util::sortedObject({{"ok", false}, {"message", "Dialog bereits offen"}}));
    }
    // Must come after the exchange has succeeded. Created earlier, it would also run on the 409
    // path and clear the flag while the first request's dialog is still open.
    DialogGuard guard{dialog.open};

    // Nothing to show: said so at once, in words the page can tell apart
    // from a cancelled dialog.
    if (dialog.available && !dialog.available())
        return writeJson(res, 200,
                         util::sortedObject({{"kind", "no_dialog"}, {"message", "abgebrochen"}, {"ok", false}}));

    // The dialog ignores the deadline: it stays open as long as the user needs.
    auto ctx = req.ctx.withTimeout(std::chrono::seconds(300));
    // Loaded for the dialog alone: the stored root helps to choose the start folder, and the
    // language is handed to the dialog.
    const shell::Config cfg = config.load();
    const std::string start = discovery::fileDialogStartFolder(cfg.AssettoCorsaDir, dialog.steamPlaces, dialog.startDir);
    const std::string picked = discovery::runNativeFileDialog(ctx, start, cfg.Language);
    if (util::trimSpace(picked).empty())
        return writeJson(res, 200, util::sortedObject({{"ok", false}, {"message", "abgebrochen"}}));

    // Normalized before any test, so the path that is examined, reported and used for the root is
    // one and the same text.
    const std::string exe = discovery::normalizePath(picked);
    auto e = examine(exe);
    // Stricter than checkExePath, which refuses only folders: here the entry must be a regular
    // file. The disk is also asked before the name, so a vanished file is reported as not found
    // whatever it was called.
    if (!e.exists || !e.regular) {
        util::logf("setup_browse: selected file not found or not regular: {} ({})", exe,
                   util::errorText(e.error ? &*e.error : nullptr));
        return writeJson(
            res, 200,
            util::sortedObject({{"ok", false}, {"message", "Ausgewählte Datei nicht gefunden"}, {"exe", value(exe)}}));
    }
    if (!isExeName(util::baseName(exe))) {
        return writeJson(res, 200,
                         util::sortedObject({{"ok", false},
                                             {"message", "Bitte exakt die Datei \"AssettoCorsa.exe\" auswählen"},
                                             {"exe", value(exe)}}));
    }

    const std::string root = folderOf(exe);
    // From here on the answers say ok true, since the choice was valid; "saved" tells whether it
    // was stored.
    if (auto st = config.setAssettoCorsaDir(root); !st) {
        util::logf("setup_browse: saveConfig failed for root={}: {}", root, st.error().text());
        return writeJson(
            res, 200,
            util::sortedObject({{"ok", true},
                                {"exe", value(exe)},
                                {"root", value(root)},
                                {"saved", false},
                                {"message", value("Config speichern fehlgeschlagen: " + st.error().text())}}));
    }

    const std::string& cfgPath = config.path();
    // The root is already stored at this point, so a failure to read or parse the file changes
    // only what the answer carries and "saved" stays true.
    auto text = platform::readWholeFile(cfgPath);
    if (!text) {
        util::logf("setup_browse: konnte config nicht lesen nach save: {} (cfgPath={})", text.error().text(), cfgPath);
        return writeJson(
            res, 200,
            util::sortedObject(
                {{"ok", true},
                 {"exe", value(exe)},
                 {"root", value(root)},
                 {"saved", true},
                 {"message", value("gespeichert, aber config konnte nicht gelesen werden: " + text.error().text())},
                 {"cfgPath", value(cfgPath)}}));
    }
    // Text that does not parse is sent unchanged as config_raw, in place of the parsed "config".
    auto decoded = util::parseWhole(*text);
    if (!decoded) {
        return writeJson(res, 200,
                         util::sortedObject({{"ok", true},
                                             {"exe", value(exe)},
                                             {"root", value(root)},
                                             {"saved", true},
                                             {"config_raw", value(*text)},
                                             {"cfgPath", value(cfgPath)}}));
    }
    util::logf("setup_browse: AssettoCorsa root gesetzt auf: {} (config: {})", root, cfgPath);
    writeJson(res, 200,
              util::sortedObject({{"ok", true},
                                  {"exe", value(exe)},
                                  {"root", value(root)},
                                  {"saved", true},
                                  {"config", util::sortKeysDeep(*decoded)},
                                  {"cfgPath", value(cfgPath)}}));
}

void postSetupReset(shell::ConfigStore& config, const shell::AutostartPlace& place, Request&, Response& res) {
    res.setHeader("Cache-Control", "no-store");
    // A copy to edit: the stored settings stay as they are until config.save below succeeds.
    shell::Config cfg = config.load();
    cfg.AssettoCorsaDir.clear();
    cfg.Configured = false;
    cfg.Autostart = false;
    cfg.MinimizeToTray = false;
    cfg.AutoSyncEnabled = false;
    cfg.AutoSyncSeries.reset();
    // The servers followed stay (the page never sets them); their choices go.
    for (auto& other : cfg.SyncServers) other.autoSyncSeries.clear();
    // Auto-sync's conditions go back to their defaults as well; the language
    // and members this version does not know stay.
    {
        // Copied member by member, because saving defaults itself would drop what must stay. A
        // setting newly added to Config therefore survives a reset until it gets its own line
        // here.
        const shell::Config defaults;
        cfg.AutoSyncWaitForGame = defaults.AutoSyncWaitForGame;
        cfg.AutoSyncLimitMiBps = defaults.AutoSyncLimitMiBps;
        cfg.LimitPageDownloads = defaults.LimitPageDownloads;
        cfg.QuietHoursEnabled = defaults.QuietHoursEnabled;
        cfg.QuietHoursStart = defaults.QuietHoursStart;
        cfg.QuietHoursEnd = defaults.QuietHoursEnd;
    }

    // Saved before the autostart entry goes: when the save fails, nothing at
    // all has changed and the stored settings still match the system.
    if (auto st = config.save(cfg); !st) {
        util::logf("setup/reset: saveConfig failed: {}", st.error().text());
        return writeJson(
            res, 200,
            util::sortedObject(
                {{"ok", false}, {"message", value("Config speichern fehlgeschlagen: " + st.error().text())}}));
    }
    // A failure here is only logged: the settings are already saved, so the answer still reports
    // success.
    if (auto st = shell::setAutostart(place, false); !st)
        util::logf("setup/reset: Autostart entfernen fehlgeschlagen: {}", st.error().text());

    writeJson(res, 200,
              util::sortedObject({{"ok", true},
                                  {"message", "Einstellungen zurückgesetzt"},
                                  {"config", shell::configToJson(cfg)},
                                  {"cfgPath", value(config.path())}}));
}

}  // namespace velkar::api
