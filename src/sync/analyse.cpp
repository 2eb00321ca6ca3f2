#include "sync/analyse.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "sync/client.hpp"
#include "sync/digest.hpp"
#include "sync/manifest.hpp"
#include "sync/paths.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {

using util::addSaturating;

util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report) {
    std::string url = manifestURL(engine.baseURL(), series);
    auto body = fetchManifestBody(ctx, engine, url);
    if (!body) return std::unexpected(body.error());
    auto entriesR = readManifest(*body, url);
    // The body is no longer needed; a large manifest should not stay twice.
    body->clear();
    body->shrink_to_fit();
    if (!entriesR) return std::unexpected(entriesR.error());
    const auto& entries = *entriesR;

    const std::string& ownName = engine.programName();
    const int total = static_cast<int>(std::min<std::size_t>(entries.size(), INT32_MAX));
    auto progress = [&](int i, std::string_view file) {
        if (report) report(i, total, file);
    };

    SyncAnalysisResult res;
    for (int i = 1; i <= total; ++i) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        const FileInfo& f = entries[static_cast<std::size_t>(i - 1)];
        std::string rel = normaliseEntryPath(f.RelativePath);
        if (rel.empty()) {
            progress(i, "");
            continue;
        }
        std::string display = displayForm(rel);
        auto localR = localPath(root, rel);
        if (!localR || util::baseName(rel) == ownName) {
            progress(i, display);
            continue;
        }
        const std::string& local = *localR;
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            util::logf("analyse: missing {}", display);
            res.FilesToUpdate.push_back(f);
            res.MissingFiles++;
            res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
        } else if (auto digest = sha256File(local); !digest) {
            util::logf("analyse: hash-error for {}: {}", display, digest.error().text());
            res.FilesToUpdate.push_back(f);
            res.HashMismatches++;
            res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
        } else {
            std::string want = util::toLowerAscii(util::trimSpace(f.Hash));
            if (!want.empty() && util::toLowerAscii(util::trimSpace(*digest)) == want) {
                res.FilesSkipped.push_back(f);
            } else {
                util::logf("analyse: hash-mismatch {} (localSize={} remoteSize={})", display,
                           static_cast<long long>(st.st_size), f.Size);
                res.FilesToUpdate.push_back(f);
                res.HashMismatches++;
                res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
            }
        }
        progress(i, display);
    }
    return res;
}

}  // namespace velkar::sync
