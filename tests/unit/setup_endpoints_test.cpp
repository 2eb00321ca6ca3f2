/*
 * Calls the setup handlers directly: the one reporting the current state, those that validate or
 * use a path to the game's executable, the file dialog and the reset. They share one store on a
 * config.json in the sandbox, and the tests compare each answer with what is left on disk.
 * Validate and use must refuse the same body in the same words, and of the two only use saves. A
 * reset has to save the cleared settings before it removes the autostart entry, so that a failed
 * save leaves both as they were.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <map>
#include <type_traits>

#include "api/endpoints.hpp"
#include "shell/config_store.hpp"
#include "support/isolated_test.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

using test::readFile;
namespace fs = std::filesystem;

class SetupEndpointsTest : public test::IsolatedTest {
protected:
    // The arguments follow from the handler's own parameters, checked at compile time so that the
    // unfitting calls are never compiled. The method is POST for every handler, also for the one
    // that only reports.
    template <typename H>
    api::Response call(H&& h, std::string body = "") {
        api::Request req;
        req.method = "POST";
        req.body = std::move(body);
        api::Response res;
        // Handlers that read or write the settings get the test's store.
        if constexpr (std::is_invocable_v<H, shell::ConfigStore&, api::Request&, api::Response&>)
            h(store, req, res);
        else if constexpr (std::is_invocable_v<H, shell::ConfigStore&, const shell::AutostartPlace&, api::Request&,
                                               api::Response&>)
            h(store, test::currentAutostartPlace(), req, res);
        else
            h(req, res);
        return res;
    }
    // Returns a copy of the object, because the parsed value is a temporary that ends with the
    // statement. The line feed is an EXPECT, so a body without it is still parsed and the test
    // goes on.
    static util::json::object json(const api::Response& res) {
        EXPECT_TRUE(res.body.ends_with("\n"));
        return util::parseWhole(res.body)->as_object();
    }
    std::string cfgFile() const { return (sb.configDir() / "config.json").string(); }
    // Built from cfgFile(), which needs only the base class's sandbox, already in place at that
    // point.
    shell::ConfigStore store{cfgFile()};
};

TEST_F(SetupEndpointsTest, CurrentWithoutConfig) {
    auto res = call(api::getSetupCurrent);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    // The config path is reported before the file exists. It is pasted into the expected JSON as
    // it stands, which works as long as the sandbox path has no character that JSON escapes.
    EXPECT_EQ(res.body,
              "{\"cfg_exists\":false,\"cfg_path\":\"" + cfgFile() +
                  "\",\"configured\":false,\"exe_present\":false,\"exists\":false,\"ok\":true,\"root\":\"\"}\n");
}

TEST_F(SetupEndpointsTest, CurrentWithRoot) {
    auto game = sb.mkdir("ac");
    // The store trims the blanks itself, and setting the folder is enough to make the answer say
    // configured.
    ASSERT_TRUE(store.setAssettoCorsaDir("  " + game.string() + " ").has_value());
    auto o = json(call(api::getSetupCurrent));
    EXPECT_EQ(o.at("root").as_string(), game.string());
    EXPECT_EQ(o.at("exists"), true);
    EXPECT_EQ(o.at("exe_present"), false);  // the game's file was deleted
    EXPECT_EQ(o.at("configured"), true);
    EXPECT_EQ(o.at("cfg_exists"), true);
    // Presence is looked up on each request: the same store reports the file as soon as it is
    // there.
    sb.write("ac/AssettoCorsa.exe", "MZ");
    EXPECT_EQ(json(call(api::getSetupCurrent)).at("exe_present"), true);
}

TEST_F(SetupEndpointsTest, ValidateAnswers) {
    // Both spellings exist as files, so the row in another letter case also finds its file on a
    // case-sensitive file system. Other.exe exists too, which makes its refusal one of name and
    // not of absence.
    auto exe = sb.write("ac/AssettoCorsa.exe", "MZ");
    sb.write("ac/assettocorsa.EXE", "MZ");
    sb.write("ac/Other.exe", "MZ");
    sb.mkdir("dir/AssettoCorsa.exe");
    // Goes through the JSON writer so that backslashes, line feeds and the NUL arrive properly
    // escaped.
    auto body = [](const std::string& p) { return util::toJson(util::json::object{{"exe_path", p}}); };
    const std::string root = (sb.root() / "ac").string();
    // The answers show the order of the checks: decoding, a blank path, the file name, then the
    // file. An absent Other.exe is therefore refused for its name. The path with backslashes and
    // the one with the long s pass the name check and fail only at the lookup. The NUL row must
    // not find the game, though a system call would stop reading at the NUL and see the existing
    // file. Dots in a path are resolved before the root is answered.
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string answer;
    } cases[] = {
        {"found", body(exe.string()), 200, "{\"ok\":true,\"root\":\"" + root + "\"}"},
        {"blanks around", body("  " + exe.string() + "\n"), 200, "{\"ok\":true,\"root\":\"" + root + "\"}"},
        {"other letter case", body(root + "/assettocorsa.EXE"), 200, "{\"ok\":true,\"root\":\"" + root + "\"}"},
        {"long s folds to s", body(root + "/A\u017F\u017Fettocorsa.exe"), 400, "Datei nicht gefunden"},
        {"dot-dot path", body(root + "/../ac/./AssettoCorsa.exe"), 200, "{\"ok\":true,\"root\":\"" + root + "\"}"},
        {"key in other case", "{\"EXE_PATH\":\"" + exe.string() + "\"}", 200,
         "{\"ok\":true,\"root\":\"" + root + "\"}"},
        {"empty body", "", 400, "invalid json"},
        {"not json", "exe_path=x", 400, "invalid json"},
        {"array", "[]", 400, "invalid json"},
        {"wrong type", "{\"exe_path\":5}", 400, "invalid json"},
        {"missing", "{}", 400, "exe_path missing"},
        {"blank", body(" \t "), 400, "exe_path missing"},
        {"other executable", body(root + "/Other.exe"), 400, "bitte AssettoCorsa.exe angeben"},
        {"other executable, absent", body("/nowhere/Other.exe"), 400, "bitte AssettoCorsa.exe angeben"},
        {"backslash path", body("C:\\Games\\AssettoCorsa.exe"), 400, "Datei nicht gefunden"},
        {"folder named like the game", body((sb.root() / "dir/AssettoCorsa.exe").string()), 400,
         "Datei nicht gefunden"},
        {"NUL cutting the path short", body(exe.string() + std::string(1, '\0') + "/AssettoCorsa.exe"), 400,
         "Datei nicht gefunden"},
        {"1 MiB path", body(std::string(1 << 20, 'a') + "/AssettoCorsa.exe"), 400, "Datei nicht gefunden"},
    };
    // The page tells the failures apart by the kind beside the text.
    const std::map<std::string, std::string> kinds = {{"exe_path missing", "path_missing"},
                                                      {"bitte AssettoCorsa.exe angeben", "not_game_exe"},
                                                      {"Datei nicht gefunden", "file_not_found"},
                                                      {"invalid json", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = call(api::postSetupValidate, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer + "\n");
        // kinds.at() throws on a text it does not hold, so a new failure text needs its entry in
        // the map as well. Undecodable JSON has an entry but no kind.
        EXPECT_EQ(res.header("X-Velkar-Error"), c.status == 200 ? "" : kinds.at(c.answer));
        // Use answers every failure alike, and stores nothing on one.
        if (c.status != 200) {
            // Use is tried on the failing rows only, since a success would save and break the
            // check after the loop.
            auto used = call(api::postSetupUse, c.body);
            EXPECT_EQ(used.status, c.status);
            EXPECT_EQ(used.body, res.body);
        }
    }
    EXPECT_FALSE(fs::exists(cfgFile()));  // validate never saves
}

TEST_F(SetupEndpointsTest, UseStoresTheFolderOfTheGame) {
    auto exe = sb.write("ac/AssettoCorsa.exe", "MZ");
    const std::string root = (sb.root() / "ac").string();
    auto res = call(api::postSetupUse, util::toJson(util::json::object{{"exe_path", " " + exe.string()}}));
    EXPECT_EQ(res.status, 200u);
    // The answer carries the trimmed path, without the blank that was sent, and the root is the
    // folder holding the executable.
    EXPECT_EQ(res.body, "{\"exe\":\"" + exe.string() + "\",\"ok\":true,\"root\":\"" + root + "\",\"saved\":true}\n");
    EXPECT_EQ(store.load().AssettoCorsaDir, root);
    EXPECT_TRUE(store.load().Configured);
}

// No dialog program on the system: said at once, apart from a cancel, and
// the slot is free again for the next try.
TEST_F(SetupEndpointsTest, BrowseWithoutADialogSaysSo) {
    api::FileDialogSlot slot;
    int asked = 0;
    // The comma counts the question and then answers false, as on a system with no dialog program.
    slot.available = [&] { return ++asked, false; };
    api::Request req;
    api::Response res;
    api::postSetupBrowse(store, slot, req, res);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "{\"kind\":\"no_dialog\",\"message\":\"abgebrochen\",\"ok\":false}\n");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(slot.open.load());
    EXPECT_FALSE(fs::exists(cfgFile()));
}

TEST_F(SetupEndpointsTest, ResetKeepsLanguageAndRemovesAutostart) {
    // Set so that a reset has something to undo: waiting for the game, for instance, is on by
    // default and is switched off here.
    shell::Config c;
    c.AssettoCorsaDir = "/games/ac";
    c.Configured = c.Autostart = c.MinimizeToTray = c.AutoSyncEnabled = true;
    c.AutoSyncSeries = std::vector<std::string>{"gt3"};
    c.Language = "fr";
    c.AutoSyncWaitForGame = c.LimitPageDownloads = c.QuietHoursEnabled = false;
    c.AutoSyncLimitMiBps = 2;
    c.QuietHoursStart = "01:00";
    // The communities joined are no setting of the page: a reset keeps them
    // (and drops the auto-sync choice of each).
    c.SyncServerUrl = "https://sync.example.org";
    c.SyncServers = {{.url = "https://b.example", .key = "", .autoSyncSeries = {"GT3"}}};
    // A key the config has no field for must survive both the save and the reset; it comes back at
    // the end of the record.
    c.Unknown.emplace("kept", true);
    ASSERT_TRUE(store.save(c).has_value());
    // Without an entry in place beforehand, the check for its removal would pass on a reset that
    // does nothing.
    sb.write("xdg/autostart/Velkar.desktop", "[Desktop Entry]\n");

    auto res = call(api::postSetupReset);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    // One text serves twice, for the config in the answer and for the one loaded again, so the
    // page is told exactly what was saved. The top-level series list becomes null, while that of a
    // joined community becomes an empty list.
    const std::string cleared =
        "{\"assetto_corsa_main_dir\":\"\",\"autostart\":false,\"minimize_to_tray\":false,\"auto_sync_enabled\":false,"
        "\"auto_sync_series\":null,\"configured\":false,\"language\":\"fr\",\"auto_sync_wait_for_game\":true,"
        "\"auto_sync_limit_mibps\":0,\"limit_page_downloads\":false,\"quiet_hours_enabled\":false,"
        "\"quiet_hours_start\":\"\",\"quiet_hours_end\":\"\",\"sync_server_url\":\"https://sync.example.org\","
        "\"sync_servers\":[{\"url\":\"https://b.example\",\"auto_sync_series\":[]}],\"kept\":true}";
    EXPECT_EQ(res.body, "{\"cfgPath\":\"" + cfgFile() + "\",\"config\":" + cleared +
                            ",\"message\":\"Einstellungen zurückgesetzt\",\"ok\":true}\n");
    EXPECT_EQ(util::toJson(shell::configToJson(store.load())), cleared);
    EXPECT_FALSE(fs::exists(sb.root() / "xdg/autostart/Velkar.desktop"));
}

// A config file that can't be replaced: a clear answer, the file and the
// autostart entry as they were.
TEST_F(SetupEndpointsTest, ResetThatCannotSaveLosesNothing) {
    shell::Config c;
    c.AssettoCorsaDir = "/games/ac";
    c.Configured = c.Autostart = true;
    ASSERT_TRUE(store.save(c).has_value());
    const std::string before = readFile(cfgFile());
    sb.write("xdg/autostart/Velkar.desktop", "[Desktop Entry]\n");
    // No file may grow past a few bytes (root too): the new text can't be
    // written.
    rlimit before_limit{};
    ::getrlimit(RLIMIT_FSIZE, &before_limit);
    // Writing beyond the limit raises this signal, which by default ends the process. Ignored, it
    // lets the write fail with an error the handler can report.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = before_limit;
    // Only the soft limit drops. The hard one stays, so the old value can be restored without
    // privileges.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // Nothing but the request runs under the limit, which holds for the whole process; the checks
    // wait until limit and signal handler are restored.
    auto res = call(api::postSetupReset);
    ::setrlimit(RLIMIT_FSIZE, &before_limit);
    ::signal(SIGXFSZ, old_handler);

    // A failed reset still answers 200 and tells of the failure by ok being false.
    EXPECT_EQ(res.status, 200u);
    auto o = json(res);
    EXPECT_EQ(o.at("ok"), false);
    // Just the beginning is compared, because the reason after the colon depends on the system.
    EXPECT_TRUE(std::string(o.at("message").as_string()).starts_with("Config speichern fehlgeschlagen: ")) << res.body;
    EXPECT_EQ(readFile(cfgFile()), before);
    EXPECT_TRUE(fs::exists(sb.root() / "xdg/autostart/Velkar.desktop"));
}

}  // namespace
}  // namespace velkar
