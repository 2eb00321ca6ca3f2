// Browsing through the desktop portal: a private session bus with a stand-in
// portal whose file chooser answers at once.
#ifdef VELKAR_HAVE_SDBUS
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <mutex>

#include "support/private_bus.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

// The answer's body ("" when there is none); waits as long as a picker may stay open.
std::string post(int port, const std::string& path) {
    auto a = test::http(port, "POST", path, {}, {}, true);
    // A request without any answer becomes the same empty string as an empty body, so the caller's
    // check on the text fails instead of reading through an empty optional.
    return a ? a->body : std::string();
}

TEST(PortalBrowse, ChosenUriAndCancel) {
    test::Sandbox sb;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.up());
    const std::string address = bus.address();

    const auto game = sb.write("My Games/ac/AssettoCorsa.exe", "MZ");
    // Guards the three values below, which the handler uses on the event loop thread and this
    // thread reads or sets between the two requests.
    std::mutex mu;
    std::string seenTitle, seenFilter;
    std::uint32_t answerCode = 0;

    auto conn = sdbus::createSessionBusConnectionWithAddress(address);
    conn->requestName("org.freedesktop.portal.Desktop");
    auto portal = sdbus::createObject(*conn, "/org/freedesktop/portal/desktop");
    std::vector<std::unique_ptr<sdbus::IObject>> requests;
    portal->registerMethod("OpenFile")
        .onInterface("org.freedesktop.portal.FileChooser")
        .implementedAs(
            [&](const std::string&, const std::string& title, const std::map<std::string, sdbus::Variant>& options) {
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
                // Replaces the 8 characters of the folder name; without that folder in the path,
                // find would give npos and replace would throw.
                uri.replace(uri.find("My Games"), 8, "My%20Games");
                results["uris"] = sdbus::Variant(std::vector<std::string>{uri});
                auto sig = requests.back()->createSignal("org.freedesktop.portal.Request", "Response");
                sig << answerCode << results;
                requests.back()->emitSignal(sig);
                return sdbus::ObjectPath(handle);
            });
    portal->finishRegistration();
    conn->enterEventLoopAsync();

    test::VelkarProcess app(sb, {.env = {{"DBUS_SESSION_BUS_ADDRESS", address}, {"PATH", "/nonexistent"}}});
    ASSERT_TRUE(app.waitReady()) << app.log();
    const int port = app.port();
    std::string body;
    body = post(port, "/api/setup/browse");
    auto o = util::parseWhole(body);
    ASSERT_TRUE(o.has_value()) << body;
    EXPECT_EQ(o->as_object().at("ok"), true) << body;
    EXPECT_EQ(o->as_object().at("root").as_string(), (sb.root() / "My Games" / "ac").string()) << body;
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seenTitle, "Choose AssettoCorsa.exe");  // no language stored: English
        EXPECT_EQ(seenFilter, "Executables *.[eE][xX][eE]");
        answerCode = 1;  // the user cancels the next one
    }
    EXPECT_EQ(post(port, "/api/setup/browse"), "{\"message\":\"abgebrochen\",\"ok\":false}\n");

    app.stop(SIGTERM);
    conn->leaveEventLoop();
}

}  // namespace
}  // namespace velkar
#endif
