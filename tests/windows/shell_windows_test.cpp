// The shell's pieces on Windows: the Run value in the registry, the lock
// file in %TEMP% with the process check, and the settings file.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/environment.hpp"
#include "platform/executable.hpp"
#include "platform/windows/win_text.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "shell/instance_lock.hpp"
#include "support/sandbox.hpp"

namespace velkar {
namespace {

using test::readFile;
using test::Sandbox;
namespace fs = std::filesystem;
namespace win = platform::win;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run value "Velkar", or nullopt when there is none.
std::optional<std::string> runValue() {
    wchar_t buf[4096];
    DWORD size = sizeof buf, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Velkar", RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ) return "not REG_SZ";
    return win::narrow(buf);
}

class RegistryAutostart : public ::testing::Test {
protected:
    void SetUp() override {
        sb.set("APPDATA", sb.root().string());
        startup = sb.mkdir("Microsoft/Windows/Start Menu/Programs/Startup");
        shell::removeRunKeyAutostart(test::currentAutostartPlace());
    }
    void TearDown() override { shell::removeRunKeyAutostart(test::currentAutostartPlace()); }
    Sandbox sb;
    fs::path startup;
};

TEST_F(RegistryAutostart, OnOffAndOldStartupFiles) {
    const std::string quoted = "\"" + *platform::executablePath() + "\"";
    for (int i = 0; i < 2; ++i) {
        sb.write("Microsoft/Windows/Start Menu/Programs/Startup/Velkar.lnk", "x");
        sb.write("Microsoft/Windows/Start Menu/Programs/Startup/Velkar_Autostart.cmd", "x");
        ASSERT_TRUE(shell::setAutostart(test::currentAutostartPlace(), true).has_value());
        EXPECT_EQ(runValue(), quoted);
        EXPECT_FALSE(fs::exists(startup / "Velkar.lnk"));
        EXPECT_FALSE(fs::exists(startup / "Velkar_Autostart.cmd"));
    }
    // Another place of the executable: switching on again rewrites the value.
    ASSERT_TRUE(
        shell::setRunKeyAutostart(test::currentAutostartPlace(), "C:\\Program Files\\Velkar\\Velkar.exe").has_value());
    EXPECT_EQ(runValue(), "\"C:\\Program Files\\Velkar\\Velkar.exe\"");
    for (int i = 0; i < 2; ++i) {
        sb.write("Microsoft/Windows/Start Menu/Programs/Startup/Velkar.lnk", "x");
        ASSERT_TRUE(
            shell::setAutostart(test::currentAutostartPlace(), false).has_value());  // twice: no value is no error
        EXPECT_EQ(runValue(), std::nullopt);
        EXPECT_FALSE(fs::exists(startup / "Velkar.lnk"));
    }
}

TEST_F(RegistryAutostart, FolderErrorsLeaveTheRegistryAlone) {
    ASSERT_TRUE(shell::setRunKeyAutostart(test::currentAutostartPlace(), "C:\\keep.exe").has_value());
    sb.set("APPDATA", "");
    auto st = shell::setAutostart(test::currentAutostartPlace(), false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "Autostart-Ordner ermitteln: APPDATA ist leer");

    sb.set("APPDATA", (sb.root() / "nowhere").string());
    st = shell::setAutostart(test::currentAutostartPlace(), true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().rfind("Autostart-Ordner ermitteln: Autostart-Ordner nicht erreichbar: ", 0), 0u)
        << st.error().text();
    EXPECT_EQ(runValue(), "\"C:\\keep.exe\"");
}

// Another process of this same program (a lock only counts when its number
// runs the program that took it), living until the test ends it: started
// suspended, so it never runs a test of its own.
struct OtherProcess {
    PROCESS_INFORMATION pi{};
    OtherProcess() {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
        CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi);
    }
    ~OtherProcess() { end(); }
    void end() {
        if (!pi.hProcess) return;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hThread);
        CloseHandle(std::exchange(pi.hProcess, nullptr));
    }
    std::string pid() const { return std::to_string(pi.dwProcessId); }
};

class WindowsLock : public ::testing::Test {
protected:
    void SetUp() override {
        sb.set("TMP", sb.root().string());
        sb.set("TEMP", sb.root().string());
    }
    Sandbox sb;
    const std::string own = std::to_string(platform::currentPid());
};

TEST_F(WindowsLock, InTempFolderAndTakenOverOnlyFromEndedProcesses) {
    ASSERT_EQ(shell::lockFilePath(test::currentTempFolder()), (sb.root() / "velkar.lock").string());
    OtherProcess live, ended;
    ASSERT_NE(live.pi.hProcess, nullptr);
    const std::string endedPid = ended.pid();
    ended.end();

    struct Case {
        std::string content;
        bool acquired;
    } cases[] = {
        {live.pid() + "\r\n", false},  // another live process: second instance
        {endedPid + "\n", true},       // stale
        {"letters", true},
        {"", true},
    };
    for (const auto& c : cases) {
        sb.write("velkar.lock", c.content);
        auto r = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
        ASSERT_TRUE(r.has_value()) << c.content;
        EXPECT_EQ(*r, c.acquired) << c.content;
        EXPECT_EQ(readFile(sb.root() / "velkar.lock"), c.acquired ? own + "\n" : c.content);
    }
    // Held by us: the way out removes it; a second way out finds nothing.
    EXPECT_TRUE(shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder())).has_value());
    EXPECT_FALSE(fs::exists(sb.root() / "velkar.lock"));
    EXPECT_TRUE(shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder())).has_value());

    sb.write("velkar.lock", live.pid());
    auto st = shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder()));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "lock gehört PID " + live.pid() + " (nicht aktuelle PID " + own + ")");
    EXPECT_TRUE(fs::exists(sb.root() / "velkar.lock"));
}

TEST(WindowsConfig, SavesReplaceTheFileAndEditsAreSeen) {
    Sandbox sb;
    const fs::path file = sb.root() / "cfg dir" / "config.json";
    EXPECT_EQ(shell::cfgPath({.configDir = (sb.root() / "cfg dir").string(), .appData = {}, .home = {}}),
              file.string());
    shell::ConfigStore store(file.string());

    shell::Config c;
    c.AssettoCorsaDir = "C:\\Games\\assettocorsa";
    c.Language = "de";
    // The second save renames over an existing file.
    ASSERT_TRUE(store.save(c).has_value());
    c.Language = "fr";
    ASSERT_TRUE(store.save(c).has_value());
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(store.load().Language, "fr");
    EXPECT_EQ(store.load().AssettoCorsaDir, "C:\\Games\\assettocorsa");

    // An edit by hand of the same length is read, not served from memory.
    std::string text = readFile(file);
    text.replace(text.find("\"fr\""), 4, "\"nl\"");
    sb.write("cfg dir/config.json", text);
    EXPECT_EQ(store.load().Language, "nl");

    EXPECT_EQ(shell::cfgDirDefault({.configDir = {}, .appData = "C:\\Users\\x\\AppData\\Roaming", .home = {}}),
              "C:\\Users\\x\\AppData\\Roaming\\Velkar");
}

// A user name outside the ANSI code page: the settings land in that user's
// folder, not in one whose name the narrow environment garbled.
TEST(WindowsConfig, ProfileFolderWithNonAsciiName) {
    Sandbox sb;
    sb.unset("VELKAR_CONFIG_DIR");
    const std::wstring appdata = sb.root().wstring() + L"\\Zo\u00eb \u0141ukasz \u4e2d";
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", appdata.c_str()));
    struct Restore {
        ~Restore() { SetEnvironmentVariableW(L"APPDATA", nullptr); }
    } restore;

    // Read as start-up reads it, through the wide environment.
    const shell::ConfigEnvironment env{.configDir = {}, .appData = platform::getEnv("APPDATA"), .home = {}};
    EXPECT_EQ(shell::cfgDirDefault(env), win::narrow(appdata + L"\\Velkar"));
    shell::ConfigStore store(shell::cfgPath(env));
    shell::Config c;
    c.Language = "hu";
    ASSERT_TRUE(store.save(c).has_value());
    EXPECT_TRUE(fs::exists(fs::path(appdata + L"\\Velkar\\config.json")));
    EXPECT_EQ(store.load().Language, "hu");
}

}  // namespace
}  // namespace velkar
