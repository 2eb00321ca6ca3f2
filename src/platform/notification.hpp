// Desktop notifications (a balloon on Windows, org.freedesktop.Notifications
// on Linux).
#pragma once

#include <chrono>
#include <string>

#include "util/context.hpp"

namespace velkar::platform {

struct Notification {
    std::string title;
    std::string text;
    std::string icon;         // ICO file bytes; empty: the system's information icon
    std::string openOnClick;  // address opened when the user clicks it; empty: none
    std::chrono::milliseconds timeout{15000};
};

// Shows the notification and blocks the calling thread until it is gone:
// clicked (openOnClick is then opened, its result ignored), closed by the
// user, timed out, or ctx cancelled (then it is taken down at once).
// False when the desktop offers no notification service, so the caller can
// say it another way; failures while showing it are quiet.
bool showNotification(const Notification& n, const util::Context& ctx);

}  // namespace velkar::platform
