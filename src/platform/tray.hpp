// The notification-area icon with its menu (Windows: Shell_NotifyIconW;
// Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/notification.hpp"
#include "util/context.hpp"

namespace velkar::platform {

struct TrayMenuItem {
    std::string title;  // empty: a separator
    std::string tooltip;
    // Called on the tray's own thread for each click; must return quickly.
    std::function<void()> onClick;
};

struct TrayItem {
    std::string icon;  // ICO file bytes (not empty)
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

class TrayLoop {
public:
    TrayLoop();
    ~TrayLoop();
    TrayLoop(const TrayLoop&) = delete;
    TrayLoop& operator=(const TrayLoop&) = delete;

    // Shows the item and runs the tray on the calling thread until quit().
    // `ready` runs once on a task of its own when the icon is set up, or at
    // once when the desktop has no tray (headless: no icon); run() waits for
    // it before it returns. On Linux SIGINT, SIGTERM and SIGHUP count as quit; the
    // caller blocks them in every thread before any thread starts.
    void run(const TrayItem& item, const std::function<void()>& ready);

    // From any thread, also before run(): ends run(), which removes the icon.
    void quit();

    // From any thread: shows the notification and blocks as
    // showNotification does. While run() shows the icon, on Windows it is a
    // balloon of that icon (notices take turns on it; a click on the balloon
    // opens openOnClick), and the end of run() takes it down; otherwise, and
    // on Linux, it is showNotification itself.
    bool showNotification(const Notification& n, const util::Context& ctx);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkar::platform
