/*
 * Checks the settings store against real files: what a save puts on disk, what a load makes of
 * damaged, odd or replaced files, and how the file's path is chosen. The fixture writes and reads
 * the file directly, so a test can prepare input the store would not produce and look at the exact
 * bytes it leaves. A Config goes through save to disk and returns through load, and encodeConfig
 * gives the text that the file is compared with. Some tests put links or folders in the file's
 * way, or let several threads or processes save at once. The path rules are tested apart from the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "shell/config_store.hpp"
#include "support/helper_process.hpp"
#include "support/sandbox.hpp"
#include "support/special_entries.hpp"

using namespace velkar::shell;
namespace fs = std::filesystem;

namespace {

// The order of the members matters: dir is initialised from box, so box must be declared first.
// They are destroyed in reverse, so the store goes before the folder it points into.
class ConfigFile : public ::testing::Test {
protected:
    // The folder "nested" is only named here, not created, so a test that does not call write()
    // starts with neither the file nor its folder.
    void SetUp() override {
        store = std::make_unique<velkar::shell::ConfigStore>((dir / "nested" / "config.json").string());
    }
    // Goes around the store. Binary mode keeps line breaks and byte order marks as given, and the
    // unnamed stream closes at the end of its statement, so the text is on disk before the test
    // goes on.
    void write(const std::string& text) {
        fs::create_directories(dir / "nested");
        std::ofstream(dir / "nested" / "config.json", std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string. A check that some text is absent
    // would then pass by itself, which is why the save before it is asserted first.
    std::string read() {
        std::ifstream in(dir / "nested" / "config.json", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    velkar::test::TempDir box;
    const fs::path dir = box.root();
    std::unique_ptr<velkar::shell::ConfigStore> store;
};

}  // namespace

TEST_F(ConfigFile, SavedTextIsByteExact) {
    Config c;
    c.AssettoCorsaDir = "C:\\Games\\<AC> & \"co\"";
    c.Autostart = true;
    c.AutoSyncEnabled = true;
    c.AutoSyncSeries = std::vector<std::string>{"GT3", "Drift"};
    c.Configured = true;
    c.Language = "de";
    c.AutoSyncWaitForGame = false;
    c.AutoSyncLimitMiBps = 1.5;
    c.QuietHoursEnabled = true;
    c.QuietHoursStart = "23:00";
    c.QuietHoursEnd = "07:30";
    // A member the program does not know is carried along and written after the known ones.
    c.Unknown.emplace("from_a_newer_version", velkar::util::json::array{1, "two"});
    ASSERT_TRUE(store->save(c));
    EXPECT_EQ(read(),
              "{\n"
              "  \"assetto_corsa_main_dir\": \"C:\\\\Games\\\\\\u003cAC\\u003e \\u0026 \\\"co\\\"\",\n"
              "  \"autostart\": true,\n"
              "  \"minimize_to_tray\": false,\n"
              "  \"auto_sync_enabled\": true,\n"
              "  \"auto_sync_series\": [\n"
              "    \"GT3\",\n"
              "    \"Drift\"\n"
              "  ],\n"
              "  \"configured\": true,\n"
              "  \"language\": \"de\",\n"
              "  \"auto_sync_wait_for_game\": false,\n"
              "  \"auto_sync_limit_mibps\": 1.5,\n"
              "  \"limit_page_downloads\": false,\n"
              "  \"quiet_hours_enabled\": true,\n"
              "  \"quiet_hours_start\": \"23:00\",\n"
              "  \"quiet_hours_end\": \"07:30\",\n"
              "  \"from_a_newer_version\": [\n"
              "    1,\n"
              "    \"two\"\n"
              "  ]\n"
              "}");
    Config back = store->load();
    // Comparing the encoded texts covers the known fields and the unknown member in one step.
    EXPECT_EQ(encodeConfig(back), encodeConfig(c));
    EXPECT_EQ(back.AssettoCorsaDir, c.AssettoCorsaDir);
    EXPECT_EQ(back.autoSyncSeries(), c.autoSyncSeries());
    EXPECT_FALSE(fs::exists(dir / "nested" / "config.json.tmp"));
}

TEST_F(ConfigFile, TheServerAndItsKeyAreWrittenOnlyWhenSetUnderTheirOwnNames) {
    write(R"({"Language": "fr", "SYNC_SERVER_KEY": "04ab", "future": {"x": [1, 2]}, "autostart": true,)"
          R"( "Sync_Server_Url": "https://sync.example.org"})");
    Config c = store->load();
    EXPECT_EQ(c.SyncServerKey, "04ab");
    EXPECT_EQ(c.SyncServerUrl, "https://sync.example.org");
    c.Autostart = false;
    ASSERT_TRUE(store->save(c));
    const std::string text = read();
    // The file had the key before "future" and the address after it. Saving puts both after
    // quiet_hours_end in a fixed order, with the unknown member last.
    EXPECT_NE(text.find("  \"quiet_hours_end\": \"\",\n  \"sync_server_key\": \"04ab\",\n"
                        "  \"sync_server_url\": \"https://sync.example.org\",\n  \"future\": {"),
              std::string::npos)
        << text;
    // The old spellings must not be kept as unknown members, or the file would hold the same
    // setting twice under two names.
    EXPECT_EQ(text.find("SYNC_SERVER_KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sync_Server_Url"), std::string::npos) << text;
    EXPECT_EQ(store->load().Unknown.at("future").at("x").as_array().size(), 2u);
    // An empty key or address is left out altogether, unlike quiet_hours_end, which is written as
    // an empty string.
    c.SyncServerKey.clear();
    c.SyncServerUrl.clear();
    ASSERT_TRUE(store->save(c));
    EXPECT_EQ(read().find("sync_server_key"), std::string::npos);
    EXPECT_EQ(read().find("sync_server_url"), std::string::npos);
}

// The servers followed besides the main one: after the members before them,
// each with its address, its key when set and its auto-sync choice; an
// entry without an address is passed over, the others are read.
TEST_F(ConfigFile, OtherServersFollowedAreWrittenAfterTheKnownMembers) {
    write(R"({"update_channel": "beta", "future": 1, "sync_servers": [{"url": "https://b.example/", "key": "04cd",)"
          R"( "auto_sync_series": ["GT3"]}, {"key": "04ef"}, 7, {"url": "https://c.example"}]})");
    Config c = store->load();
    // Of the four entries two remain: the one with only a key and the bare number 7 are dropped
    // without spoiling the rest.
    ASSERT_EQ(c.SyncServers.size(), 2u);
    EXPECT_EQ(c.SyncServers[0].key, "04cd");
    EXPECT_EQ(c.SyncServers[0].autoSyncSeries, std::vector<std::string>{"GT3"});
    // The lookup ignores a slash at the end on either side: the first address is stored with one
    // and asked for without, the second the other way round. The result points into SyncServers,
    // so it must not be used after the list is cleared below.
    EXPECT_EQ(c.followed("https://b.example"), &c.SyncServers[0]);
    EXPECT_EQ(c.followed("https://c.example/"), &c.SyncServers[1]);
    EXPECT_EQ(c.followed("https://a.example"), nullptr);
    ASSERT_TRUE(store->save(c));
    // Addresses are written back as they were read, slash included. The second server has no key
    // member at all, but its empty series list is still written.
    EXPECT_NE(read().find("  \"update_channel\": \"beta\",\n  \"sync_servers\": [\n    {\n"
                          "      \"url\": \"https://b.example/\",\n      \"key\": \"04cd\",\n"
                          "      \"auto_sync_series\": [\n        \"GT3\"\n      ]\n    },\n    {\n"
                          "      \"url\": \"https://c.example\",\n      \"auto_sync_series\": []\n    }\n  ],\n"
                          "  \"future\": 1\n}"),
              std::string::npos)
        << read();
    c.SyncServers.clear();
    ASSERT_TRUE(store->save(c));
    EXPECT_EQ(read().find("sync_servers"), std::string::npos);
}

TEST_F(ConfigFile, AnOlderFileGetsTheNewDefaultsAndMembersNotKnownHereSurviveASave) {
    write(R"({"configured": true, "Language": "nl", "future": {"a": [1]}, "auto_sync_limit_mibps": -2,)"
          R"( "Quiet_Hours_Start": "22:00", "auto_sync_wait_for_game": "yes"})");
    Config c = store->load();
    EXPECT_TRUE(c.AutoSyncWaitForGame);     // absent or of the wrong type: on
    EXPECT_EQ(c.AutoSyncLimitMiBps, 0);     // no negative limit
    for (const char* tiny : {"1e-12", "0.009"}) {
        write(std::string(R"({"auto_sync_limit_mibps": )") + tiny + "}");
        EXPECT_EQ(store->load().AutoSyncLimitMiBps, 0) << tiny << ": below the floor is no limit";
    }
    // The loop above has overwritten the file, so the first text is put back before the remaining
    // checks.
    write(R"({"configured": true, "Language": "nl", "future": {"a": [1]}, "auto_sync_limit_mibps": -2,)"
          R"( "Quiet_Hours_Start": "22:00", "auto_sync_wait_for_game": "yes"})");
    c = store->load();
    EXPECT_EQ(c.QuietHoursStart, "22:00");  // letter case of the key does not matter
    // Only "future" counts as unknown. "Language" and "Quiet_Hours_Start" are matched to their
    // fields despite the capitals.
    ASSERT_EQ(c.Unknown.size(), 1u);
    c.Autostart = true;
    ASSERT_TRUE(store->save(c));
    const std::string text = read();
    EXPECT_NE(text.find("\"quiet_hours_end\": \"\",\n  \"future\": {\n    \"a\": [\n      1\n    ]\n  }\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(store->load().Language, "nl");
}

// No list and an empty list are two different states, null and [], and the difference must outlive
// a load followed by a save.
TEST_F(ConfigFile, ClearedListIsNullAndReadListStaysAList) {
    ASSERT_TRUE(store->save(Config{}));
    EXPECT_NE(read().find("\"auto_sync_series\": null"), std::string::npos);
    write(R"({"auto_sync_series": []})");
    ASSERT_TRUE(store->save(store->load()));
    EXPECT_NE(read().find("\"auto_sync_series\": []"), std::string::npos);
}

// Damage is judged at two levels. Text that is not one whole JSON object gives defaults
// throughout, so trailing words cost even the valid "de". A member of the wrong type costs only
// itself: with autostart "yes", the language "fr" and the folder "/g" are still read.
TEST_F(ConfigFile, LoadingBrokenOrOddFiles) {
    struct Case {
        const char* text;
        bool autostart;
        std::string language;
        std::string root;
    };
    for (const auto& c : std::vector<Case>{
             {"", false, "", ""},
             {"{}", false, "", ""},
             {"{not json", false, "", ""},
             {R"({"language":"de"} trailing)", false, "", ""},  // validated whole
             {R"({"autostart":"yes","language":"fr","assetto_corsa_main_dir":"/g"})", false, "fr", "/g"},
             {R"({"AutoStart":true,"LANGUAGE":"nl"})", true, "nl", ""},
             {R"({"autostart":null,"language":5})", false, "", ""},
             {"[1,2,3]", false, "", ""},
             // What Windows Notepad writes: a byte order mark first.
             {"\xEF\xBB\xBF{\"language\":\"de\",\"assetto_corsa_main_dir\":\"/g\"}", false, "de", "/g"},
             {"\xEF\xBB\xBF", false, "", ""},
         }) {
        write(c.text);
        Config got = store->load();
        EXPECT_EQ(got.Autostart, c.autostart) << c.text;
        EXPECT_EQ(got.Language, c.language) << c.text;
        EXPECT_EQ(got.AssettoCorsaDir, c.root) << c.text;
    }
}

TEST_F(ConfigFile, MissingFolderGivesDefaultsAndFirstSaveCreatesIt) {
    Config c = store->load();
    EXPECT_FALSE(c.Configured);
    // Storing the game folder also marks the program as configured, which the load before it
    // reported as false.
    ASSERT_TRUE(store->setAssettoCorsaDir("/games/ac"));
    Config after = store->load();
    EXPECT_EQ(after.AssettoCorsaDir, "/games/ac");
    EXPECT_TRUE(after.Configured);
}

TEST_F(ConfigFile, FailedSaveLeavesNothingBehind) {
    // A folder in the file's place makes the rename fail (also as root).
    fs::create_directories(dir / "nested" / "config.json" / "held");
    Config c;
    c.Language = "fr";
    auto st = store->save(c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("config.json"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir / "nested" / "config.json" / "held"));
    // The folder may hold nothing but config.json, whatever name the save used for its temporary
    // file.
    for (const auto& e : fs::directory_iterator(dir / "nested"))
        EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
}

// Every save writes through a name of its own, so processes that save at
// once never rename one another's half-written text into place.
TEST_F(ConfigFile, SavesOfSeveralProcessesNeverTearTheFile) {
    ASSERT_TRUE(store->save(Config{}));
    const std::string path = (dir / "nested" / "config.json").string();
    std::vector<std::jthread> savers;
    // Starting at -1 makes a helper that could not be run count as a failure. Each thread writes
    // only its own element, so no lock is needed.
    std::vector<int> status(4, -1);
    for (int p = 0; p < 4; ++p)
        savers.emplace_back([&, p] {
            auto r = velkar::test::runHelper({"save-config", path, std::string(1, char('a' + p)), "25"});
            status[p] = r ? r->exitStatus : -1;
        });
    // Destroying a jthread joins it, so the statuses are complete and the helpers have finished
    // before anything is read.
    savers.clear();
    for (int s : status) EXPECT_EQ(s, 0);
    const std::string text = read();
    Config got = store->load();
    // A torn file would not decode and would load as defaults, whose encoding differs from the
    // text on disk.
    EXPECT_EQ(text, encodeConfig(got));
    ASSERT_EQ(got.AssettoCorsaDir.size(), 64u * 1024);
    // The folder name is 65536 characters long and must consist of one repeated letter; a mixture
    // would mean that two processes' texts had been joined.
    EXPECT_EQ(got.AssettoCorsaDir.find_first_not_of(got.AssettoCorsaDir[0]), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir / "nested"))
        EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
}

// A link waits at a predictable temporary name. Opening that name for writing would overwrite the
// file it points to, and renaming it into place would turn config.json into a link; both are ruled
// out below.
TEST_F(ConfigFile, LinkAtTheTemporaryNameIsNotFollowed) {
    fs::create_directories(dir / "nested");
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched";
    if (!velkar::test::makeSymlink(victim, dir / "nested" / "config.json.tmp"))
        GTEST_SKIP() << "no symbolic links on this system";
    Config c;
    c.Language = "fr";
    ASSERT_TRUE(store->save(c));
    EXPECT_EQ(store->load().Language, "fr");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "nested" / "config.json"));
}

// A copy is kept only when the old text holds something that cannot be decoded as an object. Empty
// or blank text has nothing to lose, and a wrongly typed field still decodes.
TEST_F(ConfigFile, FileThatCannotBeDecodedIsKeptBeforeASaveReplacesIt) {
    const fs::path kept = dir / "nested" / "config.json.unreadable";
    struct Case {
        const char* name;
        std::string text;
        bool keep;
    } cases[] = {
        {"comma too many", "{\"assetto_corsa_main_dir\": \"/g\",\n}", true},
        {"byte order mark and a broken object", "\xEF\xBB\xBF{\"language\": \"de\"", true},
        {"not an object", "[\"/g\"]", true},
        {"empty", "", false},
        {"blank", " \n", false},
        {"byte order mark and an object", "\xEF\xBB\xBF{\"language\": \"de\"}", false},
        {"a field of the wrong type", R"({"autostart": "yes"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy made by the case before, so that its presence speaks for the current
        // case alone.
        fs::remove(kept);
        write(c.text);
        Config cfg;
        cfg.Configured = true;  // what the first start saves over a file it could not read
        ASSERT_TRUE(store->save(cfg));
        EXPECT_EQ(read(), encodeConfig(cfg));
        ASSERT_EQ(fs::exists(kept), c.keep);
        if (c.keep) {
            std::ifstream in(kept, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
        }
    }

    // No copy, no save: the file stays as it was.
    write("{broken");
    fs::remove(kept);
    // A folder with something in it occupies the name of the copy, so the copy cannot be made and
    // the save has to give up before touching the file.
    fs::create_directories(dir / "nested" / "config.json.unreadable" / "held");
    EXPECT_FALSE(store->save(Config{}));
    EXPECT_EQ(read(), "{broken");
}

TEST_F(ConfigFile, LinkedFileIsWrittenThrough) {
    // A dotfile manager's arrangement: config.json links to a file kept elsewhere.
    fs::create_directories(dir / "dotfiles");
    fs::create_directories(dir / "nested");
    std::ofstream(dir / "dotfiles" / "velkar.json") << R"({"language":"de"})";
    // The target is relative and is resolved from the link's own folder, so it leads from "nested"
    // up to dir and down into "dotfiles".
    if (!velkar::test::makeSymlink("../dotfiles/velkar.json", dir / "nested" / "config.json"))
        GTEST_SKIP() << "no symbolic links on this system";
    // This is a read, a change and a write, all through the link: the "de" from the linked file
    // must survive beside the new folder.
    ASSERT_TRUE(store->setAssettoCorsaDir("/games/ac"));
    EXPECT_TRUE(fs::is_symlink(dir / "nested" / "config.json"));
    Config got = store->load();
    EXPECT_EQ(got.Language, "de");
    EXPECT_EQ(got.AssettoCorsaDir, "/games/ac");
    std::ifstream in(dir / "dotfiles" / "velkar.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), encodeConfig(got));
    EXPECT_FALSE(fs::exists(dir / "nested" / "config.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "dotfiles" / "velkar.json.tmp"));
}

// Four threads append 25 entries each, from "0-0" to "3-24". If two updates read the same state,
// the later write would drop the other's entry and the total would fall below 100.
TEST_F(ConfigFile, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(store->save(Config{}));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(store->update([&](Config& c) {
                    auto list = c.autoSyncSeries();
                    list.push_back(std::to_string(t) + "-" + std::to_string(i));
                    c.AutoSyncSeries = list;
                }));
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(store->load().autoSyncSeries().size(), 100u);
}

// The first value that is not empty decides: the configuration folder, then the application data
// folder, then home. With none of them the path is relative. A slash at the end of the folder is
// not doubled.
TEST(ConfigPath, Rules) {
    struct Case {
        const char* cfgDir;
        const char* appdata;
        const char* home;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"/x/y/", "/app", "/h", "/x/y/config.json"},
             {"", "/app", "/h", "/app/Velkar/config.json"},
             {nullptr, nullptr, "/h", "/h/.config/velkar/config.json"},
             {nullptr, "", "", ".config/velkar/config.json"},
             {nullptr, nullptr, nullptr, ".config/velkar/config.json"},
         }) {
        // Null and empty are turned into the same empty string, so an unset variable and an empty
        // one give the same path.
        auto text = [](const char* v) { return std::string(v ? v : ""); };
        // Joined with the system's separator.
        EXPECT_EQ(cfgPath({text(c.cfgDir), text(c.appdata), text(c.home)}), fs::path(c.want).make_preferred().string())
            << (c.cfgDir ? c.cfgDir : "-") << " " << (c.appdata ? c.appdata : "-");
    }
}

TEST_F(ConfigFile, EveryLoadSeesTheFileAsItIsNow) {
    // Same size, rewritten in place, then replaced, then removed: each load
    // must reflect the file of that moment.
    write(R"({"language":"de"})");
    EXPECT_EQ(store->load().Language, "de");
    // Both texts have the same length, so size cannot tell them apart; the pause lets the
    // rewritten file get a later modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write(R"({"language":"fr"})");
    EXPECT_EQ(store->load().Language, "fr");
    std::ofstream(dir / "other.json") << R"({"language":"nl"})";
    fs::rename(dir / "other.json", dir / "nested" / "config.json");
    EXPECT_EQ(store->load().Language, "nl");
    fs::remove(dir / "nested" / "config.json");
    EXPECT_EQ(store->load().Language, "");
    // A folder in the file's place loads as defaults, just like a missing file.
    fs::create_directories(dir / "nested" / "config.json");
    EXPECT_EQ(store->load().Language, "");
}
