// velkar.exe, the Windows build, under wine, driven from here: the page, the
// API, the WebSocket, a synchronisation from nginx, autostart in the
// registry, and the second instance. `make test` points VELKAR_WINDOWS_BUILD
// at the Windows build folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"

using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

struct WindowsBuild {
    std::string exe, prefix, runner;
};

std::optional<WindowsBuild> windowsBuild() {
    const char* dir = std::getenv("VELKAR_WINDOWS_BUILD");
    if (!dir || !*dir) return std::nullopt;
    return WindowsBuild{std::string(dir) + "/velkar.exe", std::string(dir) + "/wineprefix",
                        sourceDir() + "/scripts/wine-run"};
}

// Windows sees the Linux file system as drive Z:.
std::string winPath(const std::string& linuxPath) { return "Z:" + linuxPath; }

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

TEST_F(WineExe, ServesPageApiAndWebSocketAndStopsOnCtrlC) {
    auto p = start();
    ASSERT_TRUE(p->waitReady(kStart)) << p->log();

    auto page = http(p->port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);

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

    // wine hands SIGINT to the console's Ctrl+C handler: the orderly way out.
    EXPECT_EQ(p->stop(SIGINT, std::chrono::seconds(20)), 0) << p->log();
    EXPECT_NE(p->log().find("HTTP-Server sauber beendet."), std::string::npos) << p->log();
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
}

TEST_F(WineExe, SynchronisesASeriesFromNginx) {
    TempDir docroot, root;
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

    auto p = start({{"VELKAR_SYNC_URL", nginx.baseURL()}});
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

// With a display, wine shows its own tray window: the icon (and the start-up
// balloon's) appear there, a click opens the menu, its last item (Quit) ends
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

    // The first icon is the tray's; the balloon's comes after it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shellOutput(xdotool + "mousemove --window " + tray + " 11 10 click 1");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shellOutput(xdotool + "key Up Return");
    EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0) << p->log();
    EXPECT_NE(p->log().find("HTTP-Server sauber beendet."), std::string::npos) << p->log();
    EXPECT_TRUE(prefixLocks(build_.prefix).empty());
    for (int i = 0; i < 50 && !trayWindow().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(trayWindow().empty()) << "the icons stayed";
}
