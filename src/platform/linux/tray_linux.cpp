// The tray on Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus, served from the calling thread's own poll loop. Without
// a session bus or a tray host it runs headless: no icon, SIGINT, SIGTERM or
// SIGHUP is the way to quit.
#include "platform/tray.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/linux/ico_image.hpp"
#include "util/log.hpp"

#ifdef VELKAR_HAVE_SDBUS
#include <sdbus-c++/sdbus-c++.h>
#endif

namespace velkar::platform {

// What quit() shares with run(): the flag ends the loop, the eventfd gets it out of poll. The flag
// is atomic so that quit() may come from another thread.
struct TrayLoop::State {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> quit{false};
    ~State() {
        if (wake >= 0) ::close(wake);
    }
};

TrayLoop::TrayLoop() : state_(std::make_unique<State>()) {}
TrayLoop::~TrayLoop() = default;

void TrayLoop::quit() {
    // Set before the write, so the loop finds the flag once it wakes. The eventfd keeps its count:
    // a quit() that comes before poll is reached still wakes it.
    state_->quit = true;
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
}

// The desktop's notices are apart from the item.
bool TrayLoop::showNotification(const Notification& n, const util::Context& ctx) {
    return platform::showNotification(n, ctx);
}

namespace {

void logHeadless() { util::logf("Kein Tray verfügbar — Velkar läuft ohne Symbol; beenden mit Strg+C oder SIGTERM."); }

#ifdef VELKAR_HAVE_SDBUS

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

// The icon in the sizes hosts ask for, as ARGB32 in network byte order; sizes
// above the largest image are left to the host's own scaling.
std::vector<Pixmap> pixmapsOf(const std::string& ico) {
    const auto images = decodeIco(ico);
    // Starting at 16 yields one pixmap even when no image can be read. With a largest side of 40
    // the list is 16, 22, 24 and 32.
    int largest = 16;
    for (const auto& img : images) largest = std::max({largest, img.width, img.height});
    std::vector<Pixmap> out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        if (size > largest) break;
        RgbaImage img = iconAtSize(images, size);
        // Only reached without any readable image: a fully transparent square stands in.
        if (img.width == 0) img = {size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
        std::vector<std::uint8_t> argb(img.rgba.size());
        for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
            // Alpha moves to the front: the bytes 10 20 30 FF become FF 10 20 30. Written byte by
            // byte, the order is the same on every host.
            argb[i] = img.rgba[i + 3];
            argb[i + 1] = img.rgba[i];
            argb[i + 2] = img.rgba[i + 1];
            argb[i + 3] = img.rgba[i + 2];
        }
        out.push_back(Pixmap{size, size, std::move(argb)});
    }
    return out;
}

// The item and its menu on one connection; every callback runs on the thread
// that calls processPendingRequest (the tray loop).
class DbusTray {
public:
    // Both objects are exported before the watcher hears of the item, so a host that looks at once
    // finds them. item is kept by reference and must outlive this object. shown is called when
    // there is no watcher or when the watcher has answered, possibly more than once. Bus errors
    // other than a refused name leave the constructor as exceptions.
    DbusTray(const TrayItem& item, std::function<void()> shown) : item_(item), shown_(std::move(shown)) {
        // Always the session bus: the default bus of a root process is the system bus.
        conn_ = sdbus::createSessionBusConnection();
        conn_->setMethodCallTimeout(5'000'000);  // microseconds; a stuck peer must not hang the start
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        try {
            conn_->requestName(name_);
        } catch (const sdbus::Error&) {
            // Without the well-known name the item is registered under the connection's own unique
            // name.
            name_ = conn_->getUniqueName();
        }
        pixmaps_ = pixmapsOf(item_.icon);
        exportItem();
        exportMenu();

        // A tray host that starts (or restarts) later gets the item too.
        watcherMatch_ = conn_->addMatch(std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                                            "',member='NameOwnerChanged',arg0='" + kWatcher + "'",
                                        [this](sdbus::Message& msg) {
                                            // The fields must be read in the order the signal
                                            // carries them. An empty new owner means the watcher
                                            // has left, so there is nothing to register with.
                                            std::string name, oldOwner, newOwner;
                                            msg >> name >> oldOwner >> newOwner;
                                            if (!newOwner.empty()) registerWithWatcher();
                                        });
        // Asked only after the match is in place: a watcher that starts in between is not missed,
        // at worst the item is registered twice.
        auto bus = sdbus::createProxy(*conn_, kBus, "/org/freedesktop/DBus");
        bool hasWatcher = false;
        bus->callMethod("NameHasOwner")
            .onInterface(kBus)
            .withArguments(std::string(kWatcher))
            .storeResultsTo(hasWatcher);
        if (hasWatcher) {
            registerWithWatcher();
        } else {
            // Not final: the match above still registers the item when a watcher turns up.
            logHeadless();
            shown_();
        }
    }

    sdbus::IConnection& conn() { return *conn_; }

private:
    void registerWithWatcher() {
        // Kept as a member because the proxy has to live until the reply comes. The call is
        // asynchronous so this thread stays free to answer a host that reads the item meanwhile;
        // the reply is handled in the tray loop.
        watcher_ = sdbus::createProxy(*conn_, kWatcher, "/StatusNotifierWatcher");
        watcher_->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcher)
            .withArguments(name_)
            .uponReplyInvoke([this](const sdbus::Error* err) {
                if (err) {
                    util::logf("Warnung: Tray-Symbol konnte nicht angemeldet werden: {}", err->getMessage());
                    logHeadless();
                }
                // Also after an error: the start-up goes on without an icon.
                shown_();
            });
    }

    void exportItem() {
        item_obj_ = sdbus::createObject(*conn_, kItemPath);
        auto& o = *item_obj_;
        auto str = [&](const char* prop, std::string value) {
            // value is captured by copy, as the getter runs long after exportItem has returned.
            o.registerProperty(prop).onInterface(kItemIface).withGetter([value] { return value; });
        };
        str("Category", "ApplicationStatus");
        str("Id", "velkar");
        str("Title", item_.tooltip);
        str("Status", "Active");
        str("IconName", "");
        str("IconThemePath", "");
        str("OverlayIconName", "");
        str("AttentionIconName", "");
        str("AttentionMovieName", "");
        o.registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return std::int32_t{0}; });
        o.registerProperty("IconPixmap").onInterface(kItemIface).withGetter([this] { return pixmaps_; });
        o.registerProperty("OverlayIconPixmap").onInterface(kItemIface).withGetter([] {
            return std::vector<Pixmap>{};
        });
        o.registerProperty("AttentionIconPixmap").onInterface(kItemIface).withGetter([] {
            return std::vector<Pixmap>{};
        });
        o.registerProperty("ToolTip").onInterface(kItemIface).withGetter([this] {
            return ToolTip{std::string(), std::vector<Pixmap>{}, item_.tooltip, std::string()};
        });
        // Either click opens the menu.
        o.registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return true; });
        o.registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
        // The host opens the menu itself, so these do nothing; being there, they answer a call
        // with an empty reply instead of an unknown-method error.
        o.registerMethod("ContextMenu").onInterface(kItemIface).implementedAs([](std::int32_t, std::int32_t) {});
        o.registerMethod("Activate").onInterface(kItemIface).implementedAs([](std::int32_t, std::int32_t) {});
        o.registerMethod("SecondaryActivate").onInterface(kItemIface).implementedAs([](std::int32_t, std::int32_t) {});
        o.registerMethod("Scroll").onInterface(kItemIface).implementedAs([](std::int32_t, const std::string&) {});
        for (const char* sig : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
            o.registerSignal(sig).onInterface(kItemIface);
        o.registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>();
        o.finishRegistration();
    }

    // Menu ids: 0 is the root, item i of the menu has id i + 1.
    bool validId(std::int32_t id) const { return id >= 0 && static_cast<std::size_t>(id) <= item_.menu.size(); }

    // The caller checks the id with validId first; id - 1 is used as an index unchecked. An empty
    // wanted list means all properties.
    Props propsOf(std::int32_t id, const std::vector<std::string>& wanted) const {
        Props p;
        if (id == 0) {
            p["children-display"] = sdbus::Variant(std::string("submenu"));
        } else {
            const auto& e = item_.menu[static_cast<std::size_t>(id - 1)];
            // An entry without a title is a separator and has no label.
            if (e.title.empty()) {
                p["type"] = sdbus::Variant(std::string("separator"));
            } else {
                p["label"] = sdbus::Variant(e.title);
                if (!e.tooltip.empty()) p["accessible-desc"] = sdbus::Variant(e.tooltip);
            }
            p["enabled"] = sdbus::Variant(true);
            p["visible"] = sdbus::Variant(true);
        }
        // Can leave nothing: a separator asked for "label" gives an empty map, which GetProperty
        // reports as an error.
        if (!wanted.empty())
            std::erase_if(
                p, [&](const auto& kv) { return std::find(wanted.begin(), wanted.end(), kv.first) == wanted.end(); });
        return p;
    }

    static sdbus::Error invalidId(std::int32_t id) {
        return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item " + std::to_string(id));
    }

    void clicked(std::int32_t id) {
        // The root passes validId but has no entry behind it: id 0 would index the menu at -1.
        if (id <= 0 || !validId(id)) return;
        const auto& e = item_.menu[static_cast<std::size_t>(id - 1)];
        // Runs on the tray loop's thread, so the bus and the quit signals wait until it returns.
        if (e.onClick) e.onClick();
    }

    void exportMenu() {
        menu_obj_ = sdbus::createObject(*conn_, kMenuPath);
        auto& o = *menu_obj_;
        o.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return std::uint32_t{3}; });
        o.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
        o.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
        o.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] {
            return std::vector<std::string>{};
        });
        o.registerMethod("GetLayout")
            .onInterface(kMenuIface)
            .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
                if (!validId(parent)) throw invalidId(parent);
                std::vector<sdbus::Variant> children;
                // Depth 0 asks for the item alone. The menu has a single level, so any other
                // depth, -1 for unlimited included, gives all children of the root. Entries have
                // no children of their own.
                if (parent == 0 && depth != 0)
                    for (std::size_t i = 1; i <= item_.menu.size(); ++i) {
                        const auto id = static_cast<std::int32_t>(i);
                        children.emplace_back(Layout{id, propsOf(id, names), std::vector<sdbus::Variant>{}});
                    }
                return std::make_tuple(kRevision, Layout{parent, propsOf(parent, names), std::move(children)});
            });
        o.registerMethod("GetGroupProperties")
            .onInterface(kMenuIface)
            .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
                std::vector<sdbus::Struct<std::int32_t, Props>> out;
                // Unknown ids are left out rather than failing the whole request.
                for (auto id : ids)
                    if (validId(id)) out.emplace_back(id, propsOf(id, names));
                return out;
            });
        o.registerMethod("GetProperty")
            .onInterface(kMenuIface)
            .implementedAs([this](std::int32_t id, const std::string& name) {
                if (!validId(id)) throw invalidId(id);
                // With one name wanted the map holds at most one property, so begin() below is the
                // one asked for.
                auto p = propsOf(id, {name});
                if (p.empty()) throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "no property " + name);
                return p.begin()->second;
            });
        o.registerMethod("Event")
            .onInterface(kMenuIface)
            .implementedAs([this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
                if (!validId(id)) throw invalidId(id);
                // Other events, such as hovering, are accepted without effect.
                if (event == "clicked") clicked(id);
            });
        using Ev = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
        o.registerMethod("EventGroup").onInterface(kMenuIface).implementedAs([this](const std::vector<Ev>& events) {
            std::vector<std::int32_t> errors;
            // One unknown id doesn't stop the rest: valid clicks are carried out in order, and the
            // unknown ids go back to the host.
            for (const auto& ev : events) {
                const auto id = std::get<0>(ev);
                if (!validId(id))
                    errors.push_back(id);
                else if (std::get<1>(ev) == "clicked")
                    clicked(id);
            }
            return errors;
        });
        // False tells the host that its copy of the layout is still good, which holds because the
        // menu is fixed.
        o.registerMethod("AboutToShow").onInterface(kMenuIface).implementedAs([](std::int32_t) { return false; });
        o.registerMethod("AboutToShowGroup")
            .onInterface(kMenuIface)
            .implementedAs([this](const std::vector<std::int32_t>& ids) {
                std::vector<std::int32_t> errors;
                for (auto id : ids)
                    if (!validId(id)) errors.push_back(id);
                // First the ids whose layout needs fetching again, which are none, then the ids
                // that don't exist.
                return std::make_tuple(std::vector<std::int32_t>{}, errors);
            });
        o.registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuIface)
            .withParameters<std::vector<sdbus::Struct<std::int32_t, Props>>,
                            std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
        o.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<std::uint32_t, std::int32_t>();
        o.registerSignal("ItemActivationRequested")
            .onInterface(kMenuIface)
            .withParameters<std::int32_t, std::uint32_t>();
        o.finishRegistration();
    }

    // The menu is built once and never changes.
    static constexpr std::uint32_t kRevision = 1;

    const TrayItem& item_;
    std::function<void()> shown_;
    // Declared before the objects, the proxy and the match: members are destroyed in reverse
    // order, so those go while the connection still exists.
    std::unique_ptr<sdbus::IConnection> conn_;
    std::string name_;
    std::vector<Pixmap> pixmaps_;
    std::unique_ptr<sdbus::IObject> item_obj_, menu_obj_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcherMatch_;
};

#endif  // VELKAR_HAVE_SDBUS

// A time already past gives 0, not a negative number, which poll would take as waiting for ever.
// The upper bound keeps the value well within int.
int msUntil(std::chrono::steady_clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(d, 0, 60'000));
}

}  // namespace

// Blocks the calling thread until quit() is called, a quit signal arrives or poll fails. ready
// runs once on its own thread, as soon as the tray is settled or given up, or when the 3 seconds
// are over. That thread is joined on the way out, so run returns only after ready has. item must
// stay alive for the whole call.
void TrayLoop::run(const TrayItem& item, const std::function<void()>& ready) {
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGHUP);  // held with the others (holdQuitRequests)
    // A signalfd only receives signals that are blocked; otherwise their default action would end
    // the process. Threads started from here inherit the mask.
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    const int sigFd = ::signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    std::jthread readyTask;
    auto startReady = [&] {
        // joinable() doubles as the "already started" mark, so the reply, the time limit and a
        // lost bus may all call this. They do so on this thread, hence no lock.
        if (!readyTask.joinable()) readyTask = std::jthread(ready);
    };
    // A host that takes the item but never answers must not hold back the
    // start-up notice for ever.
    const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);

#ifdef VELKAR_HAVE_SDBUS
    std::unique_ptr<DbusTray> dbus;
    try {
        dbus = std::make_unique<DbusTray>(item, startReady);
    } catch (const sdbus::Error&) {
        dbus.reset();
        // No usable bus: the loop below still runs, with just the eventfd and the signals.
        logHeadless();
        startReady();
    }
#else
    (void)item;
    logHeadless();
    startReady();
#endif

    while (!state_->quit) {
        // poll ignores negative descriptors, so the third slot stays idle while there is no bus,
        // and the second if signalfd failed.
        pollfd fds[3] = {{state_->wake, POLLIN, 0}, {sigFd, POLLIN, 0}, {-1, 0, 0}};
        // Until ready has started, the wait ends at readyBy: one second after the start that is
        // about 2000 ms. Afterwards -1 waits without limit.
        int timeout = readyTask.joinable() ? -1 : msUntil(readyBy);
#ifdef VELKAR_HAVE_SDBUS
        if (dbus) {
            try {
                // Emptied before polling: messages the library has already read into its queue
                // would not make the descriptor readable again. The poll data is asked for
                // afterwards, as it depends on what is still pending.
                while (dbus->conn().processPendingRequest()) {
                }
                const auto pd = dbus->conn().getEventLoopPollData();
                fds[2] = {pd.fd, pd.events, 0};
                const int busTimeout = pd.getPollTimeout();
                // The shorter wait wins, and a negative one means no limit: -1 and 500 give 500,
                // 2000 and 500 give 500 too.
                if (busTimeout >= 0) timeout = timeout < 0 ? busTimeout : std::min(timeout, busTimeout);
            } catch (const sdbus::Error& e) {
                // The bus went away: the icon is gone, Velkar goes on headless.
                util::logf("Warnung: Verbindung zum Tray verloren: {}", e.getMessage());
                dbus.reset();
                // The watcher's reply can't arrive any more. The next round builds the poll set
                // anew without the closed descriptor.
                startReady();
                continue;
            }
        }
#endif
        // A menu click handled just above may have called quit().
        if (state_->quit) break;
        // After an interruption revents are still 0 from the initialisation, so the checks below
        // find nothing and the loop goes round.
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
        if (!readyTask.joinable() && std::chrono::steady_clock::now() >= readyBy) startReady();
        if (fds[0].revents & POLLIN) {
            // Reading sets the eventfd's count back to 0; left unread, it would make each
            // following poll return at once.
            std::uint64_t n = 0;
            (void)!::read(state_->wake, &n, sizeof n);
        }
        if (sigFd >= 0 && (fds[1].revents & POLLIN)) {
            // Which of the three signals came makes no difference: each one means quit.
            signalfd_siginfo si{};
            (void)!::read(sigFd, &si, sizeof si);
            state_->quit = true;
        }
    }
#ifdef VELKAR_HAVE_SDBUS
    dbus.reset();  // the item leaves the bus and the host drops the icon
#endif
    if (sigFd >= 0) ::close(sigFd);
}

}  // namespace velkar::platform
