// velkar.exe, the Windows build, under wine, driven from here: the page, the
// API, the WebSocket, a synchronisation from nginx, autostart in the
// registry, and the second instance. `make test` points VELKAR_WINDOWS_BUILD
// at the Windows build folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/file_server.hpp"
#include "support/loopback.hpp"
#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

struct WindowsBuild {
    std::string dir, exe, console, prefix, runner;
};

std::optional<WindowsBuild> windowsBuild() {
    const char* dir = std::getenv("VELKAR_WINDOWS_BUILD");
    if (!dir || !*dir) return std::nullopt;
    const std::string d = dir;
    return WindowsBuild{d, d + "/velkar.exe", d + "/velkar.com", d + "/wineprefix", sourceDir() + "/scripts/wine-run"};
}

// Windows sees the Linux file system as drive Z:.
std::string winPath(const std::string& linuxPath) { return "Z:" + linuxPath; }
// The same as Windows writes it, with backslashes.
std::string winBackslashPath(const std::string& linuxPath) {
    std::string p = winPath(linuxPath);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// Runs a command of the wine prefix (reg, …) and returns its output.
std::string wineCommand(const WindowsBuild& b, const std::string& args) {
    std::string cmd = "'" + b.runner + "' '" + b.prefix + "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Runs a shell command line and returns its standard output.
std::string shellOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A virtual X display of its own; Xvfb picks a free number.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A virtual display for the prefix while it lives: without one wine's
// programs get no windows, and so no WM_CLOSE. The prefix's desktop binds to
// the display of its first window: a fresh wineserver lets it take this one.
class WineDisplay {
public:
    explicit WineDisplay(const WindowsBuild& b) : kill_("WINEPREFIX='" + b.prefix + "' wineserver -k") {
        std::system(kill_.c_str());
        if (!display_.name().empty()) ::setenv("DISPLAY", display_.name().c_str(), 1);
    }
    ~WineDisplay() {
        std::system(kill_.c_str());
        ::unsetenv("DISPLAY");
    }
    WineDisplay(const WineDisplay&) = delete;
    WineDisplay& operator=(const WineDisplay&) = delete;
    const std::string& name() const { return display_.name(); }
    static bool available() { return std::system("command -v Xvfb >/dev/null") == 0; }

private:
    std::string kill_;
    VirtualDisplay display_;
};

constexpr auto kStart = std::chrono::seconds(90);  // the first start may make the prefix

// The lock files of the prefix's users' %TEMP% (wine takes TEMP from the
// prefix's registry, not from the environment).
std::vector<fs::path> prefixLocks(const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(fs::path(prefix) / "drive_c/users", ec))
        if (fs::exists(user.path() / "Temp/velkar.lock")) found.push_back(user.path() / "Temp/velkar.lock");
    return found;
}

class WineExe : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = windowsBuild();
        if (!b) GTEST_SKIP() << "VELKAR_WINDOWS_BUILD is not set (make test sets it)";
        build_ = *b;
        ASSERT_TRUE(fs::exists(build_.exe)) << build_.exe;
        // Every velkar.exe of the prefix shares one %TEMP% and so one
        // instance lock: these tests take turns, also across test processes.
        turn_ = ::open((build_.prefix + ".tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(turn_, 0);
        ASSERT_EQ(::flock(turn_, LOCK_EX), 0);
        for (const auto& stale : prefixLocks(build_.prefix)) fs::remove(stale);
    }
    void TearDown() override {
        if (turn_ >= 0) ::close(turn_);
    }

    std::unique_ptr<VelkarProcess> start(Environment env = {}) {
        return std::make_unique<VelkarProcess>(
            Launch{.env = std::move(env), .program = build_.exe, .runner = {build_.runner, build_.prefix}});
    }

    WindowsBuild build_;
    int turn_ = -1;
};

}  // namespace

TEST_F(WineExe, ServesPageApiAndWebSocketAndEndsOnClose) {
    if (!WineDisplay::available()) GTEST_SKIP() << "Xvfb is missing (scripts/bootstrap installs it)";
    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    auto p = start({{"DISPLAY", display.name()}});
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();

    auto page = http(p->port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_NE(page->body.find(std::string(">v ") + VELKAR_VERSION + "<"), std::string::npos);  // the build's version

    auto current = http(p->port(), "GET", "/api/setup/current");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 200) << current->body;
    EXPECT_EQ(current->header("content-type"), "application/json; charset=utf-8");

    auto ws = rawHttp(p->port(),
                      "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(p->port()) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                      std::chrono::seconds(2));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->status, 101);
    EXPECT_EQ(ws->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // Another user of the machine gets no answer at all.
    if (::geteuid() == 0) {
        const std::string req = "GET /api/setup/current HTTP/1.1\r\nHost: localhost:" + std::to_string(p->port()) +
                                "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(answeredToUser(p->port(), 65534, req), false);
        EXPECT_EQ(answeredToUser(p->port(), 0, req), true);
    }

    // A GUI program has no console and so no Ctrl+C: it is asked to end as
    // Windows asks (taskkill without /F, the installer) with WM_CLOSE to its
    // window, and ends in order.
    wineCommand(build_, "taskkill /IM velkar.exe");
    EXPECT_EQ(p->wait(std::chrono::seconds(20)), 0) << p->log();
    EXPECT_NE(p->log().find("HTTP-Server sauber beendet."), std::string::npos) << p->log();
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
    // With no console to show it, the log is kept beside the configuration too.
    const std::string logFile = readFile(p->configDir() + "/velkar.log");
    EXPECT_NE(logFile.find("HTTP-Server startet auf"), std::string::npos) << logFile;
    EXPECT_NE(logFile.find("HTTP-Server sauber beendet."), std::string::npos) << logFile;
}

// The configuration folder as Windows names it (backslashes, as %APPDATA% has
// them): the digest cache and the log land beside config.json.
TEST_F(WineExe, SynchronisesASeriesFromNginx) {
    TempDir docroot, root, cfg;
    const std::vector<SeriesFile> files = {
        {"cars/a b/data.acd", std::string(5000, 'x'), 1690000000.5},
        {"content/tracks/t/map.png", "png bytes", 1700000000},
        {"velkar.exe", "own name, passed over", 1},
    };
    writeSeries(docroot.path(), "GT 3", files);
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());
    writeFile(root / "AssettoCorsa.exe", "");
    writeFile(root / "content/tracks/t/map.png", "old");

    auto p = start({{"VELKAR_SYNC_URL", nginx.baseURL()}, {"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())}});
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();
    const std::vector<std::pair<std::string, std::string>> h = {{"X-Assetto-Root", winPath(root.path())},
                                                                {"Content-Type", "application/json"}};
    auto analysed = http(p->port(), "POST", "/api/analyse/GT%203", h);
    ASSERT_TRUE(analysed) << p->log();
    ASSERT_EQ(analysed->status, 200) << analysed->body << p->log();
    EXPECT_NE(analysed->body.find("\"missing_files\":1"), std::string::npos) << analysed->body;
    EXPECT_NE(analysed->body.find("\"hash_mismatches\":1"), std::string::npos) << analysed->body;

    auto body = analysed->body;
    auto from = body.find('['), to = body.find(']');
    ASSERT_NE(from, std::string::npos);
    auto dl = http(p->port(), "POST", "/api/download/GT%203?parallel=4", h, body.substr(from, to - from + 1));
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->status, 204) << dl->body << p->log();
    EXPECT_EQ(readFile(root / "cars/a b/data.acd"), files[0].content);
    EXPECT_EQ(readFile(root / "content/tracks/t/map.png"), "png bytes");
    struct stat st {};
    ASSERT_EQ(::stat((root / "content/tracks/t/map.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);  // the manifest's time, set through SetFileTime
    EXPECT_FALSE(exists(root / "velkar.exe"));
    EXPECT_TRUE(findFiles(root.path(), ".part").empty());

    auto again = http(p->port(), "POST", "/api/analyse/GT%203", h);
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("\"files_to_update\":[]"), std::string::npos) << again->body;
    EXPECT_TRUE(exists(cfg / "config.json"));
    EXPECT_TRUE(exists(cfg / "hash_cache.bin")) << p->log();
    EXPECT_TRUE(exists(cfg / "velkar.log"));
}

TEST_F(WineExe, AutostartInTheRegistryAndSecondInstance) {
    const std::string query = "reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v Velkar";
    TempDir cfg;
    wineCommand(build_, "reg delete 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' /v Velkar /f");
    ASSERT_EQ(wineCommand(build_, query).find("REG_SZ"), std::string::npos);
    // A first run with autostart wished for writes the Run value.
    writeFile(cfg / "config.json", R"({"autostart": true, "configured": false})");
    auto first = start({{"VELKAR_CONFIG_DIR", winPath(cfg.path())}});
    ASSERT_TRUE(first->waitReady(kStart)) << first->log();
    std::string value = wineCommand(build_, query);
    EXPECT_NE(value.find("REG_SZ"), std::string::npos) << value;
    EXPECT_NE(value.find("velkar.exe\""), std::string::npos) << value;

    // The lock in %TEMP% names the running instance: a second start ends at once, with 0.
    auto second = start({{"VELKAR_CONFIG_DIR", winPath(cfg.path())}});
    EXPECT_EQ(second->wait(kStart), 0) << second->log() << "\nfirst:\n" << first->log();
    EXPECT_NE(second->log().find("Eine Instanz läuft bereits"), std::string::npos) << second->log();
    EXPECT_EQ(http(first->port(), "GET", "/api/setup/current")->status, 200);

    // The reset switches it off again.
    auto reset = http(first->port(), "POST", "/api/setup/reset", {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200) << reset->body;
    value = wineCommand(build_, query);
    EXPECT_EQ(value.find("REG_SZ"), std::string::npos) << value;
}

// With a display, wine shows its own tray window: the icon appears there
// (with the start-up notice as its balloon), a click opens the menu, its last item (Quit) ends
// the process in order, and the icons go with it.
TEST_F(WineExe, TrayMenuQuitEndsInOrder) {
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb or xdotool is missing (scripts/bootstrap installs them for the Windows tests)";
    // The prefix's desktop process binds to the display of its first window:
    // a fresh wineserver lets it take this test's display.
    const std::string kill = "WINEPREFIX='" + build_.prefix + "' wineserver -k";
    std::system(kill.c_str());
    struct EndWine {
        std::string cmd;
        ~EndWine() { std::system(cmd.c_str()); }
    } endWine{kill};
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    auto p = start({{"DISPLAY", display.name()}});
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();
    const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
    auto trayWindow = [&] {
        std::string id = shellOutput(xdotool + "search --onlyvisible --name '^Wine System Tray$'");
        return id.substr(0, id.find('\n'));
    };
    std::string tray;
    for (int i = 0; i < 200 && tray.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tray = trayWindow();
    }
    ASSERT_FALSE(tray.empty()) << p->log();

    // The menu is the program's only window on screen; a click that came
    // before the icon took clicks is made again.
    auto menuShown = [&] { return !shellOutput(xdotool + "search --onlyvisible --class '^velkar.exe$'").empty(); };
    bool shown = false;
    for (int click = 0; click < 6 && !shown; ++click) {
        shellOutput(xdotool + "mousemove --window " + tray + " 11 10 click 1");
        for (int i = 0; i < 50 && !(shown = menuShown()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(shown) << p->log();
    shellOutput(xdotool + "key Up Return");
    EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0) << p->log();
    EXPECT_NE(p->log().find("HTTP-Server sauber beendet."), std::string::npos) << p->log();
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
    for (int i = 0; i < 50 && !trayWindow().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(trayWindow().empty()) << "the icons stayed";
}

// The start-up notice is a balloon of the tray's own icon: wine's tray shows
// one icon, and a click on the balloon (told by the helper as the shell
// tells it; wine's balloons tell no clicks) opens the local page. The
// prefix's browser is a script that notes what it was asked to open.
TEST_F(WineExe, TheStartupNoticeIsABalloonOfTheTrayIconAndItsClickOpensTheLocalPage) {
    if (!WineDisplay::available()) GTEST_SKIP() << "Xvfb is missing (scripts/bootstrap installs it)";
    const std::string helper = build_.dir + "/tests/velkar_test_helper.exe";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    TempDir browser;
    const std::string opened = browser / "opened";
    writeFile(browser / "browser", "#!/bin/sh\necho \"$@\" >> '" + opened + "'\n");
    fs::permissions(browser / "browser", fs::perms::owner_all);
    const std::string key = "'HKCU\\Software\\Wine\\WineBrowser'";
    wineCommand(build_, "reg add " + key + " /v Browsers /d '" + (browser / "browser") + "' /f");
    struct Restore {
        const WindowsBuild& b;
        std::string key;
        ~Restore() { wineCommand(b, "reg delete " + key + " /v Browsers /f"); }
    } restore{build_, key};

    // Icon files of the prefix's %TEMP% (older builds wrote the notice's there).
    auto iconFiles = [&] {
        std::vector<std::string> found;
        for (const auto& user : fs::directory_iterator(fs::path(build_.prefix) / "drive_c/users"))
            for (const auto& f : findFiles((user.path() / "Temp").string(), ".ico"))
                if (f.find("velkar_favicon_") != std::string::npos) found.push_back(f);
        return found;
    };
    for (const auto& stale : iconFiles()) fs::remove(stale);

    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    auto p = start({{"DISPLAY", display.name()}});
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();
    auto run = [&](const std::string& mode) {
        auto h = std::make_unique<VelkarProcess>(
            Launch{.args = {mode}, .program = helper, .runner = {build_.runner, build_.prefix}});
        h->wait(kStart);
        return h;
    };
    // Clicked until the notice is up and takes the click; the icons are
    // counted just before each click.
    std::string icons;
    bool taken = false;
    for (int i = 0; i < 200 && !taken; ++i) {
        icons = run("tray-icons")->output();
        taken = run("balloon-click")->wait(std::chrono::seconds(0)) == 0;
    }
    ASSERT_TRUE(taken) << p->log();
    EXPECT_EQ(icons.substr(0, icons.find_first_of("\r\n")), "1") << "wine's tray shows more icons than the tray's";
    // The page opens in the browser.
    const std::string want = "http://localhost:" + std::to_string(p->port());
    for (int i = 0; i < 600 && readFile(opened).find(want) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(readFile(opened).find(want), std::string::npos) << readFile(opened) << p->log();
    wineCommand(build_, "taskkill /IM velkar.exe");
    EXPECT_EQ(p->wait(std::chrono::seconds(20)), 0) << p->log();
    // The icons came from memory: nothing of them stays in %TEMP%.
    EXPECT_TRUE(iconFiles().empty()) << iconFiles()[0];
}

// The game set-up as a Windows player meets it: a Steam known only from the
// registry is searched, and the file dialog is titled in the player's
// language (closed again with Escape: a cancel).
TEST_F(WineExe, SetUpFindsSteamFromTheRegistryAndTitlesTheDialogInThePlayersLanguage) {
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb or xdotool is missing (scripts/bootstrap installs them for the Windows tests)";
    TempDir games, cfg;
    const std::string steam = games / "Spiele/Steam";
    writeFile(steam + "/steamapps/common/assettocorsa/AssettoCorsa.exe", "MZ");
    // As Steam writes it: forward slashes, lower case.
    const std::string registered = "z:" + steam;
    const std::string key = "'HKCU\\Software\\Valve\\Steam'";
    wineCommand(build_, "reg add " + key + " /v SteamPath /d '" + registered + "' /f");
    struct Restore {
        const WindowsBuild& b;
        std::string key;
        ~Restore() { wineCommand(b, "reg delete " + key + " /v SteamPath /f"); }
    } restore{build_, key};
    writeFile(cfg / "config.json", R"({"configured": true, "language": "fr"})");

    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    auto p = start({{"DISPLAY", display.name()}, {"VELKAR_CONFIG_DIR", winPath(cfg.path())}});
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();
    auto found = http(p->port(), "GET", "/api/setup/auto_discover");
    ASSERT_TRUE(found);
    EXPECT_NE(found->body.find("Spiele\\\\Steam\\\\steamapps\\\\common\\\\assettocorsa\\\\AssettoCorsa.exe"),
              std::string::npos)
        << found->body;

    std::optional<HttpAnswer> browsed;
    std::thread browse([&] {
        browsed = http(p->port(), "POST", "/api/setup/browse", {{"Content-Type", "application/json"}}, "{}");
    });
    const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
    std::string dialog;
    for (int i = 0; i < 300 && dialog.empty(); ++i) {
        dialog = shellOutput(xdotool + "search --name '^Choisissez AssettoCorsa.exe$'");
        dialog = dialog.substr(0, dialog.find('\n'));
        if (dialog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(dialog.empty()) << "no dialog with the French title\n" << p->log();
    for (int i = 0; i < 50 && !browsed; ++i) {
        if (!dialog.empty()) shellOutput(xdotool + "key --window " + dialog + " Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    browse.join();
    ASSERT_TRUE(browsed);
    EXPECT_NE(browsed->body.find("abgebrochen"), std::string::npos) << browsed->body;
    wineCommand(build_, "taskkill /IM velkar.exe");
    EXPECT_EQ(p->wait(std::chrono::seconds(20)), 0) << p->log();
}

// velkar.exe is a GUI program (no console window when Explorer, the Run key or
// a shortcut starts it); velkar.com, its console companion, is a console
// program. Both carry the icon, the version and the manifest.
TEST_F(WineExe, GuiProgramAndConsoleCompanionWithTheirResources) {
    if (std::system("command -v x86_64-w64-mingw32-objdump >/dev/null && command -v wrestool >/dev/null") != 0)
        GTEST_SKIP() << "objdump (mingw-w64) or wrestool (icoutils) is missing; scripts/bootstrap installs them";
    for (const auto& [file, subsystem] : {std::pair{build_.exe, "(Windows GUI)"}, {build_.console, "(Windows CUI)"}}) {
        std::string headers = shellOutput("x86_64-w64-mingw32-objdump -p '" + file + "'");
        auto at = headers.find("\nSubsystem");
        ASSERT_NE(at, std::string::npos) << file;
        ++at;
        ASSERT_NE(at, std::string::npos) << file;
        EXPECT_NE(headers.substr(at, headers.find('\n', at) - at).find(subsystem), std::string::npos)
            << file << ": " << headers.substr(at, 60);

        // Shipped stripped, its symbols in a .debug file it names; no build
        // time in its header, so that builds of the same sources match.
        EXPECT_NE(headers.find("Time/Date\t\tThu Jan  1 00:00:00 1970"), std::string::npos) << file;
        EXPECT_NE(shellOutput("x86_64-w64-mingw32-objdump -h '" + file + "'").find(".gnu_debuglink"), std::string::npos)
            << file;
        EXPECT_TRUE(fs::exists(file + ".debug")) << file;
        EXPECT_EQ(shellOutput("x86_64-w64-mingw32-nm '" + file + "'").find(" T main"), std::string::npos) << file;

        std::string list = shellOutput("wrestool -l '" + file + "'");
        // Icon, icon group, version, manifest.
        for (const char* type : {"--type=3 ", "--type=14 ", "--type=16 ", "--type=24 "})
            EXPECT_NE(list.find(type), std::string::npos) << file << " has no resource " << type << "\n" << list;

        std::string manifest = shellOutput("wrestool -x --raw --type=24 '" + file + "'");
        for (const char* want : {"level=\"asInvoker\"", "PerMonitorV2", "Microsoft.Windows.Common-Controls",
                                 "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "<longPathAware"})
            EXPECT_NE(manifest.find(want), std::string::npos) << file << ": " << want << "\n" << manifest;

        // Version strings are UTF-16 in the resource.
        std::string version = shellOutput("wrestool -x --raw --type=16 '" + file + "' | iconv -f UTF-16LE -t UTF-8 -c");
        for (const std::string& want : {std::string("ProductVersion"), std::string(VELKAR_VERSION),
                                        std::string("CompanyName"), std::string("FileDescription")})
            EXPECT_NE(version.find(want), std::string::npos) << file << ": " << want;
    }
    // The icon is drawn at each size Windows shows, not one image scaled down.
    // The icon group: a 6-byte head, then 14 bytes per image, its width first (0: 256).
    const std::string group = shellOutput("wrestool -x --raw --type=14 '" + build_.exe + "'");
    std::vector<int> widths;
    for (std::size_t at = 6; at + 14 <= group.size(); at += 14) {
        const int w = static_cast<unsigned char>(group[at]);
        widths.push_back(w == 0 ? 256 : w);
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 20, 24, 32, 48, 256}));
}

// What a shell sees of velkar.com: its output, and exit statuses 0, 1 and 2.
TEST_F(WineExe, ConsoleCompanionPrintsAndReturnsItsStatus) {
    TempDir docroot, root, cfg;
    writeSeries(docroot.path(), "GT 3", {{"cars/a b/data.acd", std::string(3000, 'x'), 1690000000}});
    // A file whose digest the server's copy does not have.
    writeSeries(docroot.path(), "broken", {{"bad.txt", "served", 1}});
    writeFile(docroot / "file_list/broken.json",
              R"([{"relative_path":"bad.txt","size":6,"mtime":1,"hash":")" + sha256Hex("other") + R"("}])");
    fs::remove(docroot / "file_list/broken.json.gz");
    fs::remove(docroot / "file_list/broken.json.br");
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // expected in standard output
    };
    const std::string server = nginx.baseURL();
    const std::vector<Case> cases = {
        {{"--help"}, 0, "velkar sync"},
        {{"sync", "GT 3", "--root", winPath(root.path()), "--server", server}, 0, ""},
        {{"sync", "broken", "--root", winPath(root.path()), "--server", server}, 1, ""},
        {{"sync"}, 2, ""},
    };
    for (const auto& c : cases) {
        VelkarProcess p(Launch{.env = {{"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())}},
                               .args = c.args,
                               .program = build_.console,
                               .runner = {build_.runner, build_.prefix}});
        EXPECT_EQ(p.wait(kStart), c.status) << c.args[0] << "\n" << p.output() << p.log();
        EXPECT_NE(p.output().find(c.output), std::string::npos) << c.args[0] << "\n" << p.output();
    }
    EXPECT_EQ(readFile(root / "cars/a b/data.acd"), std::string(3000, 'x'));
    EXPECT_TRUE(exists(cfg / "hash_cache.bin"));
    // A server that is not there, in words and with the number.
    VelkarProcess down(Launch{.env = {{"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())}},
                              .args = {"list", "--server", "http://127.0.0.1:" + std::to_string(freePort())},
                              .program = build_.console,
                              .runner = {build_.runner, build_.prefix}});
    EXPECT_EQ(down.wait(kStart), 2) << down.log();
    EXPECT_NE(down.log().find("WinHTTP error 12029: the connection to the server could not be made"),
              std::string::npos)
        << down.log();
    // A command logs to its console only.
    EXPECT_FALSE(exists(cfg / "velkar.log"));
}

// The port taken by another program: velkar.exe, which has no console,
// says so in a window of its own in the player's language, and ends with 1
// once it is closed.
TEST_F(WineExe, PortTakenIsShownInAMessageBox) {
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb or xdotool is missing (scripts/bootstrap installs them for the Windows tests)";
    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    TempDir cfg;
    writeFile(cfg / "config.json", R"({"configured": true, "language": "de"})");
    VelkarProcess p(Launch{.env = {{"VELKAR_CONFIG_DIR", winPath(cfg.path())}, {"DISPLAY", display.name()}},
                           .program = build_.exe,
                           .runner = {build_.runner, build_.prefix},
                           .port = port});
    const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
    std::string box;
    for (int i = 0; i < 900 && box.empty(); ++i) {
        box = shellOutput(xdotool + "search --name '^Velkar konnte nicht starten$'");
        box = box.substr(0, box.find('\n'));
        if (box.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(box.empty()) << "no message box\n" << p.log();
    EXPECT_EQ(p.wait(std::chrono::milliseconds(0)), -1) << "ended before the box was closed";
    shellOutput(xdotool + "key --window " + box + " Return");
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1) << p.log();
    EXPECT_NE(p.log().find("HTTP-Server Fehler: listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << p.log();
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
    ::close(taken);
}

// A program run in a console of its own (a tmux pane that wine's console
// draws into), as a player runs it in cmd: what the screen shows and the
// exit status. The console uses wine's OEM code page (437), as a stock
// Western Windows does.
struct ConsoleRun {
    std::string screen;
    int status = -1;
};
// Wine's console draws the program's output on its own time, also after the
// program has ended: the screen is read until it shows `shows` (or for
// half a minute, when it never does).
ConsoleRun runInConsole(const WindowsBuild& b, const std::vector<std::string>& args, const Environment& env,
                        const std::string& shows) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    TempDir dir;
    const std::string socket = dir / "tmux", statusFile = dir / "status";
    std::string command = "env";
    for (const auto& [k, v] : env)
        if (v) command += " " + quote(k + "=" + *v);
    command += " " + quote(b.runner) + " " + quote(b.prefix) + " " + quote(b.console);
    for (const auto& a : args) command += " " + quote(a);
    command += "; echo $? > " + quote(statusFile) + "; tmux -S " + quote(socket) + " wait-for -S ended; sleep 60";
    const std::string tmux = "tmux -S " + quote(socket) + " ";
    std::system((tmux + "new-session -d -x 200 -y 50 " + quote(command)).c_str());
    std::system((tmux + "wait-for ended").c_str());
    ConsoleRun r;
    for (int i = 0; i < 300; ++i) {
        r.screen = shellOutput(tmux + "capture-pane -p -J -S -");
        if (r.screen.find(shows) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::system((tmux + "kill-server").c_str());
    const std::string status = readFile(statusFile);
    if (!status.empty()) r.status = std::stoi(status);
    return r;
}

// Names outside the ANSI code page on the command line, in the installation
// folder and on the console: the series synchronises into a folder named
// with an umlaut, and the console shows the names as they are.
TEST_F(WineExe, ConsoleCompanionTakesAndShowsNamesOutsideTheCodePage) {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is missing";
    const std::string series = "Drift – Nürburgring Öl";
    TempDir docroot, games, cfg;
    writeSeries(docroot.path(), series, {{"cars/Kühler/data.acd", std::string(2000, 'x'), 1690000000}});
    writeFile(docroot / "list_projects", "[\"GT 3\",\"" + series + "\"]");
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());
    const fs::path root = games.root() / "Rennspiel Ü" / "assettocorsa";
    fs::create_directories(root);
    writeFile(root / "AssettoCorsa.exe", "");
    const Environment env = {{"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())}};

    auto sync = runInConsole(build_, {"sync", series, "--root", winBackslashPath(root.string()), "--server",
                                      nginx.baseURL()}, env, series + ": downloaded 1 of 1 files");
    EXPECT_EQ(sync.status, 0) << sync.screen;
    EXPECT_EQ(readFile(root / "cars/Kühler/data.acd"), std::string(2000, 'x'));
    EXPECT_NE(sync.screen.find(series + ": downloaded 1 of 1 files"), std::string::npos) << sync.screen;

    auto list = runInConsole(build_, {"list", "--server", nginx.baseURL()}, env, series);
    EXPECT_EQ(list.status, 0) << list.screen;
    EXPECT_NE(list.screen.find(series), std::string::npos) << list.screen;

    // The same names through a pipe: UTF-8 bytes, unchanged.
    VelkarProcess piped(Launch{.env = env,
                               .args = {"sync", series, "--root", winBackslashPath(root.string()), "--server",
                                        nginx.baseURL()},
                               .program = build_.console,
                               .runner = {build_.runner, build_.prefix}});
    EXPECT_EQ(piped.wait(kStart), 0) << piped.log();
    EXPECT_NE(piped.output().find(series + ": up to date"), std::string::npos) << piped.output();
}

// A file the running game holds open can't be replaced: the sync leaves it
// as it was, says so in words a player understands (with one kind of
// separator in its path), and the next sync after the game has closed it
// brings it in step.
TEST_F(WineExe, AFileHeldOpenByTheGameIsLeftAndReportedAsInUse) {
    const std::string helper = build_.dir + "/tests/velkar_test_helper.exe";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    TempDir docroot, root, cfg, work;
    writeSeries(docroot.path(), "GT 3", {{"content/cars/a/data.acd", "new content", 1690000000}});
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());
    writeFile(root / "AssettoCorsa.exe", "");
    writeFile(root / "content/cars/a/data.acd", "old content");

    auto game = std::make_unique<VelkarProcess>(
        Launch{.args = {"open", winBackslashPath(root / "content/cars/a/data.acd"), winPath(work / "ready")},
               .program = helper,
               .runner = {build_.runner, build_.prefix}});
    for (int i = 0; i < 900 && !fs::exists(work / "ready"); ++i) {
        ASSERT_EQ(game->wait(std::chrono::milliseconds(100)), -1) << game->log();
    }
    ASSERT_TRUE(fs::exists(work / "ready")) << game->log();

    auto sync = [&] {
        auto p = std::make_unique<VelkarProcess>(
            Launch{.env = {{"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())}},
                   .args = {"sync", "GT 3", "--root", winBackslashPath(root.path()), "--server", nginx.baseURL()},
                   .program = build_.console,
                   .runner = {build_.runner, build_.prefix}});
        p->wait(kStart);
        return p;
    };
    auto held = sync();
    EXPECT_EQ(held->wait(std::chrono::seconds(0)), 1) << held->output() << held->log();
    const std::string out = held->output();
    EXPECT_NE(out.find(winBackslashPath(root / "content\\cars\\a\\data.acd")), std::string::npos) << out;
    EXPECT_NE(out.find("file in use by another program"), std::string::npos) << out;
    EXPECT_NE(out.find("close Assetto Corsa and synchronise again"), std::string::npos) << out;
    EXPECT_EQ(out.find("/content"), std::string::npos) << out;
    EXPECT_EQ(readFile(root / "content/cars/a/data.acd"), "old content");

    game.reset();  // the game ends
    auto after = sync();
    EXPECT_EQ(after->wait(std::chrono::seconds(0)), 0) << after->output() << after->log();
    EXPECT_EQ(readFile(root / "content/cars/a/data.acd"), "new content");
}

// The installer, silently: a bad key or server refused before anything is
// installed, the server and key given stored, the PATH option, an update over a running Velkar that starts it again,
// and the uninstaller: files, shortcut, PATH and registry entries come and
// go; the player's settings stay.
TEST_F(WineExe, InstallerUpdatesOverARunningVelkarAndUninstallsKeepingSettings) {
    const std::string setup = build_.dir + "/velkar-setup-" + VELKAR_VERSION + ".exe";
    if (!fs::exists(setup)) GTEST_SKIP() << setup << " was not built (makensis missing; scripts/bootstrap installs it)";
    if (!WineDisplay::available()) GTEST_SKIP() << "Xvfb is missing (scripts/bootstrap installs it)";
    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    fs::path user;
    for (const auto& u : fs::directory_iterator(fs::path(build_.prefix) / "drive_c/users"))
        if (u.path().filename() != "Public" && fs::exists(u.path() / "AppData")) user = u.path();
    ASSERT_FALSE(user.empty());
    const fs::path installed = user / "AppData/Local/Programs/Velkar";
    const fs::path shortcut = user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velkar.lnk";
    const fs::path settings = user / "AppData/Roaming/Velkar";
    const std::string uninstKey = "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkar'";
    const std::string runKey = "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'";
    fs::remove_all(installed);
    fs::remove_all(settings);
    wineCommand(build_, "reg delete " + uninstKey + " /f");
    // A player's settings from before; autostart on.
    writeFile(settings / "config.json", R"({"autostart": true, "configured": true, "language": "de"})");
    wineCommand(build_, "reg add " + runKey + " /v Velkar /d 'velkar.exe' /f");

    // The port is the one the installer hands down (VELKAR_PORT) to the
    // Velkar it starts.
    int lastPort = 0;
    // As a player runs them: what velkar.com stores goes to the player's settings.
    auto run = [&](const std::string& program, std::vector<std::string> args = {}) {
        VelkarProcess p(Launch{.env = {{"VELKAR_CONFIG_DIR", std::nullopt}, {"DISPLAY", display.name()}},
                               .args = std::move(args),
                               .program = program,
                               .runner = {build_.runner, build_.prefix}});
        lastPort = p.port();
        return p.wait(kStart);
    };
    const std::string envKey = "'HKCU\\Environment'";
    auto userPath = [&] { return wineCommand(build_, "reg query " + envKey + " /v Path"); };
    wineCommand(build_, "reg add " + envKey + " /v Path /t REG_EXPAND_SZ /d '%USERPROFILE%\\bin' /f");

    // A key that is no key, or an address that is no sync server's, ends a
    // silent install before anything is installed.
    EXPECT_EQ(run(setup, {"/S", "/SYNCKEY=0123notakey"}), 2);
    for (const char* bad : {"/SERVER=sync.example.org", "/SERVER=https://user@sync.example.org",
                            "/SERVER=https://sync.example.org/a|b"})
        EXPECT_EQ(run(setup, {"/S", bad}), 2) << bad;
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_EQ(readFile(settings / "config.json").find("sync_server"), std::string::npos);

    // The community's server and key, as velkar-publish invite prints them.
    const std::string key = "04" + std::string(128, 'a');
    ASSERT_EQ(run(setup, {"/S", "/ADDTOPATH", "/SERVER=https://sync.example.org/", "/SYNCKEY=" + key}), 0);
    {
        const std::string joined = readFile(settings / "config.json");
        EXPECT_NE(joined.find("\"sync_server_key\": \"" + key + "\",\n  \"sync_server_url\": \"https://sync.example.org\""),
                  std::string::npos)
            << joined;
        EXPECT_NE(joined.find("\"de\""), std::string::npos) << joined;
    }
    EXPECT_NE(userPath().find("%USERPROFILE%\\bin;C:\\users\\" + user.filename().string() +
                              "\\AppData\\Local\\Programs\\Velkar"),
              std::string::npos)
        << userPath();
    for (const char* f : {"velkar.exe", "velkar.com", "uninstall.exe"}) EXPECT_TRUE(fs::exists(installed / f)) << f;
    ASSERT_TRUE(fs::exists(shortcut));
    // The shortcut's target (the link keeps it as plain text too).
    const std::string link = readFile(shortcut);
    const auto end = link.find("\\velkar.exe"), begin = link.rfind("C:\\", end);
    ASSERT_NE(end, std::string::npos) << "the shortcut does not name velkar.exe";
    ASSERT_NE(begin, std::string::npos);
    const std::string target = link.substr(begin, end + 11 - begin);
    EXPECT_EQ(target, "C:\\users\\" + user.filename().string() + "\\AppData\\Local\\Programs\\Velkar\\velkar.exe");
    std::string entry = wineCommand(build_, "reg query " + uninstKey);
    for (const std::string& want : {std::string("DisplayName"), std::string("Velkar"), std::string("DisplayVersion"),
                                    std::string(VELKAR_VERSION), std::string("Publisher"), std::string("DisplayIcon"),
                                    std::string("EstimatedSize"), std::string("UninstallString")})
        EXPECT_NE(entry.find(want), std::string::npos) << want << "\n" << entry;

    // Started as the shortcut starts it, with the player's settings (no VELKAR_CONFIG_DIR).
    auto startInstalled = [&] {
        return std::make_unique<VelkarProcess>(
            Launch{.env = {{"VELKAR_CONFIG_DIR", std::nullopt}, {"DISPLAY", display.name()}},
                   .program = target,
                   .runner = {build_.runner, build_.prefix}});
    };
    auto first = startInstalled();
    ASSERT_TRUE(first->waitReady(kStart)) << first->log();
    auto page = http(first->port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto language = http(first->port(), "GET", "/api/language");
    ASSERT_TRUE(language);
    EXPECT_NE(language->body.find("\"de\""), std::string::npos) << language->body;

    // An update over the running Velkar ends it through its own way out,
    // and (silent) starts it again; the PATH choice stays.
    ASSERT_EQ(run(setup, {"/S"}), 0);
    EXPECT_EQ(first->wait(std::chrono::seconds(30)), 0) << first->log();
    EXPECT_NE(first->log().find("HTTP-Server sauber beendet."), std::string::npos) << first->log();
    EXPECT_NE(readFile(settings / "config.json").find("\"de\""), std::string::npos);
    const int restarted = lastPort;
    auto answers = [](int port) { return http(port, "GET", "/api/language").has_value(); };
    for (int i = 0; i < 900 && !answers(restarted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(answers(restarted)) << "the update did not start Velkar again";
    EXPECT_NE(userPath().find("Programs\\Velkar"), std::string::npos) << userPath();

    // The uninstaller ends it as well, removes what the installer made,
    // the Run value and the PATH entry, and (silent) keeps the settings. It
    // works on from a copy of itself, so its own end says nothing: wait for
    // the result.
    EXPECT_EQ(run((installed / "uninstall.exe").string(), {"/S"}), 0);
    for (int i = 0; i < 300 && (answers(restarted) || !prefixLocks(build_.prefix).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answers(restarted));
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
    for (int i = 0; i < 300 && fs::exists(installed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(wineCommand(build_, "reg query " + uninstKey).find("DisplayName"), std::string::npos);
    EXPECT_EQ(wineCommand(build_, "reg query " + runKey + " /v Velkar").find("REG_SZ"), std::string::npos);
    EXPECT_NE(readFile(settings / "config.json").find("\"de\""), std::string::npos);
    EXPECT_EQ(userPath().find("Velkar"), std::string::npos) << userPath();
    EXPECT_NE(userPath().find("%USERPROFILE%\\bin"), std::string::npos) << userPath();
}

// Velkar updates itself: a release signed at test time with a release key
// made at test time, in a feed on loopback, found by the running Velkar,
// fetched, verified and installed silently: the old Velkar ends through its
// own way out and the new one answers on the same port.
TEST_F(WineExe, ASignedReleaseIsInstalledSilentlyOverTheRunningVelkarWhichAnswersAgain) {
    const std::string setup = build_.dir + "/velkar-setup-" + VELKAR_VERSION + ".exe";
    if (!fs::exists(setup)) GTEST_SKIP() << setup << " was not built (makensis missing; scripts/bootstrap installs it)";
    if (!WineDisplay::available()) GTEST_SKIP() << "Xvfb is missing (scripts/bootstrap installs it)";
    WineDisplay display(build_);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    // The release: this build's installer, signed as version 99.0.0.
    TempDir keys, feed, cfg;
    auto publisher = [&](std::vector<std::string> args) {
        VelkarProcess p(Launch{.args = std::move(args), .program = publisherBinary()});
        return p.wait(std::chrono::seconds(60));
    };
    ASSERT_EQ(publisher({"keygen", keys / "release"}), 0);
    ASSERT_EQ(publisher({"release", "--key", keys / "release", "--version", "99.0.0", "--platform", "windows-x64",
                         setup, feed.path()}),
              0);
    FileServer server;
    for (const auto& e : fs::recursive_directory_iterator(feed.root()))
        if (e.is_regular_file())
            server.put("/" + fs::relative(e.path(), feed.root()).generic_string(),
                       {.body = readFile(e.path()), .etag = "\"1\"", .lastModified = ""});

    auto run = [&](const std::string& program, std::vector<std::string> args) {
        VelkarProcess p(Launch{.env = {{"DISPLAY", display.name()}},
                               .args = std::move(args),
                               .program = program,
                               .runner = {build_.runner, build_.prefix}});
        return p.wait(kStart);
    };
    ASSERT_EQ(run(setup, {"/S"}), 0);  // the first run makes the prefix
    fs::path user;
    for (const auto& u : fs::directory_iterator(fs::path(build_.prefix) / "drive_c/users"))
        if (u.path().filename() != "Public" && fs::exists(u.path() / "AppData")) user = u.path();
    ASSERT_FALSE(user.empty());
    const fs::path installed = user / "AppData/Local/Programs/Velkar";
    // What the installer hands down to the Velkar it starts again: the same
    // port, settings, feed and key.
    auto old = std::make_unique<VelkarProcess>(
        Launch{.env = {{"VELKAR_CONFIG_DIR", winBackslashPath(cfg.path())},
                       {"VELKAR_RELEASE_FEED_URL", server.url("")},
                       {"VELKAR_RELEASE_KEY", std::string(velkar::util::trimSpace(readFile(keys / "release.pub")))},
                       {"DISPLAY", display.name()}},
               .program = (installed / "velkar.exe").string(),
               .runner = {build_.runner, build_.prefix}});
    ASSERT_TRUE(old->waitReady(kStart)) << old->log();
    const int port = old->port();
    auto state = [&] {
        auto a = http(port, "GET", "/api/update");
        if (!a || a->status != 200) return std::string();
        auto v = velkar::util::parseWhole(a->body);
        return v ? std::string(v->as_object().at("state").as_string()) : std::string();
    };
    ASSERT_EQ(http(port, "POST", "/api/update/check")->status, 202);
    for (int i = 0; i < 600 && state() != "available"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(state(), "available") << old->log();
    auto install = http(port, "POST", "/api/update/install", {{"Origin", "http://localhost:" + std::to_string(port)}});
    ASSERT_EQ(install->status, 202) << install->body;

    EXPECT_EQ(old->wait(std::chrono::seconds(60)), 0) << old->log();
    const std::string log = old->log();
    EXPECT_NE(log.find("geladen und geprüft"), std::string::npos) << log;
    EXPECT_NE(log.find("Starte den Installer von Velkar 99.0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP-Server sauber beendet."), std::string::npos) << log;
    bool served = false;
    for (const auto& s : server.served()) served = served || s.target.starts_with("/files/velkar-setup-");
    EXPECT_TRUE(served);
    auto answers = [&] { return http(port, "GET", "/api/update").has_value(); };
    for (int i = 0; i < 900 && !answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(answers()) << "the installer did not start the new Velkar";

    // The uninstaller ends the new one; nothing is left for the next test.
    EXPECT_EQ(run((installed / "uninstall.exe").string(), {"/S"}), 0);
    for (int i = 0; i < 300 && (answers() || !prefixLocks(build_.prefix).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answers());
}
