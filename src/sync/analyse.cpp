#include "sync/analyse.hpp"

#include <string>

#include "sync/client.hpp"
#include "sync/compare.hpp"
#include "sync/installation.hpp"
#include "sync/kept_parts.hpp"
#include "sync/manifest.hpp"
#include "sync/paths.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"

namespace velkar::sync {

util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report, ScanStats* stats) {
    std::string url = manifestURL(engine.baseURL(), series);
    auto body = fetchManifestBody(ctx, engine, url);
    if (!body) return std::unexpected(body.error());
    auto entriesR = readManifest(*body, url);
    if (!entriesR) return std::unexpected(entriesR.error());
    // Before anything is compared: a manifest refused here leads to nothing.
    auto isSigned = checkManifest(ctx, engine, series, url, *body, *entriesR);
    if (!isSigned) return std::unexpected(isSigned.error());
    // The body is no longer needed; a large manifest should not stay twice.
    body->clear();
    body->shrink_to_fit();
    auto res = compareWithInstallation(ctx, *entriesR, std::string(root), engine.programName(), report,
                                       ScanOptions{.cache = engine.digestCache()}, stats);
    if (res) planInstallation(ctx, engine, root, series, *entriesR, *res);
    if (res) {
        std::vector<std::string> targets;
        targets.reserve(entriesR->size());
        for (const auto& e : *entriesR) targets.push_back(normalizeEntryPath(e.RelativePath));
        dropPartsOfLeftEntries(engine.seriesNotesFolder(), root, series, std::move(targets));
    }
    if (auto* cache = engine.digestCache()) {
        if (auto st = cache->save(); !st)
            util::logf("Warnung: Prüfsummen-Cache konnte nicht gespeichert werden: {}", st.error().text());
    }
    return res;
}

}  // namespace velkar::sync
