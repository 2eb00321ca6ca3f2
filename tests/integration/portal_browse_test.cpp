// Browsing through the desktop portal: a private session bus with a stand-in
// portal whose file chooser answers at once.
#ifdef VELKAR_HAVE_SDBUS
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/env_sandbox.hpp"
#include "support/private_bus.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

using testing::EnvSandbox;
using test::freePort;
namespace fs = std::filesystem;

// The answer's body ("" when there is none); waits as long as a picker may stay open.
std::string post(int port, const std::string& path) {
    auto a = test::http(port, "POST", path, {}, {}, true);
    return a ? a->body : std::string();
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

TEST(PortalBrowse, ChosenUriAndCancel) {
    EnvSandbox sb;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.up());
    const std::string address = bus.address();

    const auto game = sb.write("My Games/ac/AssettoCorsa.exe", "MZ");
    std::mutex mu;
    std::string seenTitle, seenFilter;
    std::uint32_t answerCode = 0;

    auto conn = sdbus::createSessionBusConnectionWithAddress(address);
    conn->requestName("org.freedesktop.portal.Desktop");
    auto portal = sdbus::createObject(*conn, "/org/freedesktop/portal/desktop");
    std::vector<std::unique_ptr<sdbus::IObject>> requests;
    portal->registerMethod("OpenFile")
        .onInterface("org.freedesktop.portal.FileChooser")
        .implementedAs([&](const std::string&, const std::string& title,
                           const std::map<std::string, sdbus::Variant>& options) {
            std::string sender = portal->getCurrentlyProcessedMessage()->getSender().substr(1);
            for (auto& c : sender)
                if (c == '.') c = '_';
            const std::string token = options.at("handle_token").get<std::string>();
            const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
            using Pattern = sdbus::Struct<std::uint32_t, std::string>;
            using Filter = sdbus::Struct<std::string, std::vector<Pattern>>;
            auto filters = options.at("filters").get<std::vector<Filter>>();
            std::lock_guard lk(mu);
            seenTitle = title;
            seenFilter = std::get<0>(filters.at(0)) + " " + std::get<1>(std::get<1>(filters.at(0)).at(0));
            // Answered before the call returns: the caller must already listen.
            requests.push_back(sdbus::createObject(*conn, handle));
            requests.back()->finishRegistration();
            std::map<std::string, sdbus::Variant> results;
            // Portals send URIs: the blank arrives escaped.
            std::string uri = "file://" + game.string();
            uri.replace(uri.find("My Games"), 8, "My%20Games");
            results["uris"] = sdbus::Variant(std::vector<std::string>{uri});
            auto sig = requests.back()->createSignal("org.freedesktop.portal.Request", "Response");
            sig << answerCode << results;
            requests.back()->emitSignal(sig);
            return sdbus::ObjectPath(handle);
        });
    portal->finishRegistration();
    conn->enterEventLoopAsync();

    const int port = freePort();
    pid_t app = spawn({VELKAR_BIN}, {{"VELKAR_PORT", std::to_string(port)},
                                     {"VELKAR_CONFIG_DIR", (sb.root() / "cfg").string()},
                                     {"TMPDIR", sb.root().string()},
                                     {"HOME", (sb.root() / "home").string()},
                                     {"XDG_CONFIG_HOME", (sb.root() / "xdg").string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", address},
                                     {"PATH", "/nonexistent"}});
    std::string body;
    for (int i = 0; i < 200 && (body = post(port, "/api/setup/current")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    body = post(port, "/api/setup/browse");
    auto o = util::parseWhole(body);
    ASSERT_TRUE(o.has_value()) << body;
    EXPECT_EQ(o->as_object().at("ok"), true) << body;
    EXPECT_EQ(o->as_object().at("root").as_string(), (sb.root() / "My Games" / "ac").string()) << body;
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seenTitle, "AssettoCorsa.exe auswählen");
        EXPECT_EQ(seenFilter, "Executables *.[eE][xX][eE]");
        answerCode = 1;  // the user cancels the next one
    }
    EXPECT_EQ(post(port, "/api/setup/browse"), "{\"message\":\"abgebrochen\",\"ok\":false}\n");

    stop(app);
    conn->leaveEventLoop();
}

}  // namespace
}  // namespace velkar
#endif
