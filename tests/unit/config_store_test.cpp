#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/config_store.hpp"
#include "support/sandbox.hpp"
#include "util/path.hpp"

using namespace velkar::shell;
namespace fs = std::filesystem;

namespace {

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sb.root();
        sb.set("VELKAR_CONFIG_DIR", velkar::util::utf8Of(dir / "nested"));
    }
    void write(const std::string& text) {
        fs::create_directories(dir / "nested");
        std::ofstream(dir / "nested" / "config.json", std::ios::binary) << text;
    }
    std::string read() {
        std::ifstream in(dir / "nested" / "config.json", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    velkar::test::Sandbox sb;
    fs::path dir;
};

}  // namespace

TEST_F(ConfigStore, SavedTextIsByteExact) {
    Config c;
    c.AssettoCorsaDir = "C:\\Games\\<AC> & \"co\"";
    c.Autostart = true;
    c.AutoSyncEnabled = true;
    c.AutoSyncSeries = std::vector<std::string>{"GT3", "Drift"};
    c.Configured = true;
    c.Language = "de";
    ASSERT_TRUE(saveConfig(c));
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
              "  \"language\": \"de\"\n"
              "}");
    Config back = loadConfig();
    EXPECT_EQ(back.AssettoCorsaDir, c.AssettoCorsaDir);
    EXPECT_EQ(back.autoSyncSeries(), c.autoSyncSeries());
    EXPECT_FALSE(fs::exists(dir / "nested" / "config.json.tmp"));
}

TEST_F(ConfigStore, ClearedListIsNullAndReadListStaysAList) {
    ASSERT_TRUE(saveConfig(Config{}));
    EXPECT_NE(read().find("\"auto_sync_series\": null"), std::string::npos);
    write(R"({"auto_sync_series": []})");
    ASSERT_TRUE(saveConfig(loadConfig()));
    EXPECT_NE(read().find("\"auto_sync_series\": []"), std::string::npos);
}

TEST_F(ConfigStore, LoadingBrokenOrOddFiles) {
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
        Config got = loadConfig();
        EXPECT_EQ(got.Autostart, c.autostart) << c.text;
        EXPECT_EQ(got.Language, c.language) << c.text;
        EXPECT_EQ(got.AssettoCorsaDir, c.root) << c.text;
    }
}

TEST_F(ConfigStore, MissingFolderGivesDefaultsAndFirstSaveCreatesIt) {
    Config c = loadConfig();
    EXPECT_FALSE(c.Configured);
    ASSERT_TRUE(setAssettoCorsaDir("/games/ac"));
    Config after = loadConfig();
    EXPECT_EQ(after.AssettoCorsaDir, "/games/ac");
    EXPECT_TRUE(after.Configured);
}

TEST_F(ConfigStore, FailedSaveLeavesTheOldFile) {
    write(R"({"language":"de"})");
    // A folder in the temporary file's place makes the save fail (also as root).
    fs::create_directories(dir / "nested" / "config.json.tmp");
    Config c;
    c.Language = "fr";
    auto st = saveConfig(c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("config.json.tmp"), std::string::npos);
    EXPECT_EQ(read(), R"({"language":"de"})");
}

TEST_F(ConfigStore, LinkAtTheTemporaryNameIsNotFollowed) {
    fs::create_directories(dir / "nested");
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched";
    std::error_code ec;
    fs::create_symlink(victim, dir / "nested" / "config.json.tmp", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    Config c;
    c.Language = "fr";
    ASSERT_TRUE(saveConfig(c));
    EXPECT_EQ(loadConfig().Language, "fr");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "nested" / "config.json"));
}

TEST_F(ConfigStore, FileThatCannotBeDecodedIsKeptBeforeASaveReplacesIt) {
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
        fs::remove(kept);
        write(c.text);
        Config cfg;
        cfg.Configured = true;  // what the first start saves over a file it could not read
        ASSERT_TRUE(saveConfig(cfg));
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
    fs::create_directories(dir / "nested" / "config.json.unreadable.tmp");
    EXPECT_FALSE(saveConfig(Config{}));
    EXPECT_EQ(read(), "{broken");
}

TEST_F(ConfigStore, LinkedFileIsWrittenThrough) {
    // A dotfile manager's arrangement: config.json links to a file kept elsewhere.
    fs::create_directories(dir / "dotfiles");
    fs::create_directories(dir / "nested");
    std::ofstream(dir / "dotfiles" / "velkar.json") << R"({"language":"de"})";
    std::error_code ec;
    fs::create_symlink("../dotfiles/velkar.json", dir / "nested" / "config.json", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    ASSERT_TRUE(setAssettoCorsaDir("/games/ac"));
    EXPECT_TRUE(fs::is_symlink(dir / "nested" / "config.json"));
    Config got = loadConfig();
    EXPECT_EQ(got.Language, "de");
    EXPECT_EQ(got.AssettoCorsaDir, "/games/ac");
    std::ifstream in(dir / "dotfiles" / "velkar.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), encodeConfig(got));
    EXPECT_FALSE(fs::exists(dir / "nested" / "config.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "dotfiles" / "velkar.json.tmp"));
}

TEST_F(ConfigStore, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(saveConfig(Config{}));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(updateConfig([&](Config& c) {
                    auto list = c.autoSyncSeries();
                    list.push_back(std::to_string(t) + "-" + std::to_string(i));
                    c.AutoSyncSeries = list;
                }));
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(loadConfig().autoSyncSeries().size(), 100u);
}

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
        velkar::test::Sandbox sb;
        auto set = [&](const char* name, const char* v) { v ? sb.set(name, v) : sb.unset(name); };
        set("VELKAR_CONFIG_DIR", c.cfgDir);
        set("APPDATA", c.appdata);
        set("HOME", c.home);
        // In the system's own separators.
        const std::string want = velkar::util::utf8Of(velkar::util::pathFromUtf8(c.want).make_preferred());
        EXPECT_EQ(cfgPath(), want) << (c.cfgDir ? c.cfgDir : "-") << " " << (c.appdata ? c.appdata : "-");
    }
}

TEST_F(ConfigStore, EveryLoadSeesTheFileAsItIsNow) {
    // Same size, rewritten in place, then replaced, then removed: each load
    // must reflect the file of that moment.
    write(R"({"language":"de"})");
    EXPECT_EQ(loadConfig().Language, "de");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write(R"({"language":"fr"})");
    EXPECT_EQ(loadConfig().Language, "fr");
    std::ofstream(dir / "other.json") << R"({"language":"nl"})";
    fs::rename(dir / "other.json", dir / "nested" / "config.json");
    EXPECT_EQ(loadConfig().Language, "nl");
    fs::remove(dir / "nested" / "config.json");
    EXPECT_EQ(loadConfig().Language, "");
    fs::create_directories(dir / "nested" / "config.json");
    EXPECT_EQ(loadConfig().Language, "");
}
