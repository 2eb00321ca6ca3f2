#include "shell/tray.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/open_url.hpp"
#include "platform/tray.hpp"
#include "shell/config_store.hpp"
#include "shell/notice.hpp"

namespace velkar::shell {
namespace {

void putLE(std::string& out, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr TrayMenuEntry kMenu[] = {
    {"Open", "Open the web interface in a browser", TrayAction::Open},
    {"", "", std::nullopt},
    {"Quit", "Exit the application", TrayAction::Quit},
};

// The menu items' clicks, in order, for the menu task.
class ClickQueue {
public:
    void push(TrayAction a) {
        {
            std::lock_guard lk(mu_);
            clicks_.push_back(a);
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_one();
    }
    // nullopt once closed.
    std::optional<TrayAction> pop() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !clicks_.empty(); });
        if (clicks_.empty()) return std::nullopt;
        TrayAction a = clicks_.front();
        clicks_.pop_front();
        return a;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<TrayAction> clicks_;
    bool closed_ = false;
};

void menuTask(ClickQueue& clicks, QuitOnce& quit) {
    while (auto click = clicks.pop()) {
        if (*click == TrayAction::Quit) {
            quit.request();
            return;
        }
        (void)platform::openUrl(onlinePageAddress());  // the result is ignored
    }
}

}  // namespace

std::string makeTransparentICO16() {
    std::string ico(1150, '\0');
    putLE(ico, 2, 1, 2);      // type: icon
    putLE(ico, 4, 1, 2);      // one image
    putLE(ico, 6, 16, 1);     // width
    putLE(ico, 7, 16, 1);     // height
    putLE(ico, 10, 1, 2);     // planes
    putLE(ico, 12, 32, 2);    // bits per pixel
    putLE(ico, 14, 1128, 4);  // image data size
    putLE(ico, 18, 22, 4);    // image data offset
    putLE(ico, 22, 40, 4);    // bitmap header size
    putLE(ico, 26, 16, 4);    // width
    putLE(ico, 30, 32, 4);    // height: colour rows plus mask rows
    putLE(ico, 34, 1, 2);     // planes
    putLE(ico, 36, 32, 2);    // bits per pixel
    putLE(ico, 42, 1024, 4);  // pixel data size; pixels and mask stay zero
    return ico;
}

std::span<const TrayMenuEntry> trayMenu() { return kMenu; }

void runTray(const std::string& localURL, Notifier& notices, const ConfigStore& config) {
    const std::string& iconBytes = notices.icon();
    platform::TrayLoop loop;
    QuitOnce quit([&loop] { loop.quit(); });
    ClickQueue clicks;

    platform::TrayItem item;
    item.icon = iconBytes.empty() ? makeTransparentICO16() : std::string(iconBytes);
    item.tooltip = std::string(kTrayTooltip);
    for (const auto& e : trayMenu()) {
        platform::TrayMenuItem mi{std::string(e.title), std::string(e.tooltip), {}};
        if (e.action) mi.onClick = [&clicks, a = *e.action] { clicks.push(a); };
        item.menu.push_back(std::move(mi));
    }

    // Notices are shown on the tray's own icon while it is there; after
    // the loop they are done with it before it goes.
    notices.setHost([&loop](const platform::Notification& n, const util::Context& ctx) {
        return loop.showNotification(n, ctx);
    });
    struct HostEnd {
        Notifier& notices;
        ~HostEnd() { notices.clearHost(); }
    } hostEnd{notices};

    std::jthread menu;
    loop.run(item, [&] {
        notices.post({balloonText(config.load().Language, onlinePageAddress()), localURL});
        menu = std::jthread([&] { menuTask(clicks, quit); });
    });
    // Quit by signal leaves the menu task waiting: let it go.
    clicks.close();
}

}  // namespace velkar::shell
