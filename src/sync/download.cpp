#include "sync/download.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "protocol/layout.hpp"
#include "protocol/paths.hpp"
#include "platform/files.hpp"
#include "sync/detail/partial_downloads.hpp"
#include "sync/client.hpp"
#include "sync/detail/file_fetch.hpp"
#include "sync/digest_cache.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {
using protocol::FileInfo;

namespace {

// The time any file gets for connecting and the first bytes, and the line
// speed below which a large file gets no more time for its size.
constexpr auto kPerFileBase = std::chrono::minutes(5);
constexpr double kSlowestLineBytesPerSecond = 16 * 1024;
// Far beyond any transfer, and well inside what a clock's nanoseconds hold.
constexpr double kMaxCeilingSeconds = 1e9;

util::Status runStages(const util::Context& ctx, FileFetch& fetch, StagedFile* staged) {
    if (auto st = fetch.takeLocks(ctx); !st) return st;
    if (fetch.lookAgain()) return {};
    if (staged) {
        auto taken = fetch.takeStaged(*staged);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return {};
    }
    if (auto st = fetch.resumeOrKeepAsDeltaSource(ctx); !st) return st;
    auto assembled = fetch.byBlocks(ctx);
    if (!assembled) return std::unexpected(assembled.error());
    if (!*assembled)
        if (auto st = fetch.whole(ctx); !st) return st;
    if (auto st = fetch.verify(); !st) return st;
    return staged ? fetch.stage(*staged) : fetch.install();
}

bool isDigest(std::string_view s) {
    return s.size() == 64 &&
           std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refuses a batch whose staged files do not fit beside their targets, before
// any byte is fetched.
util::Status checkRoom(const Engine& engine, std::string_view root, std::string_view series,
                       const std::vector<FileInfo>& entries) {
    std::int64_t need = 0;
    for (const auto& e : entries) need = util::addSaturating(need, std::max<std::int64_t>(e.Size, 0));
    auto free = engine.freeSpace(std::string(root));
    if (!free || need <= *free) return {};
    return util::fail(fmt::format("nicht genug Speicherplatz für die Serie {}: {} nötig, {} frei auf dem Laufwerk "
                                  "der Installation",
                                  series, util::formatBytes(need), util::formatBytes(*free)));
}

// The folders below root that the batch's files will need and that are not
// there yet ('/'-relative): Velkar made them, so it may remove them once
// they are empty.
std::vector<std::string> foldersToCreate(std::string_view root, const std::vector<FileInfo>& entries) {
    std::set<std::string> seen, missing;
    for (const auto& e : entries) {
        std::string rel = protocol::normalizeEntryPath(e.RelativePath);
        if (!protocol::staysInsideRoot(rel)) continue;
        for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            std::string folder = rel.substr(0, slash);
            if (!seen.insert(folder).second) continue;
            if (!platform::entryKind(std::string(root) + "/" + folder)) missing.insert(folder);
        }
    }
    return {missing.begin(), missing.end()};
}

// Staged files that will not be installed.
void discardStaged(std::string_view root, const std::vector<StagedFile>& staged) {
    for (const auto& s : staged)
        if (auto target = s.entry.Abs(root)) platform::removeFile(*target + ".part");
}

}  // namespace

namespace {

// An entry may be fetched when neither it nor the temporary files its
// download keeps beside it ("<target>.part" and the two after it) are named
// like another entry's file.
util::Status mayWrite(const FileInfo& e, const std::set<std::string>& listed) {
    const std::string rel = protocol::normalizeEntryPath(e.RelativePath);
    if (protocol::isReservedTemporaryName(rel))
        return util::fail("Name ist Velkars temporären Dateien vorbehalten (" +
                          std::string(protocol::kReservedSuffixesText) + "): " + e.RelativePath);
    const std::string part = util::toLowerAscii(rel) + ".part";
    for (const std::string& p : {part, part + ".meta", part + ".old"})
        if (listed.contains(p))
            return util::fail("die temporäre Datei von " + e.RelativePath + " wäre die Datei " + p +
                              " einer Serie; nicht geladen");
    return {};
}

}  // namespace

std::chrono::seconds fileTimeCeiling(std::int64_t size, double limitBytesPerSecond, int sharing) {
    const double bytes = size > 0 ? static_cast<double>(size) : 0;
    double secs = std::chrono::duration<double>(kPerFileBase).count() + bytes / kSlowestLineBytesPerSecond;
    if (limitBytesPerSecond > 0) secs += bytes * std::max(sharing, 1) / limitBytesPerSecond;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxCeilingSeconds)));
}

int effectiveParallelism(std::int64_t requested, std::size_t entries) {
    std::int64_t n = requested < 1 ? kDefaultParallelism : requested;
    n = std::min<std::int64_t>(n, kMaxParallelTransfers);
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::max<std::size_t>(entries, 1)));
    return static_cast<int>(n);
}

util::Status fetchFile(const util::Context& ctx, const Engine& engine, const FileInfo& entry, std::string_view root,
                       const FetchOptions& options, FetchStats* stats) {
    FileFetch fetch(engine, entry, root, options);
    auto st = runStages(ctx, fetch, options.staged);
    // What was done tells also when a stage failed (the bytes fetched).
    if (stats) *stats = fetch.stats();
    return st;
}

util::Status download(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<FileInfo>& entries, std::int64_t parallel, const DownloadOptions& options) {
    const bool whole = engine.ledgers().enabled();
    if (entries.empty() && (!whole || options.removals.empty())) return {};
    const std::string& base = engine.baseURL();
    const int workers = effectiveParallelism(parallel, entries.size());
    const int totalFiles = static_cast<int>(std::min<std::size_t>(entries.size(), INT32_MAX));
    std::int64_t totalBytes = 0;
    for (const auto& e : entries) totalBytes = util::addSaturating(totalBytes, e.Size);

    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> bytesDone{0};
    std::atomic<std::int32_t> filesDone{0};
    std::atomic<bool> stoppedEarly{false};
    // The files of every series noted for this root and of this batch: a
    // download's temporary files must never be one of them.
    std::set<std::string> listed = listedTargetsOfRoot(engine.seriesNotesFolder(), root);
    for (const auto& e : entries) listed.insert(util::toLowerAscii(protocol::normalizeEntryPath(e.RelativePath)));
    const bool signedSeries = serverIsPinned(engine);
    // With a key pinned, only what the signature check of this series
    // accepted is installed: not a list a caller made up.
    if (signedSeries)
        if (auto st = engine.verifiedManifests().admit(series, entries); !st) return st;
    std::vector<std::string> createdFolders;
    if (whole) {
        if (auto st = checkRoom(engine, root, series, entries); !st) return st;
        createdFolders = foldersToCreate(root, entries);
    }
    std::mutex stagedMu;
    std::vector<StagedFile> staged;
    if (whole) staged.reserve(entries.size());
    std::vector<FileInfo> inPlace;
    std::atomic<int> failed{0};
    // One question per batch: servers gain or lose the digest addresses
    // only with a new publisher.
    const bool byDigest =
        std::ranges::any_of(entries, [](const FileInfo& e) { return isDigest(protocol::entryDigest(e)); }) &&
        offersContentByDigest(ctx, engine);
    const util::Clock& clock = engine.clock();
    const auto start = clock.now();
    // Under a limit a large file can take longer than the usual deadline
    // even at the full rate: it gets the time its share of the rate needs on top.
    const double limitRate = options.limit ? options.limit->rate() : 0;
    auto fileDeadline = [&](const FileInfo& e) -> std::chrono::steady_clock::duration {
        return fileTimeCeiling(e.Size, limitRate, workers);
    };

    // Entries are taken strictly in order; a worker that finds the batch's
    // context ended leaves the rest unstarted.
    auto work = [&] {
        while (true) {
            std::size_t i = next.fetch_add(1);
            if (i >= static_cast<std::size_t>(totalFiles)) return;
            if (ctx.done()) {
                stoppedEarly = true;
                return;
            }
            if (options.startNext && !options.startNext()) {
                next = static_cast<std::size_t>(totalFiles);  // nobody starts another
                return;
            }
            const FileInfo& e = entries[i];
            FetchStats stats;
            util::Status st;
            StagedFile part;
            {
                util::Context fileCtx = ctx.withTimeout(fileDeadline(e));
                st = mayWrite(e, listed);
                if (st) {
                    const std::string want = protocol::entryDigest(e);
                    auto byPath = [&] {
                        return fetchFile(fileCtx, engine, e, root,
                                         {.url = protocol::layout::fileURL(base, series, e.RelativePath),
                                          .indexURL = protocol::layout::blockIndexURL(base, series, want),
                                          .limit = options.limit,
                                          .signedSeries = signedSeries,
                                          .onTransfer = options.onTransfer,
                                          .staged = whole ? &part : nullptr},
                                         &stats);
                    };
                    const std::string contentURL = byDigest ? protocol::layout::contentURL(base, want) : std::string();
                    // What an address by digest holds is installed only with that
                    // digest, as in a signed series.
                    st = contentURL.empty() ? byPath()
                                            : fetchFile(fileCtx, engine, e, root,
                                                        {.url = contentURL,
                                                         .indexURL = protocol::layout::contentIndexURL(base, want),
                                                         .limit = options.limit,
                                                         .signedSeries = true,
                                                         .onTransfer = options.onTransfer,
                                                         .staged = whole ? &part : nullptr},
                                                        &stats);
                    // Gone from its digest's address (kept only for a while after
                    // the last publish that named it), or not right there: the
                    // path may still hold it.
                    if (!st && !st.error().isContextEnd() && !contentURL.empty()) {
                        const std::int64_t fetched = stats.fetched;
                        stats = FetchStats{};
                        st = byPath();
                        stats.fetched += fetched;
                    }
                }
            }
            const bool ok = st.has_value();
            if (!ok) ++failed;
            if (ok && whole) {
                std::lock_guard lk(stagedMu);
                if (stats.alreadyInstalled)
                    inPlace.push_back(e);
                else
                    staged.push_back(std::move(part));
            }
            if (ok) util::addSaturating(bytesDone, e.Size);
            int done = filesDone.fetch_add(1) + 1;
            double elapsed = std::chrono::duration<double>(clock.now() - start).count();
            std::int64_t bd = bytesDone.load();
            double speed = elapsed > 0 ? static_cast<double>(bd) / 1048576.0 / elapsed : 0;
            std::int64_t eta = 0;
            if (speed > 0) {
                double left =
                    std::trunc((static_cast<double>(totalBytes) - static_cast<double>(bd)) / 1048576.0 / speed);
                // Whole seconds that still fit in nanoseconds as int64.
                eta = static_cast<std::int64_t>(std::clamp(left, -9.2e9, 9.2e9));
            }
            if (options.onFile)
                options.onFile(FileReport{.entry = e,
                                          .outcome = !ok                      ? FileOutcome::Failed
                                                     : stats.alreadyInstalled ? FileOutcome::AlreadyInstalled
                                                                              : FileOutcome::Installed,
                                          .error = ok ? nullptr : &st.error(),
                                          .digestDiffers = ok && stats.digestDiffers,
                                          .fetchedBytes = stats.fetched,
                                          .done = done,
                                          .total = totalFiles,
                                          .speedMiBps = speed,
                                          .eta = std::chrono::seconds(eta)});
        }
    };

    {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<std::size_t>(workers - 1));
        for (int w = 1; w < workers; ++w) pool.emplace_back(work);
        work();
    }
    listed.clear();  // only the workers asked it
    // Once the files are in place (their digests with them), whatever became of the batch.
    struct CacheSave {
        const Engine& engine;
        ~CacheSave() {
            if (auto* cache = engine.digestCache()) {
                if (auto st = cache->save(); !st)
                    util::logf("Warnung: Prüfsummen-Cache konnte nicht gespeichert werden: {}", st.error().text());
            }
        }
    } cacheSave{engine};
    // A batch stopped by its context (cancelled, out of time) keeps what it
    // staged: whole and verified under the part names, which the next
    // download of these entries takes as they are (FileFetch::takeStaged)
    // instead of fetching them again.
    const bool stopped = ctx.done();
    if (!whole || stoppedEarly) {
        if (!stopped) discardStaged(root, staged);
        if (!stoppedEarly) return {};
        if (auto e = ctx.err()) return std::unexpected(*e);
        return util::fail("context canceled");
    }
    const bool heldBack = options.startNext && !options.startNext();
    if ((failed > 0 && !options.installPartial) || heldBack) {
        if (!stopped) discardStaged(root, staged);
        if (heldBack && failed == 0) return {};
        return util::fail(fmt::format("Serie {} nicht umgestellt: {} von {} Dateien fehlgeschlagen; die Installation "
                                      "bleibt beim alten Stand",
                                      series, failed.load(), entries.size()));
    }
    auto switched =
        switchSeries(ctx, engine, root, series, std::move(staged), inPlace, options.removals, createdFolders);
    if (!switched) return std::unexpected(switched.error());
    if (options.onSwitch) options.onSwitch(*switched);
    return {};
}

}  // namespace velkar::sync
