/*
 * Compares a series' manifest with the files below a root and turns the result into JSON. The
 * manifest is fetched and checked first, with one more try past the caches; only then is the
 * installation compared, the ledger's plan made and, if asked for, the block estimates added. Each
 * later step works on the same result object, so their order matters. Failures come back as
 * errors, except that a digest cache that can't be saved is only logged.
 */
#include "sync/analyse.hpp"

#include <string>

#include "platform/files.hpp"
#include "protocol/block_index.hpp"
#include "sync/client.hpp"
#include "sync/detail/delta.hpp"
#include "sync/detail/compare.hpp"
#include "sync/detail/freshness.hpp"
#include "sync/detail/partial_downloads.hpp"
#include "sync/installation.hpp"
#include "protocol/layout.hpp"
#include "protocol/manifest.hpp"
#include "protocol/paths.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

// For each changed file whose old copy is there: what fetching it by blocks
// would take. Fails only when the context ends.
util::Status estimateBlocks(const util::Context& ctx, const Engine& engine, std::string_view root,
                            std::string_view series, SyncAnalysisResult& r) {
    for (const auto& e : r.FilesToUpdate) {
        // Counts the estimates listed, not the files looked at, so files passed over below don't
        // use up the limit.
        if (r.ByBlocks.size() >= kMaxBlockEstimates) break;
        if (e.Size < protocol::kMinIndexedFileSize) continue;
        // The digest is part of the block index's address, so an entry without one can't be looked
        // up.
        const std::string want = protocol::entryDigest(e);
        if (want.empty()) continue;
        const auto path = e.Abs(root);
        if (!path) continue;
        // Without a readable old copy there are no blocks to reuse. The file is just not listed;
        // that is no error.
        auto file = platform::File::open(*path, platform::File::Mode::ReadRegular);
        if (!file) continue;
        auto fetch = estimateByBlocks(ctx, engine.downloadClient(),
                                      protocol::layout::blockIndexURL(engine.baseURL(), series, want), e, want, *file,
                                      engine.oneRangePerRequest(), engine.indexMemory());
        // Three outcomes: an error ends the whole analysis, an empty value means no estimate for
        // this file, and a number is listed.
        if (!fetch) return util::fail(fetch.error());
        if (*fetch) r.ByBlocks.push_back(BlockEstimate{e.RelativePath, e.Size, **fetch});
    }
    return {};
}

}  // namespace

util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report, ScanStats* stats,
                                         BlockEstimates estimates) {
    // Kept without a query, so the log names the same address for both tries.
    const std::string url = protocol::layout::manifestURL(engine.baseURL(), series);
    // The manifest and what vouches for it (statement or generation note),
    // checked before anything is compared: a manifest refused here leads to
    // nothing.
    auto fetchChecked = [&](std::string_view query) -> util::Result<std::vector<protocol::FileInfo>> {
        // The query goes to the manifest and to the checks that follow, so a second try asks past
        // the caches for what vouches for the manifest as well.
        auto body = fetchManifestBody(ctx, engine, url + std::string(query));
        if (!body) return std::unexpected(body.error());
        auto entries = protocol::readManifest(*body, url);
        if (!entries) return std::unexpected(entries.error());
        auto isSigned = checkManifest(ctx, engine, series, *body, *entries, query);
        if (!isSigned) return std::unexpected(isSigned.error());
        // A signed manifest is judged by its validity, an unsigned one by its generation. The last
        // argument tells the generation check whether this is the second try.
        auto fresh = *isSigned ? checkValidity(ctx, engine, series, *body, query)
                               : checkGeneration(ctx, engine, series, *body, query, !query.empty());
        if (!fresh) return std::unexpected(fresh.error());
        return entries;
    };
    auto entriesR = fetchChecked({});
    // A cache in front may hold an older publish, or the manifest and its
    // statement from two publishes: asked once more past every cache.
    if (!entriesR && (entriesR.error().kind() == util::ErrorKind::Stale ||
                      entriesR.error().kind() == util::ErrorKind::Untrusted)) {
        // Logged before the second try overwrites the first error. Other kinds of error, such as a
        // failed connection, are returned without asking again.
        util::logf("analyse: {} erneut am Cache vorbei angefragt: {}", url, entriesR.error().text());
        entriesR = fetchChecked(cacheBustingQuery());
    }
    if (!entriesR) return std::unexpected(entriesR.error());
    // Files of this series and of the others noted for the root: none of
    // them is ever taken for a leftover part.
    std::set<std::string> listed = listedTargetsOfRoot(engine.seriesNotesFolder(), root);
    // Adds the fetched manifest's own paths to the noted ones, so entries that no note names yet
    // are covered too. Paths are normalised and lower-cased, so spellings that differ only in
    // ASCII case count as one file. The set must be complete before the comparison, which receives
    // it.
    for (const auto& e : *entriesR) listed.insert(util::toLowerAscii(protocol::normalizeEntryPath(e.RelativePath)));
    auto res = compareWithInstallation(ctx, *entriesR, std::string(root), engine.programName(), report,
                                       ScanOptions{.cache = engine.digestCache()}, stats, &listed);
    // Comes before the estimates, so that they are made from FilesToUpdate as it stands after
    // planning.
    if (res) planInstallation(ctx, engine, root, series, *entriesR, *res);
    // An error here returns at once: no partial downloads are dropped and the cache is not saved.
    if (res && estimates == BlockEstimates::Make)
        if (auto st = estimateBlocks(ctx, engine, root, series, *res); !st) return std::unexpected(st.error());
    if (res) {
        // All manifest entries are passed on, not only those to fetch. This happens only after a
        // successful comparison, so a failed one costs no kept parts.
        std::vector<std::string> targets;
        targets.reserve(entriesR->size());
        for (const auto& e : *entriesR) targets.push_back(protocol::normalizeEntryPath(e.RelativePath));
        dropPartialDownloadsOfLeftEntries(engine.seriesNotesFolder(), root, engine.seriesKey(series),
                                          std::move(targets));
    }
    // Also reached when the comparison failed, so digests gathered until then can still be saved.
    // A failed save leaves the result unchanged.
    if (auto* cache = engine.digestCache()) {
        if (auto st = cache->save(); !st)
            util::logf("Warnung: Prüfsummen-Cache konnte nicht gespeichert werden: {}", st.error().text());
    }
    return res;
}

util::json::value toJson(const SyncAnalysisResult& r) {
    util::json::object o;
    // One slot for each member emplaced below; a new member should raise the number.
    o.reserve(13);
    util::json::array up, skipped;
    up.reserve(r.FilesToUpdate.size());
    for (const auto& f : r.FilesToUpdate) up.push_back(toJson(f));
    skipped.reserve(r.FilesSkipped.size());
    for (const auto& f : r.FilesSkipped) skipped.push_back(toJson(f));
    o.emplace("files_to_update", std::move(up));
    o.emplace("files_skipped", std::move(skipped));
    o.emplace("total_bytes_needed", r.TotalBytesNeed);
    o.emplace("missing_files", r.MissingFiles);
    o.emplace("hash_mismatches", r.HashMismatches);
    util::json::array removals;
    for (const auto& p : r.Removals) {
        util::json::object e;
        e.emplace("relative_path", p.relativePath);
        e.emplace("action", p.action);
        e.emplace("restores_original", p.restoresOriginal);
        removals.push_back(std::move(e));
    }
    o.emplace("removals", std::move(removals));
    o.emplace("removals_held", r.RemovalsHeld);
    util::json::array conflicts;
    // The conflict's manifest entry is not written out, so a reader of the JSON gets the path and
    // the other side, but not this series' size or digest.
    for (const auto& c : r.Conflicts) {
        util::json::object e;
        e.emplace("relative_path", c.relativePath);
        e.emplace("other_series", c.otherSeries);
        e.emplace("kept", c.keptOther ? "other" : "this");
        e.emplace("other_server", c.otherServer);
        conflicts.push_back(std::move(e));
    }
    o.emplace("conflicts", std::move(conflicts));
    o.emplace("local_edits", util::stringList(r.LocalEdits, util::EmptyList::Array));
    o.emplace("originals_kept", util::stringList(r.OriginalsKept, util::EmptyList::Array));
    o.emplace("space_needed", r.SpaceNeeded);
    // Passed on unchanged, so readers must take -1 as unknown and not as a full disk.
    o.emplace("space_free", r.SpaceFree);
    util::json::array byBlocks;
    for (const auto& b : r.ByBlocks) {
        util::json::object e;
        e.emplace("relative_path", b.relativePath);
        e.emplace("size", b.size);
        e.emplace("fetch", b.fetch);
        byBlocks.push_back(std::move(e));
    }
    // An empty array can mean that no estimates were asked for or that no file had one; the JSON
    // doesn't tell these apart.
    o.emplace("by_blocks", std::move(byBlocks));
    return o;
}

}  // namespace velkar::sync
