// Desktop notices: the start-up notice in the user's language, and short
// notices for other events ("cycle finished" and the like).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/notification.hpp"
#include "util/context.hpp"

namespace velkar::shell {

// The publisher's page for the tool (a build setting): the tray's Open goes
// there and the start-up notice names it.
std::string onlinePageAddress();

// The start-up notice's text for a stored language code; the code must match
// exactly ("de", "es", "fr", "hu", "nl"), anything else gives English.
std::string balloonText(std::string_view language, std::string_view onlinePage);

// The notice that a sync server's key is now pinned (on first use, or after
// the server moved to a new key), naming its fingerprint.
std::string keyPinnedText(std::string_view language, bool rotated, std::string_view fingerprint);

struct DesktopNotice {
    std::string text;         // may hold line breaks
    std::string openOnClick;  // opened when the notice is clicked; empty: nothing
    std::string title = "Velkar";
    // Where the desktop shows no notices the text is logged on one line
    // after this prefix.
    std::string logPrefix = "Hinweis: ";
};

// Shows the notice with the icon (ICO bytes; empty: none) and blocks
// until it is gone: clicked, closed, after 15 s, or when ctx is cancelled.
// Where the desktop shows no notices it writes one log line instead.
void showNotice(const DesktopNotice& notice, std::string_view icon, const util::Context& ctx);

// The start-up notice: the text in the given stored language code; a click
// opens the local URL. Blocks like showNotice.
void showStartupNotification(std::string_view icon, const std::string& localURL, std::string_view language,
                             const util::Context& ctx = util::Context::background());

// Runs notices on tasks of their own so that callers never wait for one.
// close() (or destruction) takes down the notices still shown and waits for
// their tasks; later posts are dropped.
class Notifier {
public:
    // Every notice shows this icon (ICO bytes, the page's favicon).
    explicit Notifier(std::string icon);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows the notice with the notifier's icon.
    void post(DesktopNotice notice);
    const std::string& icon() const { return icon_; }
    void close();

    // Shows a notification and blocks until it is gone, as
    // platform::showNotification does.
    using Show = std::function<bool(const platform::Notification&, const util::Context&)>;
    // Until clearHost(), notices are shown through `show` (the tray's own
    // icon) instead of platform::showNotification. clearHost() takes down
    // the notices shown that way and waits until their calls have returned.
    void setHost(Show show);
    void clearHost();

private:
    void show(const DesktopNotice& notice, const util::Context& ctx);

    const std::string icon_;
    util::Context ctx_;
    std::mutex mu_;
    struct Task {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::list<Task> tasks_;

    std::mutex hostMu_;
    std::condition_variable hostIdle_;
    Show host_;
    util::Context hostCtx_ = util::Context::background();
    int hostCalls_ = 0;
};

}  // namespace velkar::shell
