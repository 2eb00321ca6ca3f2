#include "sync/detail/compare.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "platform/files.hpp"
#include "protocol/block_index.hpp"
#include "sync/detail/part_lock.hpp"
#include "protocol/paths.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {

using util::addSaturating;

namespace {

// Folders that this many files to look at share are listed once for
// leftovers of interrupted downloads; a file of a smaller one is asked
// about by its own name.
constexpr std::size_t kListFolderFrom = 8;

// Where a part of an interrupted download (or its delta source) may lie
// beside a file, with one listing per folder that many files share instead
// of one look per file. Names are compared in lower case: what a folder that
// ignores case holds is found too (and a false hit costs only the look by
// name). A part made after its folder was listed is someone's download in
// progress, not a leftover.
class Leftovers {
public:
    explicit Leftovers(const std::vector<std::string>& paths) {
        for (const auto& p : paths)
            if (!p.empty()) ++files_[platform::parentFolder(p)];
    }

    bool mayLieBeside(const std::string& path) {
        const std::string folder = platform::parentFolder(path);
        auto count = files_.find(folder);
        if (count == files_.end() || count->second < kListFolderFrom) return true;
        auto it = listed_.find(folder);
        if (it == listed_.end()) it = listed_.emplace(folder, list(folder)).first;
        if (!it->second) return true;
        const std::string part = util::toLowerAscii(util::baseName(path)) + ".part";
        return it->second->contains(part) || it->second->contains(deltaSourceOf(part));
    }

private:
    // The lower-case names of the folder's parts and delta sources; nullopt
    // when it can't be listed.
    static std::optional<std::set<std::string>> list(const std::string& folder) {
        auto names = platform::folderEntryNames(folder);
        if (!names) return std::nullopt;
        std::set<std::string> found;
        for (auto& n : *names) {
            std::string lower = util::toLowerAscii(n);
            if (lower.ends_with(".part") || lower.ends_with(".part.old")) found.insert(std::move(lower));
        }
        return found;
    }

    std::map<std::string, std::size_t> files_;
    std::map<std::string, std::optional<std::set<std::string>>> listed_;
};

}  // namespace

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
    // Asked only when some listed name ends like a temporary file at all.
    const bool listsTemporaryNames =
        listed && std::ranges::any_of(*listed, [](const std::string& p) {
            return p.ends_with(".part") || p.ends_with(".part.meta") || p.ends_with(".part.old");
        });
    auto partIsNobodysFile = [&](std::size_t i) {
        if (!listsTemporaryNames) return true;
        const std::string part = util::toLowerAscii(rels[i]) + ".part";
        for (const std::string& p : {part, part + ".meta", part + ".old"})
            if (listed->contains(p)) return false;
        return true;
    };

    Leftovers leftovers(local);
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
                    if (partIsNobodysFile(i) && leftovers.mayLieBeside(local[i]))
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
