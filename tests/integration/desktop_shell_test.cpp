// The tray and the start-up notice on a private session bus: a stand-in tray
// host (StatusNotifierWatcher) and notification server, and an xdg-open
// stand-in on PATH that records what Velkar opens.
#ifdef VELKAR_HAVE_SDBUS
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "shell/notice.hpp"
#include "support/private_bus.hpp"
#include "support/velkar_process.hpp"

namespace velkar {
namespace {

using namespace std::chrono_literals;
using test::PrivateBus;
using test::TempDir;
using test::VelkarProcess;

constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kNotifyIface = "org.freedesktop.Notifications";
// Not part of the notification interface: methods here let a test play the user.
constexpr const char* kTestIface = "net.velkar.Test";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

// Waits until pred holds (checked under mu) or the time is up.
template <typename Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred pred, std::chrono::milliseconds limit = 10s) {
    // pred runs with mu held and must not lock it again; the lock is given up while waiting, so
    // the bus thread can make its change.
    std::unique_lock lk(mu);
    // pred is checked before the first wait, so an event that came earlier is not missed. The
    // result is false if it still does not hold at the limit.
    return cv.wait_for(lk, limit, pred);
}

// A bus peer whose object is served by its own event-loop thread. Signals go
// out from that thread only: tests ask for them through kTestIface methods.
class Peer {
public:
    // Takes the name and creates the object but does not serve it yet: the derived constructor has
    // to register its methods first and then call serve.
    Peer(const std::string& address, const std::string& name, const std::string& path)
        : conn_(sdbus::createSessionBusConnectionWithAddress(address)) {
        conn_->requestName(name);
        obj_ = sdbus::createObject(*conn_, path);
    }
    virtual ~Peer() { conn_->leaveEventLoop(); }
    // Has to be the last step of a derived constructor. From here on the handlers run on the
    // event-loop thread, so everything they touch must already exist and be guarded by a mutex.
    void serve() {
        obj_->finishRegistration();
        conn_->enterEventLoopAsync();
    }

protected:
    // Declared before obj_, so the object is destroyed before the connection it was created on.
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IObject> obj_;
};

// Plays the desktop's tray: it takes the registration and keeps the name given, under which the
// test then reads the item and its menu. item is written on the bus thread under mu.
struct TrayHost : Peer {
    std::mutex mu;
    std::condition_variable cv;
    std::string item;  // the service that registered

    explicit TrayHost(const std::string& address) : Peer(address, kWatcherIface, "/StatusNotifierWatcher") {
        obj_->registerMethod("RegisterStatusNotifierItem")
            .onInterface(kWatcherIface)
            .implementedAs([this](const std::string& s) {
                std::lock_guard lk(mu);
                item = s;
                cv.notify_all();
            });
        // Tells Velkar that a host is there to show the item; without one it logs that no tray is
        // available.
        obj_->registerProperty("IsStatusNotifierHostRegistered").onInterface(kWatcherIface).withGetter([] {
            return true;
        });
        serve();
    }
};

// Records each notice and each request to close one, and sends the signals a click or a dismissal
// would cause. Both lists are filled on the bus thread, so tests read them under mu.
struct NotificationServer : Peer {
    struct Shown {
        std::uint32_t id;
        std::string appName, summary, body;
        std::vector<std::string> actions;
        // Whether the hints held an "image-data" entry; the image itself is not kept.
        bool image;
        std::int32_t timeout;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Shown> shown;
    // Ids Velkar itself asked to close. A notice dismissed through the test interface does not
    // appear here.
    std::vector<std::uint32_t> closedByApp;

    explicit NotificationServer(const std::string& address)
        : Peer(address, kNotifyIface, "/org/freedesktop/Notifications") {
        obj_->registerMethod("Notify")
            .onInterface(kNotifyIface)
            .implementedAs([this](const std::string& app, std::uint32_t, const std::string&, const std::string& summary,
                                  const std::string& body, const std::vector<std::string>& actions, const Props& hints,
                                  std::int32_t timeout) {
                std::lock_guard lk(mu);
                // Computed before the notice is added, so the first gets 7 and the second 8. The
                // tests use these numbers directly; they also show that Velkar works with the id
                // it was given and not with one it assumed.
                const auto id = static_cast<std::uint32_t>(shown.size() + 7);
                shown.push_back({id, app, summary, body, actions, hints.count("image-data") > 0, timeout});
                cv.notify_all();
                return id;
            });
        obj_->registerMethod("CloseNotification").onInterface(kNotifyIface).implementedAs([this](std::uint32_t id) {
            std::lock_guard lk(mu);
            closedByApp.push_back(id);
            cv.notify_all();
        });
        // "actions" announces that a notice can be clicked, which the click test needs.
        obj_->registerMethod("GetCapabilities").onInterface(kNotifyIface).implementedAs([] {
            return std::vector<std::string>{"actions", "body"};
        });
        // Signals are declared along with the methods, before serve completes the registration.
        obj_->registerSignal("ActionInvoked").onInterface(kNotifyIface).withParameters<std::uint32_t, std::string>();
        obj_->registerSignal("NotificationClosed")
            .onInterface(kNotifyIface)
            .withParameters<std::uint32_t, std::uint32_t>();
        // What the user does: click a notice, or close it.
        obj_->registerMethod("Click").onInterface(kTestIface).implementedAs([this](std::uint32_t id) {
            obj_->emitSignal("ActionInvoked").onInterface(kNotifyIface).withArguments(id, std::string("default"));
        });
        obj_->registerMethod("Dismiss").onInterface(kTestIface).implementedAs([this](std::uint32_t id) {
            obj_->emitSignal("NotificationClosed").onInterface(kNotifyIface).withArguments(id, std::uint32_t{2});
        });
        serve();
    }
};

// An xdg-open that appends its argument and the number of sockets it
// inherited to a log: children of Velkar must get none of its sockets.
struct OpenRecorder {
    TempDir dir;
    // Initialised from dir, so it has to stay below it.
    std::string log = dir / "opened.log";
    OpenRecorder() {
        const std::string script = dir / "xdg-open";
        // $$ is the script's own process, so the loop looks at the descriptors it was started with
        // and counts those whose link begins with "socket:". The line is appended, so three calls
        // leave three lines.
        test::writeFile(script,
                        "#!/bin/sh\n"
                        "n=0\n"
                        "for f in /proc/$$/fd/*; do case $(readlink \"$f\") in socket:*) n=$((n+1));; esac; done\n"
                        "echo \"$1 sockets=$n\" >> '" +
                            log + "'\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string path() const {
        return dir.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    }
    // Reads the log again every 20 ms, since the opener runs as a separate process and finishes at
    // its own time. It returns as soon as atLeast lines are there, and at the limit whatever it
    // has, so the caller's comparison shows what is missing. More lines than asked for are
    // returned too.
    std::vector<std::string> lines(std::size_t atLeast, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> out;
        do {
            // Each pass reads the log from its start; without this the earlier lines would be
            // counted twice.
            out.clear();
            std::istringstream in(test::readFile(log));
            for (std::string l; std::getline(in, l);) out.push_back(l);
            if (out.size() >= atLeast) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return out;
    }
};

TEST(DesktopShell, TrayItemShowsIconTooltipAndMenuOpenThenQuitEndsInOrder) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    // Host and notification server are on the bus before Velkar starts, so it finds both at its
    // first attempt.
    TrayHost host(bus.address());
    NotificationServer notices(bus.address());
    OpenRecorder opener;
    VelkarProcess app({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", opener.path()}}});
    ASSERT_TRUE(waitFor(host.mu, host.cv, [&] { return !host.item.empty(); })) << app.log();
    // The tray item and the notice come independently, so each is waited for. The notice must be
    // up before Quit is clicked, because the end of the test is about closing it.
    ASSERT_TRUE(waitFor(notices.mu, notices.cv, [&] { return notices.shown.size() == 1; })) << app.log();
    EXPECT_EQ(app.log().find("Kein Tray verfügbar"), std::string::npos) << app.log();

    auto client = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto item = sdbus::createProxy(*client, host.item, "/StatusNotifierItem");
    // The third member of the structure is the title.
    auto tip = item->getProperty("ToolTip").onInterface(kItemIface).get<ToolTip>();
    EXPECT_EQ(std::get<2>(tip), "Velkar");
    EXPECT_EQ(item->getProperty("Status").onInterface(kItemIface).get<std::string>(), "Active");
    EXPECT_TRUE(item->getProperty("ItemIsMenu").onInterface(kItemIface).get<bool>());

    // The favicon's image, or the transparent icon when the build has none.
    auto pixmaps = item->getProperty("IconPixmap").onInterface(kItemIface).get<std::vector<Pixmap>>();
    ASSERT_FALSE(pixmaps.empty());
    EXPECT_EQ(std::get<0>(pixmaps[0]), 16);
    const auto& argb = std::get<2>(pixmaps[0]);
    // 16 by 16 pixels of four bytes each, 1024 in total.
    ASSERT_EQ(argb.size(), 16u * 16 * 4);
    bool anyVisible = false;
    // Looks at the first byte of each pixel, the alpha value: one that is not zero makes the icon
    // visible.
    for (std::size_t i = 0; i < argb.size(); i += 4) anyVisible |= argb[i] != 0;
    std::error_code ec;
    // The icon must be visible exactly when the favicon is there and not empty. For a missing file
    // file_size returns the largest possible number, which is above zero, so the error code has to
    // be asked as well; && makes sure that happens after the call has set it.
    EXPECT_EQ(anyVisible, std::filesystem::file_size(test::sourceDir() + "/web/favicon.ico", ec) > 0 && !ec);

    // The path is taken from the item, as a real tray host would do, and not written into the
    // test.
    auto menuPath = item->getProperty("Menu").onInterface(kItemIface).get<sdbus::ObjectPath>();
    auto menu = sdbus::createProxy(*client, host.item, menuPath);
    std::uint32_t revision = 0;
    Layout root;
    menu->callMethod("GetLayout")
        .onInterface(kMenuIface)
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, root);
    std::vector<std::string> labels;
    std::map<std::string, std::int32_t> ids;
    for (const auto& v : std::get<2>(root)) {
        auto child = v.get<Layout>();
        auto& props = std::get<1>(child);
        // A separator has a type and no label, so its type stands in for the label and the order
        // can be compared as one list.
        std::string label =
            props.count("type") ? props.at("type").get<std::string>() : props.at("label").get<std::string>();
        labels.push_back(label);
        ids[label] = std::get<0>(child);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open", "separator", "Quit"}));

    auto click = [&](std::int32_t id) {
        menu->callMethod("Event")
            .onInterface(kMenuIface)
            .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
    };
    // Three clicks have to open the page three times; the entry must not stop working after its
    // first use.
    for (int i = 0; i < 3; ++i) click(ids.at("Open"));
    // The address is asked from the application's own code; "sockets=0" adds that the opener
    // inherited none of its sockets.
    const std::string page = shell::onlinePageAddress() + " sockets=0";
    EXPECT_EQ(opener.lines(3), (std::vector<std::string>{page, page, page}));

    // Quit while the start-up notice is still up: the way out takes it down
    // instead of waiting for its 15 s.
    click(ids.at("Quit"));
    // Six seconds is well below the 15 the notice would stay, so a shutdown that waited for it to
    // expire would fail here.
    EXPECT_EQ(app.wait(6s), 0) << app.log();
    EXPECT_NE(app.log().find("HTTP-Server sauber beendet."), std::string::npos) << app.log();
    EXPECT_FALSE(std::filesystem::exists(app.sandbox().tmp() / "velkar.lock"));
    // The notification server is still running on its own thread, so its list is read under the
    // lock.
    std::lock_guard lk(notices.mu);
    // Exactly one close request, for the id handed out for the start-up notice.
    EXPECT_EQ(notices.closedByApp, std::vector<std::uint32_t>{7});
}

TEST(DesktopShell, StartupNoticeInStoredLanguageOpensLocalUrlAndSecondStartShowsItToo) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    NotificationServer notices(bus.address());
    OpenRecorder opener;
    test::Sandbox sb;
    // Written before the start, so the first notice must already be in German.
    test::writeFile(sb.configDir() / "config.json", "{\"configured\": true, \"language\": \"de\"}\n");
    const test::Environment desktop = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", opener.path()}};
    VelkarProcess app(sb, {.env = desktop});
    ASSERT_TRUE(waitFor(notices.mu, notices.cv, [&] { return notices.shown.size() == 1; })) << app.log();
    const std::string text = shell::balloonText("de", shell::onlinePageAddress());
    {
        // Held for this block only: waitFor locks the same mutex further down and would never
        // return if it were still held.
        std::lock_guard lk(notices.mu);
        const auto& n = notices.shown[0];
        EXPECT_EQ(n.summary, "Velkar");
        EXPECT_EQ(n.body, text);
        // The key that Click sends back; offered under another name, the click would have no
        // effect.
        EXPECT_EQ(n.actions.at(0), "default");
        EXPECT_EQ(n.timeout, 15000);
    }
    // No tray host on this bus: the item waits headless, the notice still shows.
    EXPECT_NE(app.log().find("Kein Tray verfügbar"), std::string::npos) << app.log();

    auto client = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto user = sdbus::createProxy(*client, kNotifyIface, "/org/freedesktop/Notifications");
    // 7 is the id of the first notice. The click opens the local address with the port in use, not
    // the online page that the tray's Open entry leads to.
    user->callMethod("Click").onInterface(kTestIface).withArguments(std::uint32_t{7});
    const std::string local = "http://localhost:" + std::to_string(app.port()) + " sockets=0";
    EXPECT_EQ(opener.lines(1), std::vector<std::string>{local});

    // A second start shows the notice on its main thread until it is gone,
    // then ends without touching the first instance's lock.
    VelkarProcess second(sb, {.env = desktop, .port = app.port()});
    ASSERT_TRUE(waitFor(notices.mu, notices.cv, [&] { return notices.shown.size() == 2; })) << second.log();
    // -1 means still running after 300 ms.
    EXPECT_EQ(second.wait(300ms), -1) << "it waits while the notice is shown";
    // 8 is the second notice; with it gone the process has nothing left to wait for.
    user->callMethod("Dismiss").onInterface(kTestIface).withArguments(std::uint32_t{8});
    EXPECT_EQ(second.wait(5s), 0) << second.log();
    EXPECT_NE(second.log().find("Eine Instanz läuft bereits — Programmende."), std::string::npos);
    // The lock belongs to the first instance, which is still running, so the end of the second
    // must not remove it.
    EXPECT_TRUE(std::filesystem::exists(sb.tmp() / "velkar.lock"));

    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
    // The one line is from the click on the first notice.
    EXPECT_EQ(opener.lines(1).size(), 1u) << "a dismissed notice opens nothing";
}

TEST(DesktopShell, WithoutBusRunsHeadlessAndSigtermEndsIt) {
    VelkarProcess app({.env = {{"XDG_RUNTIME_DIR", std::nullopt}}});  // no bus address, no bus at the default place
    ASSERT_TRUE(app.waitReady());
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
    // Read again after the end, so that the shutdown message is included.
    const std::string log = app.log();
    EXPECT_NE(log.find("Kein Tray verfügbar"), std::string::npos) << log;
    // With no bus to show it on, the start-up notice has to appear in the log instead.
    EXPECT_NE(log.find("Hinweis: Running in background"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP-Server sauber beendet."), std::string::npos) << log;
}

}  // namespace
}  // namespace velkar
#endif
