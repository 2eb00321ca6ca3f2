// Browsing for the game through the real executable, with a zenity stand-in
// first on PATH as the file picker the test controls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "support/velkar_process.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

using test::readFile;
using test::Sandbox;
using test::VelkarProcess;
namespace fs = std::filesystem;

struct Answer {
    int status = 0;
    std::string body;
};

// One request on its own connection, read until the server closes it.
std::optional<Answer> post(int port, const std::string& path) {
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto a = test::rawHttp(port, req, std::chrono::seconds(120));
    if (!a) return std::nullopt;
    return Answer{a->status, a->body};
}

class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bin = sb.mkdir("bin");
        // The stand-in records its arguments, waits for "release" when asked
        // to, then prints the contents of "pick" and exits with "code".
        const std::string d = sb.root().string();
        sb.write("bin/zenity",
                 "#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                     d +
                     "/args.tmp'\n"
                     "mv '" +
                     d + "/args.tmp' '" + d +
                     "/args'\n"
                     "echo $$ > '" +
                     d +
                     "/picker.pid'\n"
                     "[ -f '" +
                     d +
                     "/stubborn' ] && trap '' TERM\n"
                     "if [ -f '" +
                     d + "/hold' ]; then while [ ! -f '" + d +
                     "/release' ]; do sleep 0.05; done; fi\n"
                     "[ -f '" +
                     d + "/delay' ] && sleep \"$(cat '" + d +
                     "/delay')\"\n"
                     "cat '" +
                     d +
                     "/pick' 2>/dev/null\n"
                     "exit \"$(cat '" +
                     d + "/code' 2>/dev/null || echo 0)\"\n");
        fs::permissions(bin / "zenity", fs::perms::owner_all);

        launch();
    }
    // Starts Velkar (on the same port and in the same sandbox each time) with
    // the stand-in first on PATH; waits until it answers.
    bool launch() {
        const std::string d = sb.root().string();
        const std::string path =
            (sb.root() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        proc = std::make_unique<VelkarProcess>(
            sb, test::Launch{.env = {{"PATH", path},
                                     // No desktop portal: the picker is the stand-in.
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/no-bus"},
                                     {"ProgramFiles", std::nullopt}},
                             .port = port});
        port = proc->port();
        for (int i = 0; i < 200; ++i) {
            if (post(port, "/api/setup/current")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void TearDown() override {
        if (proc) proc->stop(SIGTERM);
        if (HasFailure() && proc) std::cerr << proc->log();
        // A picker that outlived Velkar on purpose is the test's to end.
        if (int picker = pickerPid(); picker > 0) ::kill(-picker, SIGKILL);
    }
    // The stand-in picker's process number once it runs, else 0.
    int pickerPid() const {
        auto text = readFile(sb.root() / "picker.pid");
        return text.empty() ? 0 : std::stoi(text);
    }
    // Starts a browse on its own connection and waits until the picker shows.
    int openPicker(int& fd) {
        sb.write("hold", "");
        fd = test::connectLoopback(port);
        const std::string req = "POST /api/setup/browse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // Bounded for a hung server only: a busy machine may take seconds to start it.
        for (int i = 0; i < 2400 && !pickerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return pickerPid();
    }
    // Running, not merely waiting to be reaped.
    bool pickerRunning() const {
        int p = pickerPid();
        if (p <= 0) return false;
        auto stat = readFile("/proc/" + std::to_string(p) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
               stat[close + 2] != 'X';
    }
    util::json::object browse() {
        auto a = post(port, "/api/setup/browse");
        EXPECT_TRUE(a.has_value());
        if (!a) return {};
        EXPECT_EQ(a->status, 200);
        return util::parseWhole(a->body)->as_object();
    }
    void pick(const std::string& text, int code = 0) {
        sb.write("pick", text);
        sb.write("code", std::to_string(code));
    }
    std::string savedRoot() {
        auto text = readFile(sb.configDir() / "config.json");
        if (text.empty()) return "";
        return std::string(util::parseWhole(text)->as_object().at("assetto_corsa_main_dir").as_string());
    }

    Sandbox sb;
    int port = 0;
    std::unique_ptr<VelkarProcess> proc;
};

TEST_F(BrowseTest, PickedFileAcceptedAndSaved) {
    const auto game = sb.write("My Games/ac/assettocorsa.EXE", "MZ");
    const std::string root = (sb.root() / "My Games" / "ac").string();
    pick(game.string() + "\n");
    auto o = browse();
    EXPECT_EQ(o.at("ok"), true);
    EXPECT_EQ(o.at("saved"), true);
    EXPECT_EQ(o.at("exe").as_string(), game.string());
    EXPECT_EQ(o.at("root").as_string(), root);
    EXPECT_EQ(o.at("config").as_object().at("assetto_corsa_main_dir").as_string(), root);
    EXPECT_EQ(o.at("config").as_object().at("configured"), true);
    EXPECT_EQ(savedRoot(), root);

    // The picker was asked for one .exe file, titled in the stored language
    // (none: English).
    const std::string args = readFile(sb.root() / "args");
    EXPECT_NE(args.find("--file-selection\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--title=Choose AssettoCorsa.exe\n"), std::string::npos) << args;
    EXPECT_NE(args.find("*.[eE][xX][eE]"), std::string::npos) << args;
}

TEST_F(BrowseTest, CancelledAndWrongFiles) {
    sb.write("config/config.json", "{\"assetto_corsa_main_dir\":\"/before\",\"configured\":true}");
    pick("", 1);
    auto o = browse();
    EXPECT_EQ(util::toJson(o), "{\"message\":\"abgebrochen\",\"ok\":false}");

    const auto other = sb.write("ac/acs.exe", "MZ");
    pick(other.string() + "\n");
    o = browse();
    EXPECT_EQ(o.at("ok"), false);
    EXPECT_EQ(o.at("message").as_string(), "Bitte exakt die Datei \"AssettoCorsa.exe\" auswählen");
    EXPECT_EQ(o.at("exe").as_string(), other.string());

    pick((sb.root() / "gone" / "AssettoCorsa.exe").string() + "\n");
    o = browse();
    EXPECT_EQ(o.at("ok"), false);
    EXPECT_EQ(o.at("message").as_string(), "Ausgewählte Datei nicht gefunden");

    EXPECT_EQ(savedRoot(), "/before");
}

TEST_F(BrowseTest, SecondBrowseWhileOpenGets409AndLongPickStillAnswers) {
    const auto game = sb.write("ac/AssettoCorsa.exe", "MZ");
    pick(game.string() + "\n");
    sb.write("hold", "");
    auto first = std::async(std::launch::async, [&] { return post(port, "/api/setup/browse"); });
    for (int i = 0; i < 200 && !fs::exists(sb.root() / "args"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(sb.root() / "args"));

    auto second = post(port, "/api/setup/browse");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, "{\"message\":\"Dialog bereits offen\",\"ok\":false}\n");

    // The picker stays open longer than any request time-out of the server.
    sb.write("delay", "17");
    sb.write("release", "");
    auto a = first.get();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(util::parseWhole(a->body)->as_object().at("ok"), true) << a->body;

    // Once closed, the next browse opens a new dialog.
    fs::remove(sb.root() / "hold");
    fs::remove(sb.root() / "delay");
    pick("", 1);
    EXPECT_EQ(browse().at("message").as_string(), "abgebrochen");
}

TEST_F(BrowseTest, PickerHoldsNoDescriptorOfOursAndACrashLeavesThePortFree) {
    int conn = -1;
    const int picker = openPicker(conn);
    ASSERT_GT(picker, 0);
    // Standard input and error on /dev/null, output on its pipe; no socket
    // (listening or accepted) and no other pipe of Velkar.
    std::vector<std::string> leaked;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(picker) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        const std::string fd = e.path().filename().string();
        if (target.starts_with("socket:") || (target.starts_with("pipe:") && fd != "1"))
            leaked.push_back(fd + " -> " + target);
    }
    EXPECT_TRUE(leaked.empty()) << ::testing::PrintToString(leaked);

    // Velkar dies with the picker open; the next start binds the same port.
    proc->stop(SIGKILL);
    ::close(conn);
    ASSERT_TRUE(pickerRunning());
    EXPECT_TRUE(launch()) << "the port is still held";
}

TEST_F(BrowseTest, QuitEndsAtOnceWithAPickerThatWillNotClose) {
    sb.write("stubborn", "");  // ignores SIGTERM: the handler keeps running
    int conn = -1;
    ASSERT_GT(openPicker(conn), 0);
    ASSERT_TRUE(fs::exists(sb.tmp() / "velkar.lock"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proc->stop(SIGTERM, std::chrono::milliseconds(6500)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6500));
    EXPECT_FALSE(fs::exists(sb.tmp() / "velkar.lock"));
    ::close(conn);
}

TEST_F(BrowseTest, ACancelledRequestClosesItsPicker) {
    // The page goes away while the picker is open: the picker is ended and
    // the next browse opens a new one instead of "Dialog bereits offen".
    int conn = -1;
    ASSERT_GT(openPicker(conn), 0);
    ::close(conn);
    for (int i = 0; i < 2400 && pickerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(pickerRunning());
    fs::remove(sb.root() / "hold");
    pick("", 1);
    EXPECT_EQ(browse().at("message").as_string(), "abgebrochen");

    // So does Quit: the picker does not outlive the way out.
    fs::remove(sb.root() / "picker.pid");
    ASSERT_GT(openPicker(conn), 0);
    EXPECT_EQ(proc->stop(SIGTERM, std::chrono::milliseconds(6500)), 0);
    for (int i = 0; i < 3000 && pickerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pickerRunning());
    ::close(conn);
}

}  // namespace
}  // namespace velkar
