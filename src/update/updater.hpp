// Velkar keeping itself current: a task that looks for a new release a
// minute after start and then once a day (never while a sync runs), tells
// the player what it found, and on request or by the player's setting
// fetches it and starts its installer when no sync runs and the game does
// not. It reads its settings and reports through what its owner hands it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sync/engine.hpp"
#include "update/release_check.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velkar::update {

enum class UpdateMode { Off, Notify, Install };
// "off", "notify", "install"; any other text is Notify.
UpdateMode updateModeOf(std::string_view text);
std::string_view updateModeName(UpdateMode m);
// "beta" or "stable" (any other text).
std::string_view updateChannelOf(std::string_view text);

struct UpdateSettings {
    UpdateMode mode = UpdateMode::Notify;
    std::string channel = "stable";
};

// What the task is doing or found, as the settings panel shows it.
enum class UpdateState {
    Idle,            // no check yet
    Off,             // the player turned checks off
    Checking,
    UpToDate,
    Available,       // a newer release was found
    Downloading,
    Ready,           // fetched and verified; waiting to be installed (or, where Velkar does not install itself, for the package manager)
    WaitingForSync,  // an install waits for a sync to end
    WaitingForGame,  // an install waits for the game to end
    Installing,      // the installer runs; it ends this Velkar and starts the new one
    Failed,          // the last check or install failed (error says why)
};
std::string_view updateStateName(UpdateState s);

struct UpdateStatus {
    UpdateState state = UpdateState::Idle;
    std::string running;    // this build's version
    std::string available;  // the release found, "" for none
    std::string notes;      // its release notes' address
    std::string file;       // the downloaded file, once verified
    std::string error;      // why the last step failed
    std::int64_t checkedAt = 0;  // seconds since 1970 of the last finished check, 0 for none
    bool installsItself = false;  // false: the package manager installs (Linux)
};

struct UpdaterDeps {
    std::shared_ptr<const sync::Engine> engine;
    // Version, platform, key and the build's feed; the mirror goes before it.
    UpdateSource source;
    // A community's mirror of the feed, asked at every check ("" for none).
    std::function<std::string()> mirrorFeed;
    std::function<UpdateSettings()> readSettings;
    // Whether a sync (the page's or auto-sync's) runs now.
    std::function<bool()> syncRunning;
    std::function<bool()> gameRunning;
    // Where releases are downloaded to.
    std::string downloadFolder;
    // Starts the verified installer, which ends this process through its
    // normal way out and starts the new version; an error means the old
    // version goes on. `ended` is called should the installer end while this
    // process still runs (its error, if any: the install failed). Empty:
    // this platform's package manager installs.
    std::function<util::Status(const std::string& path, std::function<void(const util::Status&)> ended)>
        startInstaller;
    // Once for each release newly found.
    std::function<void(const Release&)> onAvailable;
};

inline constexpr auto kFirstCheckDelay = std::chrono::minutes(1);
inline constexpr auto kCheckInterval = std::chrono::hours(24);
// How often a check or an install held back by a sync or the game looks again.
inline constexpr auto kUpdateRecheck = std::chrono::seconds(30);
// A check and a download end by these at the latest.
inline constexpr auto kCheckDeadline = std::chrono::minutes(2);
inline constexpr auto kDownloadDeadline = std::chrono::hours(2);

class Updater {
public:
    // The clock times the first check, the interval and the rechecks; it
    // must outlive the updater.
    Updater(UpdaterDeps deps, const util::Clock& clock);
    // Stops the task: a check or download in flight is cancelled.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts the task, whose first check comes kFirstCheckDelay from now;
    // returns at once.
    void start();
    void stop();
    // A check now (also when checks are off: the player asked).
    void checkNow();
    // Fetch and install the release found (the player asked). Fails at once
    // when there is none or this platform does not install itself.
    util::Status installNow();

    UpdateStatus status() const;
    // Finished checks so far, and finished wake-ups of the task (a check,
    // and an install or its wait, or a look that found a sync running).
    // Tests wait on them.
    int checksDone() const;
    int passesDone() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace velkar::update
