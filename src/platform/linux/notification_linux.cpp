// Notifications on Linux through org.freedesktop.Notifications on the
// session bus; each notice has its own connection, served on the caller's
// thread.
#include "platform/notification.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/open_url.hpp"

#ifdef VELKAR_HAVE_SDBUS
#include <sdbus-c++/sdbus-c++.h>

#include "platform/linux/ico_image.hpp"
#endif

namespace velkar::platform {

#ifdef VELKAR_HAVE_SDBUS
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

using ImageData = sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t, std::int32_t,
                                std::vector<std::uint8_t>>;

// The icon as the "image-data" hint (RGBA, 8 bits per sample).
std::optional<ImageData> imageDataOf(const std::string& ico) {
    if (ico.empty()) return std::nullopt;
    auto img = iconAtSize(decodeIco(ico), 64);
    if (img.width == 0) return std::nullopt;
    return ImageData{img.width, img.height, img.width * 4, true, 8, 4, std::move(img.rgba)};
}

struct EventFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~EventFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool showNotification(const Notification& n, const util::Context& ctx) {
    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IProxy> server;
    std::uint32_t id = 0;
    bool gone = false, clicked = false;
    try {
        // Always the session bus: the default bus of a root process is the system bus.
        conn = sdbus::createSessionBusConnection();
        conn->setMethodCallTimeout(5'000'000);  // microseconds
        server = sdbus::createProxy(*conn, kService, kPath);
        // Subscribed before the call: the answer to a quick click may arrive
        // before the call's reply is read.
        server->uponSignal("ActionInvoked").onInterface(kService).call([&](std::uint32_t which, const std::string&) {
            if (id != 0 && which == id) clicked = gone = true;
        });
        server->uponSignal("NotificationClosed").onInterface(kService).call([&](std::uint32_t which, std::uint32_t) {
            if (id != 0 && which == id) gone = true;
        });
        server->finishRegistration();

        std::vector<std::string> actions;
        if (!n.openOnClick.empty()) actions = {"default", "Open"};
        std::map<std::string, sdbus::Variant> hints;
        if (auto img = imageDataOf(n.icon)) hints["image-data"] = sdbus::Variant(*img);
        server->callMethod("Notify")
            .onInterface(kService)
            .withArguments(n.title, std::uint32_t{0}, std::string(), n.title, n.text, actions, hints,
                           static_cast<std::int32_t>(n.timeout.count()))
            .storeResultsTo(id);
    } catch (const sdbus::Error&) {
        return false;  // no session bus, or nobody shows notifications
    }

    EventFd cancelled;
    auto wake = ctx.onCancel([&] {
        const std::uint64_t one = 1;
        (void)!::write(cancelled.fd, &one, sizeof one);
    });
    auto end = std::chrono::steady_clock::now() + n.timeout;
    if (auto d = ctx.deadline(); d && *d < end) end = *d;
    try {
        while (!gone && !ctx.done() && std::chrono::steady_clock::now() < end) {
            while (!gone && conn->processPendingRequest()) {
            }
            if (gone) break;
            const auto pd = conn->getEventLoopPollData();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            int timeout = static_cast<int>(std::max<long long>(left.count(), 0));
            if (const int busTimeout = pd.getPollTimeout(); busTimeout >= 0) timeout = std::min(timeout, busTimeout);
            pollfd fds[2] = {{pd.fd, pd.events, 0}, {cancelled.fd, POLLIN, 0}};
            ::poll(fds, 2, timeout);
        }
        // Gone after its time (or on cancellation) even where the server
        // keeps notices longer than asked.
        if (!gone) server->callMethod("CloseNotification").onInterface(kService).withArguments(id);
    } catch (const sdbus::Error&) {
        // The bus went away: nothing left to take down.
    }
    if (clicked && !n.openOnClick.empty()) (void)openUrl(n.openOnClick);
    return true;
}

#else

bool showNotification(const Notification&, const util::Context&) { return false; }

#endif

}  // namespace velkar::platform
