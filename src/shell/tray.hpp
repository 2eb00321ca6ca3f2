// The tray: icon, tooltip and the two-item menu, on the main thread until Quit.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkar::shell {

class Notifier;
class ConfigStore;

// An ICO file of 1150 bytes holding one fully transparent 16 x 16 image at
// 32 bits per pixel: the icon when the favicon is empty.
std::string makeTransparentICO16();

enum class TrayAction { Open, Quit };

struct TrayMenuEntry {
    std::string_view title;
    std::string_view tooltip;
    std::optional<TrayAction> action;  // none: a separator
};

// Open, separator, Quit.
std::span<const TrayMenuEntry> trayMenu();

inline constexpr std::string_view kTrayTooltip = "Velkar";

// Carries out a quit request the first time only, whichever thread asks.
class QuitOnce {
public:
    explicit QuitOnce(std::function<void()> quit) : quit_(std::move(quit)) {}
    // True for the request that quit.
    bool request() {
        if (done_.exchange(true)) return false;
        quit_();
        return true;
    }

private:
    std::function<void()> quit_;
    std::atomic<bool> done_{false};
};

// Shows the notifier's icon (else the transparent icon) with its menu on the
// calling thread and returns after Quit (on Linux also SIGINT or SIGTERM).
// When the tray is ready the start-up notice, in the language the store
// holds then, is posted to notices. Meanwhile notices show on the tray's
// own icon (Windows: as its balloons) instead of an icon of their own.
void runTray(const std::string& localURL, Notifier& notices, const ConfigStore& config);

}  // namespace velkar::shell
