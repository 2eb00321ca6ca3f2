#include "sync/detail/compare.hpp"

#include <algorithm>
#include <cstdint>

#include "protocol/block_index.hpp"
#include "sync/detail/part_lock.hpp"
#include "protocol/paths.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {

using util::addSaturating;

util::Result<SyncAnalysisResult> compareWithInstallation(const util::Context& ctx,
                                                         const std::vector<protocol::FileInfo>& entries,
                                                         const std::string& root, const std::string& ownName,
                                                         const EntryReporter& report, const ScanOptions& opt,
                                                         ScanStats* stats, const std::set<std::string>* listed) {
    const int total = static_cast<int>(std::min<std::size_t>(entries.size(), INT32_MAX));
    // Each entry's display path, and the local file to look at ("" for an
    // entry that is passed over).
    std::vector<std::string> display(static_cast<std::size_t>(total));
    std::vector<std::string> local(static_cast<std::size_t>(total));
    std::vector<std::string> rels(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < display.size(); ++i) {
        std::string rel = protocol::normalizeEntryPath(entries[i].RelativePath);
        if (rel.empty()) continue;
        display[i] = protocol::displayForm(rel);
        if (util::baseName(rel) == ownName) continue;
        if (protocol::isReservedTemporaryName(rel)) {
            util::logf("analyse: {} übergangen: Namen auf {} sind Velkars temporären Dateien vorbehalten",
                       display[i], protocol::kReservedSuffixesText);
            continue;
        }
        if (auto path = protocol::localPath(root, rel)) local[i] = std::move(*path);
        rels[i] = std::move(rel);
    }
    // Whether a part beside entry i (and its record and set-aside bytes) is
    // no other entry's file, so that removing it takes nothing listed.
    auto partIsNobodysFile = [&](std::size_t i) {
        if (!listed) return true;
        const std::string part = util::toLowerAscii(rels[i]) + ".part";
        for (const std::string& p : {part, part + ".meta", part + ".old"})
            if (listed->contains(p)) return false;
        return true;
    };

    SyncAnalysisResult res;
    auto consume = [&](std::size_t i, const LocalFile& lf) {
        const protocol::FileInfo& f = entries[i];
        const std::string& shown = display[i];
        auto toUpdate = [&] {
            res.FilesToUpdate.push_back(f);
            res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
        };
        switch (lf.state) {
            case LocalFile::State::NotLooked: break;
            case LocalFile::State::Missing:
                util::logf("analyse: missing {}", shown);
                toUpdate();
                res.MissingFiles++;
                break;
            case LocalFile::State::Unreadable:
                util::logf("analyse: hash-error for {}: {}", shown, lf.error.text());
                toUpdate();
                res.HashMismatches++;
                break;
            case LocalFile::State::Hashed: {
                const std::string want = protocol::entryDigest(f);
                if (!want.empty() && lf.digest == want) {
                    res.FilesSkipped.push_back(f);
                    // Nothing will download this file again: a leftover of
                    // an interrupted download beside it goes now (delta
                    // sources exist only beside files large enough for blocks).
                    if (partIsNobodysFile(i))
                        removeStalePart(local[i] + ".part", f.Size >= protocol::kMinIndexedFileSize);
                } else {
                    util::logf("analyse: hash-mismatch {} (localSize={} remoteSize={})", shown,
                               static_cast<long long>(lf.size), f.Size);
                    toUpdate();
                    res.HashMismatches++;
                }
                break;
            }
        }
        if (report) report(static_cast<int>(i) + 1, total, shown);
    };
    auto scanned = scanInOrder(ctx, local, consume, opt);
    if (!scanned) return std::unexpected(scanned.error());
    if (stats) *stats = *scanned;
    // Held through the whole download: no room to spare from the growth.
    res.FilesToUpdate.shrink_to_fit();
    res.FilesSkipped.shrink_to_fit();
    return res;
}

}  // namespace velkar::sync
