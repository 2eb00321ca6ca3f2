#include "sync/auto_sync_scheduler.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "sync/community.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::sync {
namespace {

// Sets the flag back on every way out of a cycle.
struct FlagRelease {
    std::atomic<int>& flag;
    ~FlagRelease() { flag.store(0); }
};

template <typename F, typename... A>
void call(const F& f, A&&... a) {
    if (f) f(std::forward<A>(a)...);
}

// What holds a cycle back right now, if anything.
std::optional<CycleResult> holdBack(const AutoSyncDeps& deps, const AutoSyncSettings& s, const util::Clock& clock) {
    if (s.quietHours && s.quietHours->contains(util::localMinuteOfDay(clock.wallNs()))) return CycleResult::QuietHours;
    if (s.waitForGame && deps.gameRunning && deps.gameRunning()) return CycleResult::WaitingForGame;
    return std::nullopt;
}

// A series cut short by the way out has not failed: it is said so, and
// nothing else of it is reported.
bool stoppedByShutdown(const util::Context& alive, const util::Error& e, const std::string& name) {
    if (!e.isContextEnd() || !alive.done()) return false;
    util::logf("autosync: stopped for {}: Programmende", name);
    return true;
}

// name is the series' name on engine's server; label what the log, the
// events and the summary call it. False when the player stopped the
// series' download: the cycle starts no further series.
bool processSeries(const AutoSyncDeps& deps, const Engine& engine, const util::Context& alive,
                   const util::Context& ctx, const std::string& root, const std::string& series,
                   const std::string& name, bool removeDropped, AutoSyncSummary& summary,
                   const DownloadOptions& base) {
    const auto& ev = deps.events;
    SeriesOutcome outcome{.series = series, .server = &engine == deps.engine.get() ? std::string() : engine.baseURL()};
    auto analysis = analyse(ctx, engine, root, series, ev.analysisProgress);
    if (!analysis && stoppedByShutdown(alive, analysis.error(), name)) return true;
    if (!analysis) {
        outcome.result = SeriesOutcome::Failed;
        outcome.error = analysis.error();
        call(ev.seriesEnded, outcome);
        call(ev.analysisFailed, name);
        util::logf("autosync: analyse failed for {}: {}", name, analysis.error().text());
        const auto kind = analysis.error().kind();
        (kind == util::ErrorKind::Untrusted ? summary.refusedSeries
         : kind == util::ErrorKind::Stale   ? summary.staleSeries
                                            : summary.failedSeries)
            .push_back(name);
        return true;
    }
    DownloadOptions options = base;
    // Removals only as the setting allows and never a plan held for asking.
    if (removeDropped && analysis->RemovalsHeld.empty()) options.removals = analysis->Removals;
    // A series switched whole installs all its files or none.
    bool switched = !engine.ledgers().enabled();
    options.onSwitch = [&](const SwitchReport& r) {
        switched = true;
        summary.filesRemoved += static_cast<int>(r.removed.size());
        summary.filesKeptAside += static_cast<int>(r.keptAside.size());
        summary.filesRestored += static_cast<int>(r.restored.size());
        outcome.filesRemoved = static_cast<int>(r.removed.size());
        outcome.filesKeptAside = static_cast<int>(r.keptAside.size());
        outcome.filesRestored = static_cast<int>(r.restored.size());
    };
    if (analysis->FilesToUpdate.empty() && options.removals.empty()) {
        call(ev.seriesEnded, outcome);
        call(ev.upToDate, name, analysis->MissingFiles + analysis->HashMismatches);
        return true;
    }
    // One synchronisation of a series at a time, whoever starts it: while
    // another runs, this series waits for the next cycle.
    std::optional<RunClaim> claim;
    if (deps.claimRun) {
        std::int64_t bytes = 0;
        for (const auto& e : analysis->FilesToUpdate) bytes = util::addSaturating(bytes, e.Size);
        std::string busy;
        claim = deps.claimRun(series, outcome.server, static_cast<int>(analysis->FilesToUpdate.size()), bytes, ctx,
                              busy);
        if (!claim) {
            util::logf("autosync: skipped {}: ein Abgleich läuft bereits: {}", name, busy);
            return true;
        }
    }
    const util::Context& runCtx = claim ? claim->ctx : ctx;
    // Each file's report comes on its worker; files the downloader never
    // started (the batch cut short) count as failed.
    std::mutex mu;
    int installed = 0;
    std::int64_t bytesUpdated = 0, bytesFetched = 0;
    options.onFile = [&](const FileReport& r) {
        {
            std::lock_guard lk(mu);
            if (r.installed()) {
                ++installed;
                bytesUpdated = util::addSaturating(bytesUpdated, r.entry.Size);
                bytesFetched = util::addSaturating(bytesFetched, r.fetchedBytes);
            }
        }
        call(ev.fileDone, r);
    };
    options.onTransfer = ev.transfer;
    auto st = download(runCtx, engine, root, series, analysis->FilesToUpdate, kAutoSyncParallel, options);
    const bool stopped = !st && stoppedByShutdown(alive, st.error(), name);
    // Stopped by the player (the page's Cancel): kept parts continue next time.
    const bool cancelled = !stopped && claim && runCtx.done() && !ctx.done();
    if (cancelled) util::logf("autosync: stopped for {}: abgebrochen", name);
    if (!st && !stopped && !cancelled) {
        util::logf("autosync: download failed for {}: {}", name, st.error().text());
        summary.failedSeries.push_back(name);
        outcome.error = st.error();
    }
    if (!switched) installed = 0, bytesUpdated = bytesFetched = 0;
    summary.filesUpdated += installed;
    summary.bytesUpdated = util::addSaturating(summary.bytesUpdated, bytesUpdated);
    summary.bytesFetched = util::addSaturating(summary.bytesFetched, bytesFetched);
    // Files left unstarted because the cycle was held back come next time; they did not fail.
    if (!stopped && !cancelled && (!base.startNext || base.startNext()))
        summary.filesFailed += static_cast<int>(analysis->FilesToUpdate.size()) - installed;
    if (installed > 0) summary.updatedSeries.push_back(name);
    if (stopped) return true;
    outcome.filesUpdated = installed;
    outcome.filesLeft = static_cast<int>(analysis->FilesToUpdate.size()) - installed;
    outcome.bytesUpdated = bytesUpdated;
    outcome.bytesFetched = bytesFetched;
    const bool changed = installed > 0 || outcome.filesRemoved > 0 || outcome.filesKeptAside > 0 ||
                         outcome.filesRestored > 0;
    outcome.result = outcome.error ? SeriesOutcome::Failed
                     : outcome.filesLeft > 0 ? SeriesOutcome::Stopped
                     : changed ? SeriesOutcome::Updated
                               : SeriesOutcome::UpToDate;
    claim.reset();  // the next run may start once this one is recorded
    call(ev.seriesEnded, outcome);
    return !cancelled;
}

}  // namespace

std::chrono::minutes getAutoSyncInterval(std::string_view raw) {
    constexpr std::chrono::minutes kDefault{15};
    std::string_view text = util::trimSpace(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes '-' only
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    const bool whole = !text.empty() && ec == std::errc() && end == text.data() + text.size();
    if (!whole || n < 1 || n > 1440) return kDefault;
    return std::chrono::minutes(n);
}

std::string_view autoSyncStateName(AutoSyncState s) {
    switch (s) {
        case AutoSyncState::Running: return "running";
        case AutoSyncState::WaitingForGame: return "waiting_for_game";
        case AutoSyncState::QuietHours: return "quiet_hours";
        case AutoSyncState::Idle: break;
    }
    return "idle";
}

CycleResult runAutoSyncCycle(const AutoSyncDeps& deps, std::atomic<int>& cycleRunning, const util::Context& alive,
                             const util::Clock& clock) {
    int idle = 0;
    if (!cycleRunning.compare_exchange_strong(idle, 1)) return CycleResult::Skipped;
    FlagRelease release{cycleRunning};

    const AutoSyncSettings settings = deps.readSettings ? deps.readSettings() : AutoSyncSettings{};
    if (!settings.enabled || util::trimSpace(settings.root).empty()) return CycleResult::Ran;
    if (auto held = holdBack(deps, settings, clock)) return *held;

    // Set for every cycle: the limit is read with the other settings.
    deps.engine->setDownloadLimit(settings.limitBytesPerSecond);
    // Asked by several download workers at once; once held back, the cycle stays so.
    std::atomic<int> heldBack{0};
    static_assert(static_cast<int>(CycleResult::Ran) == 0);
    DownloadOptions controls;
    controls.limit = settings.limitBytesPerSecond > 0 ? &deps.engine->downloadLimit() : nullptr;
    // The files under way finish (no half-written file is left); no further one starts.
    controls.startNext = [&] {
        if (heldBack.load() == 0)
            if (auto held = holdBack(deps, settings, clock)) heldBack.store(static_cast<int>(*held));
        return heldBack.load() == 0;
    };

    // The main server's series by their names; another server's by name and
    // community (its profile's name as last read, else the server's host),
    // since two communities may have a series of one name.
    struct Chosen {
        const Engine* engine;
        std::string series, label;
    };
    std::vector<Chosen> chosen;
    for (auto& name : util::cleanNames(settings.series)) chosen.push_back({deps.engine.get(), name, name});
    for (const auto& other : settings.otherServers) {
        const Engine* engine = nullptr;
        for (const auto& e : deps.otherEngines)
            if (e && e->baseURL() == other.server) engine = e.get();
        if (!engine) continue;
        const auto profile = engine->community().current();
        const std::string community =
            profile && !profile->name.empty() ? profile->name : util::hostOfURL(other.server);
        for (auto& name : util::cleanNames(other.series))
            chosen.push_back({engine, name, name + " (" + community + ")"});
    }
    AutoSyncSummary summary;
    bool processed = false;
    for (const auto& c : chosen) {
        if (!controls.startNext() || alive.done()) break;
        // Each series has its own deadline; a stop does not cut it short.
        auto ctx = alive.withTimeout(kAutoSyncSeriesDeadline);
        processed = true;
        if (!processSeries(deps, *c.engine, alive, ctx, settings.root, c.series, c.label, settings.removeDropped,
                           summary, controls))
            break;
    }
    // A cycle cut short still tells what it did; the rest follows when it may.
    if (heldBack.load() == 0 || processed) call(deps.events.cycleEnded, summary);
    return static_cast<CycleResult>(heldBack.load());
}

// What the task and every cycle use, kept alive by the task itself so that a
// cycle running past the owner's end touches nothing freed.
struct AutoSyncScheduler::Shared {
    AutoSyncDeps deps;
    std::chrono::milliseconds interval;
    const util::Clock* clock;
    std::atomic<int> cycleRunning{0};
    std::atomic<AutoSyncState> state{AutoSyncState::Idle};
    std::atomic<std::int64_t> nextRunNs{0};
    util::Context alive = util::Context::background().withCancel();
};

// One start: the kick token (capacity one) and the stop signal.
struct AutoSyncScheduler::Run {
    std::mutex mu;
    std::condition_variable cv;
    bool kickPending = false;
    bool stopped = false;
    bool ended = false;
};

AutoSyncScheduler::AutoSyncScheduler(AutoSyncDeps deps, std::chrono::milliseconds interval, const util::Clock& clock)
    : shared_(std::make_shared<Shared>()) {
    shared_->deps = std::move(deps);
    shared_->interval = interval;
    shared_->clock = &clock;
}

AutoSyncScheduler::~AutoSyncScheduler() {
    stopAutoSyncScheduler();
    shared_->alive.cancel();
    if (thread_.joinable()) thread_.detach();
}

void AutoSyncScheduler::startAutoSyncScheduler() {
    std::lock_guard lk(mu_);
    if (run_) return;
    run_ = std::make_shared<Run>();
    last_ = run_;
    // The task owns what it uses; only waitStopped joins it, so a shutdown
    // never waits for a cycle in progress.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::thread(&AutoSyncScheduler::task, shared_, run_);
}

void AutoSyncScheduler::stopAutoSyncScheduler() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        run = std::move(run_);
    }
    if (!run) return;
    {
        std::lock_guard lk(run->mu);
        run->stopped = true;
    }
    run->cv.notify_all();
}

void AutoSyncScheduler::kickAutoSync(std::string_view) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        run = run_;
    }
    if (!run) return;
    {
        std::lock_guard lk(run->mu);
        run->kickPending = true;  // a pending token absorbs further kicks
    }
    run->cv.notify_all();
}

bool AutoSyncScheduler::cycleRunning() const { return shared_->cycleRunning.load() != 0; }

AutoSyncState AutoSyncScheduler::state() const { return shared_->state.load(); }

std::int64_t AutoSyncScheduler::nextRunNs() const { return shared_->nextRunNs.load(); }

bool AutoSyncScheduler::waitStopped(std::chrono::milliseconds timeout) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        run = last_;
    }
    if (!run) return true;
    {
        std::unique_lock lk(run->mu);
        if (!run->cv.wait_for(lk, timeout, [&] { return run->ended; })) return false;
    }
    // The task has returned: its thread ends at once, and with it what the
    // thread keeps of its own (the libraries' per-thread state), which must
    // not outlive the caller's next step (the end of a test process).
    std::thread ending;
    {
        std::lock_guard lk(mu_);
        if (last_ == run) ending = std::move(thread_);
    }
    if (ending.joinable()) ending.join();
    return true;
}

void AutoSyncScheduler::task(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run) {
    const auto interval = shared->interval;
    const util::Clock& clock = *shared->clock;
    std::unique_lock lk(run->mu);
    run->kickPending = true;  // the first cycle starts at once
    // Ticks at a fixed rate from here; ticks missed during a long cycle
    // collapse into one.
    auto nextTick = clock.now() + interval;
    // A cycle that was held back (game, quiet hours) is asked for again every
    // few seconds until it may run; the reason is logged once per spell.
    bool heldBack = false;
    CycleResult lastHold = CycleResult::Ran;
    for (;;) {
        const auto wake = heldBack ? std::min(nextTick, clock.now() + kAutoSyncRecheck) : nextTick;
        shared->nextRunNs = clock.wallNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::max(wake - clock.now(), util::Clock::TimePoint::duration{}))
                                                 .count();
        clock.waitUntil(run->cv, lk, wake, [&] { return run->stopped || run->kickPending; });
        if (run->stopped) break;
        const auto now = clock.now();
        if (run->kickPending) {
            run->kickPending = false;
        } else if (now >= nextTick) {
            while (nextTick <= now) nextTick += interval;
        } else if (!heldBack || now < wake) {
            continue;  // woken early without cause
        }
        lk.unlock();
        shared->nextRunNs = 0;
        // A held-back cycle's looks again keep showing why it waits.
        if (!heldBack) shared->state = AutoSyncState::Running;
        const CycleResult r = runAutoSyncCycle(shared->deps, shared->cycleRunning, shared->alive, clock);
        heldBack = r == CycleResult::WaitingForGame || r == CycleResult::QuietHours;
        if (heldBack && r != lastHold) {
            if (r == CycleResult::WaitingForGame)
                util::logf("autosync: Assetto Corsa läuft, der Abgleich wartet bis zum Spielende");
            else
                util::logf("autosync: Ruhezeit, der Abgleich wartet bis zu ihrem Ende");
        }
        lastHold = heldBack ? r : CycleResult::Ran;
        shared->state = r == CycleResult::WaitingForGame ? AutoSyncState::WaitingForGame
                        : r == CycleResult::QuietHours   ? AutoSyncState::QuietHours
                                                         : AutoSyncState::Idle;
        lk.lock();
    }
    shared->state = AutoSyncState::Idle;
    shared->nextRunNs = 0;
    run->ended = true;
    lk.unlock();
    run->cv.notify_all();
}

}  // namespace velkar::sync
