#include "sync/analyse.hpp"

#include <string>

#include "sync/client.hpp"
#include "sync/compare.hpp"
#include "sync/manifest.hpp"
#include "util/log.hpp"

namespace velkar::sync {

util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report, ScanStats* stats) {
    std::string url = manifestURL(engine.baseURL(), series);
    auto body = fetchManifestBody(ctx, engine, url);
    if (!body) return std::unexpected(body.error());
    auto entriesR = readManifest(*body, url);
    // The body is no longer needed; a large manifest should not stay twice.
    body->clear();
    body->shrink_to_fit();
    if (!entriesR) return std::unexpected(entriesR.error());
    auto res = compareWithInstallation(ctx, *entriesR, std::string(root), engine.programName(), report,
                                       ScanOptions{.cache = engine.digestCache()}, stats);
    if (auto* cache = engine.digestCache()) {
        if (auto st = cache->save(); !st)
            util::logf("Warnung: Prüfsummen-Cache konnte nicht gespeichert werden: {}", st.error().text());
    }
    return res;
}

}  // namespace velkar::sync
