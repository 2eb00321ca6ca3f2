/*
 * Runs the settings handlers (auto-sync, its options, autostart and language) directly on request
 * and response objects, with no HTTP server between. The tests reach them through the fixture,
 * whose call() supplies the arguments a handler takes and whose store keeps its settings in one
 * config.json inside the sandbox. Answers are compared by status and text, then the store, the
 * file or the recorded kicks show what the request really changed. Settings persist from one post
 * to the next within a test, so the order of posts and of table rows matters.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "api/endpoints.hpp"
#include "shell/config_store.hpp"
#include "support/isolated_test.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

using test::readFile;
namespace fs = std::filesystem;

class SettingsEndpointsTest : public test::IsolatedTest {
protected:
    // The branch is picked at compile time from the parameters the handler accepts. It has to be
    // `if constexpr`, since the calls in the other branches would not compile for that handler. A
    // lambda taking just request and response ends up in the last branch, which is how handlers
    // with further arguments are wrapped.
    template <typename H>
    api::Response call(H&& h, std::string body = "") {
        api::Request req;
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
    // The handler also wants the engine and a callback, a form call() doesn't know, so a
    // two-argument lambda binds them. The callback only notes the reason it was given; no
    // synchronisation is started by it.
    api::Response postAutoSync(std::string body) {
        return call(
            [&](api::Request& q, api::Response& r) {
                api::postAutoSync(store, engine, q, r, [&](std::string_view why) { kicks.emplace_back(why); });
            },
            std::move(body));
    }
    api::Response getAutoSync() {
        return call([&](api::Request& q, api::Response& r) { api::getAutoSync(store, engine, q, r); });
    }
    // Used by the initialiser of `store` while the fixture is still being built, so it may depend
    // on `sb` from the base class but not on members declared below.
    std::string cfgFile() const { return (sb.configDir() / "config.json").string(); }
    shell::ConfigStore store{cfgFile()};

    const sync::Engine engine{{"http://127.0.0.1:9", "velkar"}};  // nothing listens there
    // Reasons passed to the auto-sync callback, in order. They pile up over a whole test, so a
    // test counting them per post has to clear the list first.
    std::vector<std::string> kicks;
};

// Each post replaces the whole auto-sync choice: a field left out falls back to false or null
// rather than keeping its stored value. In the first row the names trim to A, A, empty, B, A; the
// blank goes and the first of each repeat stays, which leaves A, B. A list with nothing left in it
// is answered as null, the same as no list.
TEST_F(SettingsEndpointsTest, AutoSyncStoresCleanedSeriesAndKicksOnlyWhenEnabled) {
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
        std::size_t kicks;
    } cases[] = {
        {"trimmed, blanks and repeats dropped", R"({"enabled":true,"series":["A"," A ","","B","A"]})",
         R"({"enabled":true,"ok":true,"series":["A","B"]})", 1},
        {"empty object turns it off", "{}", R"({"enabled":false,"ok":true,"series":null})", 0},
        {"enabled without series still kicks", R"({"enabled":true})", R"({"enabled":true,"ok":true,"series":null})", 1},
        {"only blanks", R"({"Enabled":false,"SERIES":["  ","\t"]})", R"({"enabled":false,"ok":true,"series":null})", 0},
        {"null body", "null", R"({"enabled":false,"ok":true,"series":null})", 0},
    };
    for (const auto& c : cases) {
        kicks.clear();
        auto res = postAutoSync(c.body);
        EXPECT_EQ(res.status, 200u) << c.name;
        EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8") << c.name;
        EXPECT_EQ(res.body, c.answer + "\n") << c.name;
        // Must be an ASSERT: it leaves the test before kicks[0] is read from an empty list.
        ASSERT_EQ(kicks.size(), c.kicks) << c.name;
        if (c.kicks) {
            EXPECT_EQ(kicks[0], "settings_changed");
        }
    }

    // Only the outer blank goes: " GT 3" is stored as "GT 3", with its inner space, and the order
    // sent is kept.
    postAutoSync(R"({"enabled":true,"series":[" GT 3","Drift"]})");
    auto cfg = store.load();
    EXPECT_TRUE(cfg.AutoSyncEnabled);
    EXPECT_EQ(cfg.autoSyncSeries(), (std::vector<std::string>{"GT 3", "Drift"}));
    // The sync server is unreachable: no offer of names, still 200.
    auto got = getAutoSync();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, R"({"enabled":true,"series":["GT 3","Drift"]})"
                        "\n");

    // Turning auto-sync off with an empty object also clears the two names stored just above. The
    // file then holds an explicit null, not an empty list and not a missing key.
    postAutoSync("{}");
    EXPECT_NE(readFile(cfgFile()).find("\"auto_sync_series\": null"), std::string::npos);
    EXPECT_EQ(getAutoSync().body, R"({"enabled":false,"series":null})"
                                  "\n");
}

// A body is decoded in full before anything is stored or kicked. An empty body is refused here,
// although `{}` and `null` are valid ways to turn auto-sync off.
TEST_F(SettingsEndpointsTest, UndecodableBodiesAre400AndChangeNothing) {
    using H = std::function<api::Response(std::string)>;
    // std::function gives the rows one type, although the handlers behind them take different
    // arguments.
    struct Case {
        const char* name;
        H post;
        std::string body;
    } cases[] = {
        {"autosync enabled as text", [&](std::string b) { return postAutoSync(b); }, R"({"enabled":"yes"})"},
        {"autosync series not a list", [&](std::string b) { return postAutoSync(b); }, R"({"series":"A"})"},
        {"autosync series of numbers", [&](std::string b) { return postAutoSync(b); }, R"({"series":[1]})"},
        {"autosync empty body", [&](std::string b) { return postAutoSync(b); }, ""},
        {"autosync array", [&](std::string b) { return postAutoSync(b); }, "[]"},
        {"autostart enabled as text", [&](std::string b) { return call(api::postAutostart, b); },
         R"({"enabled":"yes"})"},
        {"autostart not json", [&](std::string b) { return call(api::postAutostart, b); }, "enabled=1"},
        {"language as number", [&](std::string b) { return call(api::postLanguage, b); }, R"({"language":5})"},
        {"language empty body", [&](std::string b) { return call(api::postLanguage, b); }, ""},
    };
    for (const auto& c : cases) {
        auto res = c.post(c.body);
        EXPECT_EQ(res.status, 400u) << c.name;
        EXPECT_EQ(res.body, "invalid json\n") << c.name;
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_TRUE(kicks.empty());
    // Holds only while every row is refused: one accepted post that saves would create the file
    // and fail the check for the whole table.
    EXPECT_FALSE(fs::exists(cfgFile()));
}

TEST_F(SettingsEndpointsTest, FailedSaveIs500) {
    // A plain file occupying the folder's name makes the save fail for any user, root included,
    // which removing write permission would not.
    sb.write("config", "a file where the config folder belongs");
    // All four posts run while the list is built, before the first check in the loop.
    for (auto res : {postAutoSync(R"({"enabled":true})"), call(api::postLanguage, R"({"language":"de"})"),
                     call(api::postAutostart, R"({"enabled":false})"),
                     call(api::postAutoSyncOptions, R"({"wait_for_game":false})")}) {
        EXPECT_EQ(res.status, 500u);
        EXPECT_EQ(res.body, "Config speichern fehlgeschlagen\n");
    }
    EXPECT_TRUE(kicks.empty());  // nothing saved, nothing to run
}

// The variable naming the autostart folder changes between the two posts, and the second answer
// names the new folder, so the place is worked out per request and not remembered.
TEST_F(SettingsEndpointsTest, AutostartSwitchesTheEntryAndKeepsTheFlagWhenItCannot) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows entry is a registry value; tests/windows switches it";
#endif
    auto on = call(api::postAutostart, R"({"enabled":true})");
    EXPECT_EQ(on.status, 200u);
    EXPECT_EQ(on.body, R"({"enabled":true,"ok":true})"
                       "\n");
    EXPECT_TRUE(fs::exists(sb.root() / "xdg" / "autostart" / "Velkar.desktop"));
    EXPECT_EQ(call(api::getAutostart).body, R"({"enabled":true})"
                                            "\n");

    // The autostart folder can't be written: the entry stays, and so does the flag.
    sb.set("XDG_CONFIG_HOME", (sb.root() / "bad").string());
    // A plain file stands where the folder is needed, so the entry can't be switched; its path is
    // the one quoted in the answer.
    sb.write("bad/autostart", "not a folder");
    auto off = call(api::postAutostart, R"({"enabled":false})");
    EXPECT_EQ(off.status, 500u);
    EXPECT_EQ(off.body,
              "Autostart konnte nicht gesetzt werden: Autostart-Ordner ermitteln: Autostart-Pfad ist keine "
              "Directory: " +
                  (sb.root() / "bad" / "autostart").string() + "\n");
    // No entry can exist below the `bad` folder, so this true comes from the saved flag, which the
    // failed switch left alone.
    EXPECT_EQ(call(api::getAutostart).body, R"({"enabled":true})"
                                            "\n");
}

TEST_F(SettingsEndpointsTest, LanguageIsOneOfSixCodesElseEnglish) {
    EXPECT_EQ(call(api::getLanguage).body, R"({"language":"en"})"
                                           "\n");  // nothing stored
    // Blanks around the code are trimmed, then the match is exact in letter case: " de " gives de,
    // while "DE" gives en.
    struct Case {
        const char* sent;
        const char* answered;
    } posts[] = {{" de ", "de"}, {"DE", "en"}, {"xx", "en"}, {"hu", "hu"}, {"", "en"}, {"nl\n", "nl"}};
    for (const auto& c : posts) {
        auto res = call(api::postLanguage, util::toJson(util::json::object{{"language", c.sent}}));
        EXPECT_EQ(res.status, 200u) << c.sent;
        EXPECT_EQ(res.body, std::string(R"({"language":")") + c.answered +
                                R"(","ok":true})"
                                "\n")
            << c.sent;
        // The fallback is stored as well as answered: after "xx" the config itself says en.
        EXPECT_EQ(store.load().Language, c.answered) << c.sent;
    }

    // What GET makes of stored values it did not write itself.
    struct Stored {
        // Reading is stricter than posting: " fr" in the store is answered as en, because only the
        // post trims.
        const char* stored;
        const char* answered;
    } gets[] = {{"fr", "fr"}, {"FR", "en"}, {"", "en"}, {" fr", "en"}};
    for (const auto& c : gets) {
        ASSERT_TRUE(store.update([&](shell::Config& cfg) { cfg.Language = c.stored; }));
        EXPECT_EQ(call(api::getLanguage).body, std::string(R"({"language":")") + c.answered + "\"}\n") << c.stored;
    }
}

TEST_F(SettingsEndpointsTest, AutoSyncOptionsChangeOnlyTheNamedFieldsAndRefuseBadValues) {
    // `look` supplies what is not a stored setting, whether the game runs and the current state.
    // Left empty, the answer says false and "idle".
    auto get = [&](api::AutoSyncLook look) {
        return call([&](api::Request& q, api::Response& r) { api::getAutoSyncOptions(store, look, q, r); });
    };
    auto post = [&](std::string body) { return call(api::postAutoSyncOptions, std::move(body)); };
    // Nothing stored: waiting for the game is on, the rest off.
    EXPECT_EQ(get({}).body,
              R"({"wait_for_game":true,"limit_mibps":0,"limit_page_downloads":false,"quiet_hours_enabled":false,)"
              R"("quiet_hours_start":"","quiet_hours_end":"","game_running":false,"state":"idle","remove_dropped":false})"
              "\n");

    // The rows build on each other. The first stores "7:05" as "07:05", which the next two still
    // show without sending it; the last empties the start time, yet quiet hours stay enabled.
    struct Case {
        const char* body;
        const char* answer;  // the whole record after the change
    } cases[] = {
        {R"({"quiet_hours_enabled":true,"quiet_hours_start":"7:05","quiet_hours_end":"23:59"})",
         R"({"limit_mibps":0,"limit_page_downloads":false,"ok":true,"quiet_hours_enabled":true,)"
         R"("quiet_hours_end":"23:59","quiet_hours_start":"07:05","remove_dropped":false,"wait_for_game":true})"},
        {R"({"limit_mibps":1.5,"limit_page_downloads":true,"wait_for_game":false})",
         R"({"limit_mibps":1.5,"limit_page_downloads":true,"ok":true,"quiet_hours_enabled":true,)"
         R"("quiet_hours_end":"23:59","quiet_hours_start":"07:05","remove_dropped":false,"wait_for_game":false})"},
        {R"({"limit_mibps":0.01})",
         R"({"limit_mibps":0.01,"limit_page_downloads":true,"ok":true,"quiet_hours_enabled":true,)"
         R"("quiet_hours_end":"23:59","quiet_hours_start":"07:05","remove_dropped":false,"wait_for_game":false})"},
        {R"({"limit_mibps":0,"quiet_hours_start":"","remove_dropped":true})",
         R"({"limit_mibps":0,"limit_page_downloads":true,"ok":true,"quiet_hours_enabled":true,)"
         R"("quiet_hours_end":"23:59","quiet_hours_start":"","remove_dropped":true,"wait_for_game":false})"},
    };
    for (const auto& c : cases) {
        auto res = post(c.body);
        EXPECT_EQ(res.status, 200u) << c.body;
        EXPECT_EQ(res.body, std::string(c.answer) + "\n") << c.body;
    }
    const std::string stored = readFile(cfgFile());

    // A limit of 0 is accepted and so is 0.01, but 0.009 is not. An hour may have one digit, a
    // minute may not, and blanks around a time are not trimmed. In the row with "25:00" the stored
    // wait_for_game is false by now, so saving its valid half would show up in the file
    // comparison.
    for (const char* bad :
         {R"({"wait_for_game":"no"})", R"({"limit_mibps":-1})", R"({"limit_mibps":"2"})", R"({"limit_mibps":1e9})",
          R"({"limit_mibps":1e-12})", R"({"limit_mibps":0.009})",
          R"({"quiet_hours_start":"24:00"})", R"({"quiet_hours_end":"7:5"})", R"({"quiet_hours_end":" 07:00"})",
          R"({"wait_for_game":true,"quiet_hours_start":"25:00"})", R"({"remove_dropped":1})", "[]", "not json"}) {
        auto res = post(bad);
        EXPECT_EQ(res.status, 400u) << bad;
        EXPECT_EQ(res.body, "invalid json\n") << bad;
    }
    EXPECT_EQ(readFile(cfgFile()), stored);  // a refused body changes nothing, not even its valid fields

    // The searched text runs to the closing brace, so it fixes the end of the answer;
    // remove_dropped is true from the last accepted row.
    EXPECT_NE(get({.gameRunning = [] { return true; }, .state = [] { return std::string("waiting_for_game"); }})
                  .body.find(R"("game_running":true,"state":"waiting_for_game","remove_dropped":true})"),
              std::string::npos);
}

}  // namespace
}  // namespace velkar
