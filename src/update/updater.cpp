/*
 * Runs the update task on a thread of its own: it sleeps until a set time or a request, reads the
 * settings afresh, looks for a release, and may then fetch it and start the installer. Public
 * calls only set flags or copy state under one mutex and wake the task, so none of them but stop()
 * waits for network work. A check records the release that a later install step takes up. That
 * step moves the state through download, waiting and installing, or to failed with a reason. The
 * mutex is released for feeds, downloads and the owner's callbacks, so the status can be read
 * meanwhile.
 */
#include "update/updater.hpp"

#include <mutex>
#include <utility>

#include "util/context.hpp"
#include "util/log.hpp"

namespace velkar::update {

// The match is exact, so "Install" or an empty text also gives Notify: an unknown setting neither
// turns checks off nor installs without being asked.
UpdateMode updateModeOf(std::string_view text) {
    if (text == "off") return UpdateMode::Off;
    if (text == "install") return UpdateMode::Install;
    return UpdateMode::Notify;
}

std::string_view updateModeName(UpdateMode m) {
    // With no default case, a compiler can warn when a new mode lacks a name. Notify leaves the
    // switch for the return below, which also catches values outside the enum.
    switch (m) {
        case UpdateMode::Off: return "off";
        case UpdateMode::Install: return "install";
        case UpdateMode::Notify: break;
    }
    return "notify";
}

// Returns a view of a literal, never of the argument, so the result stays valid after text is
// gone.
std::string_view updateChannelOf(std::string_view text) { return text == "beta" ? "beta" : "stable"; }

std::string_view updateStateName(UpdateState s) {
    switch (s) {
        case UpdateState::Idle: return "idle";
        case UpdateState::Off: return "off";
        case UpdateState::Checking: return "checking";
        case UpdateState::UpToDate: return "up_to_date";
        case UpdateState::Available: return "available";
        case UpdateState::Downloading: return "downloading";
        case UpdateState::Ready: return "ready";
        case UpdateState::WaitingForSync: return "waiting_for_sync";
        case UpdateState::WaitingForGame: return "waiting_for_game";
        case UpdateState::Installing: return "installing";
        case UpdateState::Failed: return "failed";
    }
    return "idle";
}

namespace {
void logStep(const std::string& line) { util::logLine("update: " + line); }
}  // namespace

// State held jointly by the Updater and its thread. mu guards the flags, counters, status, found
// and announced; deps, clock and weak are set before the thread starts and only read afterwards,
// so they need no lock.
struct Updater::Shared {
    Shared(UpdaterDeps d, const util::Clock& c) : deps(std::move(d)), clock(c) {
        status.running = deps.source.currentVersion;
        status.installsItself = static_cast<bool>(deps.startInstaller);
    }
    UpdaterDeps deps;
    const util::Clock& clock;
    // Parent of the check and download contexts: cancelling it in stop() ends whichever is in
    // flight.
    util::Context alive = util::Context::background();

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool checkAsked = false;
    bool installAsked = false;
    int checks = 0;
    int passes = 0;
    UpdateStatus status;
    // The release from the last check that found one. A failed check keeps it, a check that finds
    // nothing newer clears it. status.file, when set, belongs to this release.
    std::optional<Release> found;
    std::string announced;  // the last version told to the player

    // Takes mu itself, so a caller must not hold it. Without an error argument it clears the
    // previous error; the other status fields stay.
    void setState(UpdateState s, std::string error = {}) {
        std::lock_guard lk(mu);
        status.state = s;
        status.error = std::move(error);
    }

    // Works on a copy so mirrors don't pile up in deps. With feeds {B} and mirror M the check asks
    // {M, B}; if the mirror is N next time, it asks {N, B}.
    UpdateSource source() const {
        UpdateSource src = deps.source;
        if (deps.mirrorFeed)
            if (std::string mirror = deps.mirrorFeed(); !mirror.empty()) src.feeds.insert(src.feeds.begin(), mirror);
        return src;
    }

    // One look at the feeds.
    void check(const UpdateSettings& settings) {
        setState(UpdateState::Checking);
        const UpdateSource src = source();
        logStep("Suche nach einer neuen Version (" + settings.channel + ") …");
        auto ctx = alive.withTimeout(kCheckDeadline);
        auto r = findRelease(ctx, *deps.engine, src, {.channel = settings.channel});
        // Whole seconds, the fraction dropped: 5'900'000'000 ns becomes 5.
        const std::int64_t now = clock.wallNs() / 1'000'000'000;
        // Filled under the lock but handed to onAvailable after it is released, so that callback
        // may call status() or installNow() without deadlocking on mu.
        std::optional<Release> tell;
        {
            std::lock_guard lk(mu);
            ++checks;
            status.checkedAt = now;
            if (!r) {
                status.state = UpdateState::Failed;
                status.error = r.error().text();
            } else if (!*r) {
                found.reset();
                // Starting from a blank status drops the release, notes, file and error of an
                // earlier find in one go; only what describes this build is carried over.
                UpdateStatus fresh;
                fresh.state = UpdateState::UpToDate;
                fresh.running = status.running;
                fresh.checkedAt = now;
                fresh.installsItself = status.installsItself;
                status = std::move(fresh);
            } else {
                // The digest counts too: a release published again under the same version with
                // other contents is a different one, and the file already downloaded for the old
                // one is forgotten.
                const bool same = found && found->statement.version == (*r)->statement.version &&
                                  found->statement.sha256 == (*r)->statement.sha256;
                if (!same) {
                    found = **r;
                    status.file.clear();
                }
                // Finding the same release again after its download goes back to Ready, not
                // Available, so the file is not fetched twice.
                status.state = status.file.empty() ? UpdateState::Available : UpdateState::Ready;
                status.available = found->statement.version;
                status.notes = found->statement.notes;
                status.error.clear();
                // Compared by version alone, and kept when a check finds nothing newer, so finding
                // 1.3 at several checks in a row tells the player once.
                if (announced != found->statement.version) {
                    announced = found->statement.version;
                    tell = found;
                }
            }
        }
        cv.notify_all();
        if (!r)
            logStep("Warnung: Suche fehlgeschlagen: " + r.error().text());
        else if (!*r)
            logStep("Velkar " + src.currentVersion + " ist aktuell.");
        else
            logStep("Velkar " + (*r)->statement.version + " ist verfügbar (" + (*r)->feedURL + ").");
        if (tell && deps.onAvailable) deps.onAvailable(*tell);
    }

    // Fetches, waits for no sync and no game, starts the installer. Returns
    // when to look again (nullopt: done, or failed).
    std::optional<util::Clock::TimePoint> install() {
        // Copies taken under the lock, so the download and the installer's start run without it.
        // Only the task's thread changes found and status.file, so the copies stay current
        // throughout this call.
        std::optional<Release> release;
        std::string file;
        {
            std::lock_guard lk(mu);
            release = found;
            file = status.file;
        }
        if (!release) return std::nullopt;
        if (file.empty()) {
            setState(UpdateState::Downloading);
            logStep("Lade " + release->statement.file + " (" + std::to_string(release->statement.size) +
                    " Bytes) …");
            auto ctx = alive.withTimeout(kDownloadDeadline);
            auto path = downloadRelease(ctx, *deps.engine, *release, deps.downloadFolder);
            if (!path) {
                logStep("Warnung: Download fehlgeschlagen: " + path.error().text());
                // found stays set, so a later install can try the same release again without a new
                // check.
                setState(UpdateState::Failed, path.error().text());
                return std::nullopt;
            }
            logStep(release->statement.file + " geladen und geprüft (SHA-256 " + release->statement.sha256 + ").");
            std::lock_guard lk(mu);
            status.file = file = *path;
            status.state = UpdateState::Ready;
        }
        if (!deps.startInstaller) {
            // The package manager installs: telling is all.
            logStep("Velkar " + release->statement.version + " liegt bereit: " + file);
            return std::nullopt;
        }
        if (deps.syncRunning && deps.syncRunning()) {
            logStep("Installation wartet: eine Synchronisation läuft.");
            setState(UpdateState::WaitingForSync);
            return clock.now() + kUpdateRecheck;
        }
        if (deps.gameRunning && deps.gameRunning()) {
            logStep("Installation wartet: das Spiel läuft.");
            setState(UpdateState::WaitingForGame);
            return clock.now() + kUpdateRecheck;
        }
        // Checked again right before it runs: nothing may have changed it.
        if (auto st = verifyReleaseFile(file, release->statement); !st) {
            logStep("Warnung: " + st.error().text());
            std::lock_guard lk(mu);
            // Forgetting the path makes the next install download the release again instead of
            // failing on the same file.
            status.file.clear();
            status.state = UpdateState::Failed;
            status.error = st.error().text();
            return std::nullopt;
        }
        // Set before the installer starts, because the callback below may report its end before
        // startInstaller returns; setting it afterwards would overwrite that result.
        setState(UpdateState::Installing);
        logStep("Starte den Installer von Velkar " + release->statement.version + " …");
        // Weak, so a callback held by the installer's side neither keeps this state alive nor
        // touches it once it is gone.
        std::weak_ptr<Shared> self = weak;
        auto started = deps.startInstaller(file, [self](const util::Status& st) {
            auto s = self.lock();
            if (!s) return;
            if (st) {
                logStep("Der Installer endete, ohne Velkar zu beenden.");
                // status.file is still set, so another install skips the download but verifies the
                // file again.
                s->setState(UpdateState::Ready);
            } else {
                logStep("Warnung: Installation fehlgeschlagen: " + st.error().text());
                s->setState(UpdateState::Failed, st.error().text());
            }
        });
        if (!started) {
            logStep("Warnung: Installer konnte nicht gestartet werden: " + started.error().text());
            setState(UpdateState::Failed, started.error().text());
        }
        return std::nullopt;
    }

    // The thread's loop; next is when the first pass is due. mu is held while waiting and between
    // passes, and released for the work of a pass.
    void task(util::Clock::TimePoint next) {
        std::optional<util::Clock::TimePoint> lastCheck;
        std::unique_lock lk(mu);
        while (!stopped) {
            // The flags are tested under mu before sleeping, so a request made during the previous
            // pass is not lost even though its notify found nobody waiting.
            clock.waitUntil(cv, lk, next, [&] { return stopped || checkAsked || installAsked; });
            if (stopped) break;
            // Taken and cleared before the lock is released, so a checkNow() arriving during this
            // pass sets it anew and gets a check of its own.
            const bool asked = std::exchange(checkAsked, false);
            const bool installWanted = installAsked;
            lk.unlock();
            // Read on each pass and outside the lock, so a changed setting takes effect at the
            // next wake-up.
            const UpdateSettings settings = deps.readSettings ? deps.readSettings() : UpdateSettings{};
            const auto now = clock.now();
            next = now + kCheckInterval;
            if (settings.mode == UpdateMode::Off && !asked && !installWanted) {
                setState(UpdateState::Off);
            } else if (!asked && !installWanted && deps.syncRunning && deps.syncRunning()) {
                // Nothing goes out while a sync runs; look again soon.
                next = now + kUpdateRecheck;
            } else {
                const bool due = asked || !lastCheck || now - *lastCheck >= kCheckInterval;
                if (due) {
                    check(settings);
                    lastCheck = clock.now();
                }
                bool haveRelease;
                {
                    std::lock_guard g(mu);
                    haveRelease = found.has_value();
                }
                const bool automatic = settings.mode == UpdateMode::Install && deps.startInstaller;
                if (haveRelease && (installWanted || automatic)) {
                    if (auto again = install()) {
                        next = *again;
                    } else {
                        std::lock_guard g(mu);
                        installAsked = false;
                    }
                } else if (installWanted) {
                    // The check just made may have cleared the release that installNow() had seen;
                    // nothing is left to install, so the request is dropped.
                    std::lock_guard g(mu);
                    installAsked = false;
                }
            }
            lk.lock();
            ++passes;
        }
    }

    std::weak_ptr<Shared> weak;
};

Updater::Updater(UpdaterDeps deps, const util::Clock& clock)
    : shared_(std::make_shared<Shared>(std::move(deps), clock)) {
    // Can only be set once make_shared has returned, since the Shared constructor has no owning
    // pointer to itself yet.
    shared_->weak = shared_;
}

Updater::~Updater() { stop(); }

// A second call while the thread exists does nothing. The thread captures the shared state, not
// this. After stop() a new task would end at once, as stopped is not reset.
void Updater::start() {
    if (thread_.joinable()) return;
    // Timed from the call, not from when the task first runs.
    thread_ = std::jthread([s = shared_, first = shared_->clock.now() + kFirstCheckDelay] { s->task(first); });
}

// The flag comes first, so the task finds it set however it wakes; then cancelling cuts short a
// check or download, and the notify ends a wait. It joins the thread, so it must not be called
// from a callback running on the task. Calling it twice is harmless.
void Updater::stop() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->stopped = true;
    }
    shared_->alive.cancel();
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Calls made before the task wakes merge into one check. A call before start() is kept and makes
// the first check come without the usual delay.
void Updater::checkNow() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->checkAsked = true;
    }
    shared_->cv.notify_all();
}

// Success means only that the request was accepted; the download and install happen on the task,
// and their outcome shows in status().
util::Status Updater::installNow() {
    {
        std::lock_guard lk(shared_->mu);
        if (!shared_->deps.startInstaller)
            return util::fail("Velkar installiert sich hier nicht selbst: die Paketverwaltung installiert das Update");
        if (!shared_->found) return util::fail("kein Update gefunden");
        if (shared_->status.state == UpdateState::Installing) return util::fail("die Installation läuft bereits");
        shared_->installAsked = true;
    }
    shared_->cv.notify_all();
    return {};
}

// Returns a copy taken under the lock, so state, version and error belong together.
UpdateStatus Updater::status() const {
    std::lock_guard lk(shared_->mu);
    return shared_->status;
}

// Failed checks count as well, and the count rises in the same locked step that stores the result,
// so whoever sees it rise can read that result.
int Updater::checksDone() const {
    std::lock_guard lk(shared_->mu);
    return shared_->checks;
}

int Updater::passesDone() const {
    std::lock_guard lk(shared_->mu);
    return shared_->passes;
}

}  // namespace velkar::update
