#include "sync/installation.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "sync/detail/digest.hpp"
#include "sync/digest_cache.hpp"
#include "sync/detail/part_lock.hpp"
#include "sync/detail/record_lines.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "protocol/paths.hpp"
#include "sync/detail/target_locks.hpp"
#include "util/fs_error.hpp"
#include "util/log.hpp"
#include "util/url.hpp"
#include "util/path.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace velkar::sync {
using protocol::displayForm;
using protocol::FileInfo;
using protocol::localPath;
using protocol::normalizeEntryPath;
using protocol::staysInsideRoot;
namespace {

constexpr std::string_view kGameExe = "AssettoCorsa.exe";
// Where a target's old content is kept (a second name) during the short
// step, so a failed move can be undone.
constexpr std::string_view kPrevSuffix = ".part.prev";
constexpr std::size_t kMaxJournal = 256 * 1024 * 1024;

// The normalized path of an entry the analysis looks at, or "".
std::string entryPath(const FileInfo& f, const std::string& ownName) {
    std::string rel = normalizeEntryPath(f.RelativePath);
    if (rel.empty() || !staysInsideRoot(rel) || util::baseName(rel) == ownName) return {};
    return rel;
}

// The digest of the file at path now (the cache answers for an unchanged
// file), or nothing when it is not a readable regular file.
std::optional<std::string> currentDigest(const Engine& engine, const std::string& path) {
    auto st = platform::regularFileStamp(path);
    if (!st) return std::nullopt;
    auto* cache = engine.digestCache();
    if (cache)
        if (auto known = cache->lookup(path, *st)) return known;
    const std::int64_t readStart = cache ? cache->readStartNs() : 0;
    auto d = sha256File(path);
    if (!d) return std::nullopt;
    if (cache)
        if (auto after = platform::regularFileStamp(path); after && *after == *st)
            cache->rememberRead(path, *after, *d, readStart);
    return *d;
}

// The root is a folder with the game in it: without it, nothing is removed.
bool gameIsThere(std::string_view root) {
    const std::string r(root);
    if (platform::entryKind(r) != platform::EntryKind::Directory) return false;
    if (platform::entryKind(r + "/" + std::string(kGameExe)) == platform::EntryKind::File) return true;
    auto names = platform::folderEntryNames(r);
    if (!names) return false;
    return std::any_of(names->begin(), names->end(),
                       [](const std::string& n) { return util::equalsIgnoreCaseAscii(n, kGameExe); });
}

// Every folder between root and rel (root excluded) is a real folder, not a
// link that could lead a removal out of the installation.
bool throughRealFolders(std::string_view root, std::string_view rel) {
    std::string folder(root);
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/')) {
        folder += '/';
        folder += rel.substr(0, slash);
        rel.remove_prefix(slash + 1);
        auto kind = platform::entryKind(folder, false);
        if (!kind || *kind != platform::EntryKind::Directory) return false;
    }
    return true;
}

bool sameFile(const platform::FileStamp& a, const platform::FileStamp& b) {
    // A rename changes the change time, never the file's identity or size.
    return a.volume == b.volume && a.fileId == b.fileId && a.size == b.size;
}

void eraseFromCounts(SyncAnalysisResult& res, const FileInfo& f, const std::string& local) {
    res.TotalBytesNeed -= std::min(res.TotalBytesNeed, f.Size);
    if (!local.empty() && platform::entryKind(local) == platform::EntryKind::File)
        res.HashMismatches = std::max(0, res.HashMismatches - 1);
    else
        res.MissingFiles = std::max(0, res.MissingFiles - 1);
}

// ---- the journal of a switch ----

struct JournalFile {
    std::string path;  // '/'-relative
    std::string digest;
    std::int64_t size = 0;
    platform::FileStamp stamp;  // of the staged file (identity and size)
    bool hadTarget = false;
    std::string original;  // carried into the ledger
};

struct Journal {
    std::string root, server, series;
    std::vector<JournalFile> files;
    std::vector<JournalFile> inPlace;  // path, digest, size only
    std::vector<PlannedRemoval> removals;
    std::vector<std::string> folders;
};

// One line per record (see detail/record_lines.hpp), ending with "end".
std::string journalText(const Journal& j) {
    using detail::appendField;
    std::string out = "velkar-journal 1\nroot";
    appendField(out, j.root);
    out += "\nserver";
    appendField(out, j.server);
    out += "\nseries";
    appendField(out, j.series);
    out.push_back('\n');
    for (const auto& f : j.files) {
        out += "file";
        for (const std::string& v : {std::to_string(f.size), f.digest, std::to_string(f.stamp.volume),
                                     std::to_string(f.stamp.fileId), std::string(f.hadTarget ? "1" : "0"), f.original,
                                     f.path})
            appendField(out, v);
        out.push_back('\n');
    }
    for (const auto& f : j.inPlace) {
        out += "inplace";
        for (const std::string& v : {std::to_string(f.size), f.digest, f.path}) appendField(out, v);
        out.push_back('\n');
    }
    for (const auto& r : j.removals) {
        out += "remove";
        appendField(out, r.action);
        appendField(out, r.relativePath);
        out.push_back('\n');
    }
    for (const auto& f : j.folders) {
        out += "folder";
        appendField(out, f);
        out.push_back('\n');
    }
    return out + "end\n";
}

std::optional<Journal> parseJournal(std::string_view text) {
    constexpr std::string_view kHead = "velkar-journal 1\n";
    if (!text.starts_with(kHead)) return std::nullopt;
    detail::RecordReader lines(text.substr(kHead.size()));
    Journal j;
    bool ended = false;
    while (auto f = lines.next()) {
        const auto& r = *f;
        if (ended) return std::nullopt;
        std::vector<std::string> v;
        for (std::size_t i = 1; i < r.size(); ++i) {
            auto field = detail::unescapeField(r[i]);
            if (!field) return std::nullopt;
            v.push_back(std::move(*field));
        }
        if (r[0] == "end" && v.empty()) {
            ended = true;
        } else if ((r[0] == "root" || r[0] == "server" || r[0] == "series") && v.size() == 1) {
            (r[0] == "root" ? j.root : r[0] == "server" ? j.server : j.series) = std::move(v[0]);
        } else if (r[0] == "file" && v.size() == 7) {
            auto size = detail::numberField(v[0]);
            auto volume = detail::unsignedField(v[2]);
            auto id = detail::unsignedField(v[3]);
            if (!size || !volume || !id || (v[4] != "0" && v[4] != "1")) return std::nullopt;
            JournalFile jf{v[6], v[1], *size, {}, v[4] == "1", v[5]};
            jf.stamp.volume = *volume;
            jf.stamp.fileId = *id;
            jf.stamp.size = static_cast<std::uint64_t>(*size);
            j.files.push_back(std::move(jf));
        } else if (r[0] == "inplace" && v.size() == 3) {
            auto size = detail::numberField(v[0]);
            if (!size) return std::nullopt;
            j.inPlace.push_back(JournalFile{v[2], v[1], *size, {}, false, {}});
        } else if (r[0] == "remove" && v.size() == 2) {
            j.removals.push_back({v[1], v[0], false});
        } else if (r[0] == "folder" && v.size() == 1) {
            j.folders.push_back(std::move(v[0]));
        } else {
            return std::nullopt;
        }
    }
    if (!ended || lines.cutShort() || j.root.empty()) return std::nullopt;
    return j;
}

std::string targetOf(std::string_view root, const std::string& rel) { return *localPath(root, rel); }

// Removes the folders Velkar created above rel that are left empty.
void dropEmptyFolders(std::string_view root, const std::string& rel, Ledger& ledger) {
    std::string folder = rel;
    while (true) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return;
        folder.resize(slash);
        if (!ledger.createdFolder(folder)) return;
        std::error_code ec;
        // Removes only an empty folder.
        if (!std::filesystem::remove(util::pathFromUtf8(targetOf(root, folder)), ec) || ec) return;
        ledger.folders.erase(std::find(ledger.folders.begin(), ledger.folders.end(), folder));
        util::logf("sync: leerer Ordner {} entfernt", displayForm(folder));
    }
}

// Applies one removal, checked again against the ledger and the disk.
void applyRemoval(const Engine& engine, std::string_view root, const Journal& j, const PlannedRemoval& r,
                  const std::set<std::string>& installed, Ledger& ledger, SwitchReport& report) {
    const std::string& rel = r.relativePath;
    auto it = ledger.files.find(rel);
    if (it == ledger.files.end() || it->second.server != j.server || it->second.series != j.series) return;
    if (installed.count(rel) || ledger.otherListing(j.server, j.series, rel)) return;
    if (!staysInsideRoot(rel) || !throughRealFolders(root, rel)) return;
    const std::string target = targetOf(root, rel);
    const auto& store = engine.ledgers();
    const LedgerFile f = it->second;
    auto kind = platform::entryKind(target, false);
    if (kind && *kind != platform::EntryKind::File) return;  // a folder or link now: not what was installed
    if (kind) {
        auto digest = currentDigest(engine, target);
        if (!digest) return;  // can't be read: left as it is
        if (*digest == f.digest) {
            if (int e = platform::removeFile(target); e != 0) {
                util::logf("Warnung: {} konnte nicht entfernt werden: {}", displayForm(rel),
                           util::fsError("remove", target, e).text());
                return;
            }
            util::logf("sync: {} entfernt, die Serie {} listet die Datei nicht mehr", displayForm(rel), j.series);
            report.removed.push_back(rel);
        } else {
            auto to = store.backUp(root, target, rel, false);
            if (!to) {
                util::logf("Warnung: {} konnte nicht beiseitegelegt werden: {}", displayForm(rel), to.error().text());
                return;
            }
            util::logf("sync: {} wurde seit der Installation geändert und nach {} verschoben", displayForm(rel), *to);
            report.keptAside.push_back(rel);
        }
    }
    if (!f.original.empty()) {
        if (auto st = store.restoreOriginal(root, f.original, target); st) {
            util::logf("sync: Original von {} wiederhergestellt", displayForm(rel));
            report.restored.push_back(rel);
        } else {
            util::logf("Warnung: Original von {} konnte nicht wiederhergestellt werden: {}", displayForm(rel),
                       st.error().text());
        }
    }
    ledger.files.erase(rel);
    if (!platform::entryKind(target, false)) dropEmptyFolders(root, rel, ledger);
}

// What follows the short step, also when a start completes it: removals,
// the ledger, the old contents' second names, the journal.
void finishSwitch(const Engine& engine, std::string_view root, Journal& j, Ledger& ledger, SwitchReport& report) {
    // Only removals ask what was installed.
    std::set<std::string> installed;
    if (!j.removals.empty()) {
        for (const auto& f : j.files) installed.insert(f.path);
        for (const auto& f : j.inPlace) installed.insert(f.path);
    }
    for (const auto& f : j.folders) ledger.addFolder(f);
    // The journal's names and digests move into the ledger: a series of many
    // files is held once, not twice, while the ledger is written.
    for (auto& f : j.files) {
        // Only an old content got a second name.
        if (f.hadTarget) platform::removeFile(targetOf(root, f.path) + std::string(kPrevSuffix));
        ledger.files.insert_or_assign(std::move(f.path), LedgerFile{j.server, j.series, f.size, std::move(f.digest),
                                                                    std::move(f.original)});
    }
    for (auto& f : j.inPlace) {
        auto it = ledger.files.find(f.path);
        std::string original = it == ledger.files.end() ? std::string() : it->second.original;
        ledger.files.insert_or_assign(std::move(f.path),
                                      LedgerFile{j.server, j.series, f.size, std::move(f.digest), std::move(original)});
    }
    std::vector<JournalFile>().swap(j.files);
    std::vector<JournalFile>().swap(j.inPlace);
    for (const auto& r : j.removals) applyRemoval(engine, root, j, r, installed, ledger, report);
    const auto& store = engine.ledgers();
    if (auto st = store.save(ledger); !st)
        util::logf("Warnung: Ledger von {} konnte nicht gespeichert werden: {}", std::string(root), st.error().text());
    else
        platform::removeFile(store.journalFile(root));
}

// Moves the first `count` files of j back: new content to its staged name,
// the old one (from its second name) onto the target.
void rollBack(std::string_view root, const Journal& j, std::size_t count) {
    for (std::size_t i = 0; i < count && i < j.files.size(); ++i) {
        const auto& f = j.files[i];
        const std::string target = targetOf(root, f.path);
        const std::string part = target + ".part";
        const std::string prev = target + std::string(kPrevSuffix);
        auto now = platform::regularFileStamp(target);
        const bool newInPlace = now && sameFile(*now, f.stamp);
        const bool havePrev = platform::entryKind(prev, false).has_value();
        // Without the old content there is nothing to go back to: the new stays.
        if (newInPlace && (havePrev || !f.hadTarget)) platform::renameReplacing(target, part);
        if (havePrev) platform::renameReplacing(prev, target);
    }
    for (const auto& f : j.files) platform::removeFile(targetOf(root, f.path) + std::string(kPrevSuffix));
}

// Runs work(from, to) over [0, n) in contiguous shares, one per processor
// (at most kMaxSwitchThreads), the first on the calling thread; a share
// holds at least kMinSwitchShare items. Files of one folder mostly stay in
// one share, so the threads rarely wait for each other's folder.
constexpr int kMaxSwitchThreads = 4;
constexpr std::size_t kMinSwitchShare = 256;

void inShares(std::size_t n, const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t most = static_cast<std::size_t>(std::clamp(platform::usableProcessors(), 1, kMaxSwitchThreads));
    const std::size_t shares = std::clamp<std::size_t>(n / kMinSwitchShare, 1, most);
    std::vector<std::jthread> pool;
    pool.reserve(shares - 1);
    for (std::size_t s = 1; s < shares; ++s) pool.emplace_back(work, s * n / shares, (s + 1) * n / shares);
    work(0, n / shares);
}

struct MoveFailure {
    std::size_t index;  // in j.files
    int error;
};

// Moves every staged file of j onto its target (in shares, see inShares),
// stopping at the first that fails; which one failed, if any.
std::optional<MoveFailure> moveInPlace(const Engine& engine, std::string_view root, const Journal& j) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<MoveFailure> failure;
    inShares(j.files.size(), [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && !stop.load(std::memory_order_relaxed); ++i) {
            const std::string target = targetOf(root, j.files[i].path);
            if (int e = platform::renameReplacing(target + ".part", target); e != 0) {
                // Another Velkar (one with a data folder of its own) put the very
                // same file in place a moment ago.
                if (currentDigest(engine, target) == j.files[i].digest) continue;
                stop = true;
                std::lock_guard lk(mu);
                if (!failure || i < failure->index) failure = MoveFailure{i, e};
                return;
            }
        }
    });
    return failure;
}

util::Status writeJournal(const LedgerStore& store, const Journal& j) {
    return platform::replaceFile(store.journalFile(j.root), journalText(j),
                                 {.syncBeforeRename = true, .privateTemp = true});
}

}  // namespace

void planInstallation(const util::Context& ctx, const Engine& engine, std::string_view root, std::string_view series,
                      const std::vector<FileInfo>& entries, SyncAnalysisResult& res) {
    const auto& store = engine.ledgers();
    // A root no path can hold names nothing to look at.
    if (store.enabled() && root.find('\0') == std::string_view::npos) {
        auto lock = store.lock(ctx, root);
        std::string before;  // the ledger's text as read (then its digest): written again only when it changed
        util::Result<Ledger> ledger = std::unexpected(lock ? util::Error() : lock.error());
        if (lock) {
            recoverSwitch(engine, root);
            ledger = store.load(root, nullptr, &before);
            before = platform::sha256Hex(before);
        }
        if (!ledger) {
            util::logf("Warnung: Ledger von {} nicht lesbar, es wird nichts entfernt: {}", std::string(root),
                       ledger.error().text());
            res.RemovalsHeld = "no_ledger";
        } else {
            const std::string& server = engine.baseURL();
            const std::string& own = engine.programName();
            std::map<std::string, std::string> listed;
            for (const auto& e : entries)
                if (auto rel = entryPath(e, own); !rel.empty()) listed.emplace(rel, protocol::entryDigest(e));
            // Files of this series' name from another server (the community
            // moved) that this one lists as they are become this server's; a
            // server this Velkar follows too keeps its own.
            const auto moved = [&engine](std::string_view other) { return !engine.followsOther(other); };
            for (const auto& f : res.FilesSkipped)
                if (auto it = ledger->files.find(entryPath(f, own));
                    it != ledger->files.end() && it->second.series == series && it->second.server != server &&
                    it->second.digest == protocol::entryDigest(f) && moved(it->second.server))
                    it->second.server = server;
            if (!ledger->listing(server, series)) {
                // The series' first analysis with a ledger: what matches the
                // manifest counts as Velkar's; nothing else does.
                for (const auto& f : res.FilesSkipped)
                    if (auto rel = entryPath(f, own); !rel.empty() && !ledger->files.count(rel))
                        ledger->files[rel] =
                            LedgerFile{server, std::string(series), f.Size, protocol::entryDigest(f), std::string()};
            }

            // Conflicts: the content installed first stays until the player chooses.
            std::set<std::string> keepOther;
            auto entryOf = [&](const std::string& rel) {
                for (const auto& e : entries)
                    if (entryPath(e, own) == rel) return e;
                return FileInfo{};
            };
            for (const auto& [rel, digest] : listed) {
                if (digest.empty()) continue;
                // A community that moved its server keeps its series' names:
                // the same name elsewhere is no conflict, its files this one's.
                auto other = ledger->otherListing(server, series, rel, moved);
                if (!other || other->second.empty() || other->second == digest) continue;
                auto it = ledger->files.find(rel);
                const bool keptOther = it != ledger->files.end() &&
                                       (it->second.series != series ||
                                        (it->second.server != server && !moved(it->second.server)));
                res.Conflicts.push_back({rel, other->first->series, keptOther, entryOf(rel), other->first->server});
                if (keptOther) keepOther.insert(rel);
                // Named with its server's host when that is another one.
                const std::string otherName =
                    other->first->server == server
                        ? other->first->series
                        : other->first->series + " (" + util::hostOfURL(other->first->server) + ")";
                util::logf("analyse: {} wird auch von der Serie {} gelistet, mit anderem Inhalt; es bleibt der Inhalt "
                           "von {}",
                           displayForm(rel), otherName, keptOther ? otherName : std::string(series));
            }
            if (!keepOther.empty()) {
                std::erase_if(res.FilesToUpdate, [&](const FileInfo& f) {
                    const std::string rel = entryPath(f, own);
                    if (!keepOther.count(rel)) return false;
                    eraseFromCounts(res, f, *localPath(root, rel));
                    return true;
                });
            }

            // Local edits and originals, of the files about to be overwritten
            // (none when the comparison found every one of them missing; the
            // switch looks again either way).
            const bool allMissing =
                res.MissingFiles >= 0 && static_cast<std::size_t>(res.MissingFiles) == res.FilesToUpdate.size();
            for (const auto& f : res.FilesToUpdate) {
                if (allMissing) break;
                const std::string rel = entryPath(f, own);
                if (rel.empty()) continue;
                const std::string local = *localPath(root, rel);
                if (platform::entryKind(local) != platform::EntryKind::File) continue;
                auto it = ledger->files.find(rel);
                if (it == ledger->files.end()) {
                    res.OriginalsKept.push_back(rel);
                } else if (auto d = currentDigest(engine, local); d && *d != it->second.digest) {
                    res.LocalEdits.push_back(rel);
                }
            }

            // What the series dropped.
            std::vector<std::string> forget;
            std::size_t owned = 0;
            if (!gameIsThere(root)) {
                res.RemovalsHeld = "no_game";
            } else if (listed.empty()) {
                res.RemovalsHeld = "empty";
            } else {
                for (auto& [rel, f] : ledger->files) {
                    if (f.server != server || f.series != series) continue;
                    ++owned;
                    if (listed.count(rel)) continue;
                    if (auto other = ledger->otherListing(server, series, rel)) {
                        // Still another series' file: it becomes that one's.
                        f.server = other->first->server;
                        f.series = other->first->series;
                        continue;
                    }
                    auto local = localPath(root, rel);
                    if (!local || !throughRealFolders(root, rel)) continue;
                    auto kind = platform::entryKind(*local, false);
                    if (!kind) {
                        if (f.original.empty())
                            forget.push_back(rel);
                        else
                            res.Removals.push_back({rel, "restore", true});
                        continue;
                    }
                    if (*kind != platform::EntryKind::File) continue;
                    auto d = currentDigest(engine, *local);
                    if (!d) continue;
                    res.Removals.push_back({rel, *d == f.digest ? "remove" : "backup", !f.original.empty()});
                }
                if (res.Removals.size() > kFewRemovals &&
                    static_cast<double>(res.Removals.size()) > kMaxRemovalShare * static_cast<double>(owned))
                    res.RemovalsHeld = "many";
            }
            for (const auto& rel : forget) ledger->files.erase(rel);
            // A manifest that lists nothing is not noted: it changes nobody's decisions.
            if (!listed.empty()) ledger->listingFor(server, series).files = std::move(listed);
            if (const std::string after = ledgerText(*ledger); platform::sha256Hex(after) != before)
                if (auto st = store.save(*ledger, after); !st)
                    util::logf("Warnung: Ledger von {} konnte nicht gespeichert werden: {}", std::string(root),
                               st.error().text());
            if (!res.Removals.empty())
                util::logf("analyse: {} Dateien listet die Serie {} nicht mehr{}", res.Removals.size(), series,
                           res.RemovalsHeld == "many" ? " (mehr als die Hälfte: nur nach Bestätigung)" : "");
        }
    }
    std::int64_t need = 0;
    for (const auto& f : res.FilesToUpdate) need = util::addSaturating(need, std::max<std::int64_t>(f.Size, 0));
    res.SpaceNeeded = need;
    res.SpaceFree = engine.freeSpace(std::string(root)).value_or(-1);
}

util::Result<SwitchReport> switchSeries(const util::Context& ctx, const Engine& engine, std::string_view root,
                                        std::string_view series, std::vector<StagedFile> staged,
                                        const std::vector<FileInfo>& inPlace,
                                        const std::vector<PlannedRemoval>& removals,
                                        const std::vector<std::string>& createdFolders) {
    const auto& store = engine.ledgers();
    if (root.find('\0') != std::string_view::npos) return util::fail("Pfad des AssettoCorsa-Verzeichnisses ungültig");
    SwitchReport report;
    Journal j{std::string(root), engine.baseURL(), std::string(series), {}, {}, removals, createdFolders};
    // Every writer of this engine holds its target's name among its keys:
    // holding the targets keeps them all off the staged files (one key each,
    // so a series of many files costs little).
    std::vector<std::string> keys;
    keys.reserve(staged.size() + removals.size());
    j.files.reserve(staged.size());
    for (auto& s : staged) {
        std::string rel = normalizeEntryPath(s.entry.RelativePath);
        auto target = localPath(root, rel);
        if (!target) continue;
        keys.push_back(std::move(*target));
        // The digest is copied, not moved: the staged files were made on
        // the download's threads, and what stays of them would keep those
        // threads' heaps in memory.
        j.files.push_back(JournalFile{std::move(rel), s.digest, s.entry.Size, s.stamp, false, {}});
    }
    // From here on the journal's list is the one list of the staged files
    // (released, not only emptied). Then the download's threads have left
    // nothing in their heaps: back before the ledger is built.
    std::vector<StagedFile>().swap(staged);
    platform::returnFreeMemory();
    // Staged files that will not be installed go, but never one another
    // download has put under the name since.
    auto failed = [&](util::Error e) -> util::Result<SwitchReport> {
        for (const auto& f : j.files) {
            const std::string part = targetOf(root, f.path) + ".part";
            if (auto st = platform::regularFileStamp(part); st && sameFile(*st, f.stamp)) platform::removeFile(part);
        }
        return std::unexpected(std::move(e));
    };
    for (const auto& f : inPlace)
        if (auto rel = normalizeEntryPath(f.RelativePath); localPath(root, rel))
            j.inPlace.push_back(JournalFile{rel, protocol::entryDigest(f), f.Size, {}, false, {}});
    for (const auto& r : removals)
        if (auto target = localPath(root, r.relativePath)) keys.push_back(*target);
    auto guard = engine.targetLocks().acquire(ctx, std::move(keys));
    if (!guard) return failed(guard.error());
    auto lock = store.lock(ctx, root);
    if (!lock) return failed(lock.error());
    recoverSwitch(engine, root);
    auto ledger = store.load(root);
    if (!ledger) return failed(util::Error::wrap("Ledger nicht lesbar: ", ledger.error()));

    // Before the step: every staged file is still the one fetched, and what
    // it replaces is kept when it is not Velkar's or the player changed it.
    std::vector<std::string> keptOriginals;
    std::int64_t storeBytes = -1;  // looked at once, when a first original is kept
    auto dropKept = [&] {
        for (const auto& name : keptOriginals) platform::removeFile(store.originalsFolder(root) + "/" + name);
    };
    // A staged file that another download installed meanwhile counts as in
    // place; any other that changed since it was fetched stops the switch.
    std::vector<bool> placed(j.files.size(), false);
    for (std::size_t k = 0; k < j.files.size(); ++k) {
        auto& f = j.files[k];
        const std::string target = targetOf(root, f.path);
        auto st = platform::regularFileStamp(target + ".part");
        if (!st || !sameFile(*st, f.stamp)) {
            if (currentDigest(engine, target) == f.digest) {
                j.inPlace.push_back(f);
                placed[k] = true;
                continue;
            }
            dropKept();
            return failed(util::Error("Serie " + std::string(series) + " nicht umgestellt: " + displayForm(f.path) +
                                      " wurde seit dem Laden verändert; die Installation bleibt beim alten Stand"));
        }
        f.hadTarget = platform::entryKind(target, false).has_value();
        auto it = ledger->files.find(f.path);
        if (it != ledger->files.end()) f.original = it->second.original;
        if (f.hadTarget && platform::entryKind(target) == platform::EntryKind::File) {
            if (it == ledger->files.end()) {
                if (storeBytes < 0) storeBytes = store.originalsBytes(root);
                f.original = store.keepOriginal(root, target, f.path, f.size, storeBytes);
                if (!f.original.empty()) {
                    keptOriginals.push_back(f.original);
                    report.originals.push_back(f.path);
                    util::logf("sync: Original von {} aufbewahrt", displayForm(f.path));
                }
            } else if (auto d = currentDigest(engine, target); d && *d != it->second.digest && *d != f.digest) {
                if (auto to = store.backUp(root, target, f.path, true)) {
                    report.keptAside.push_back(f.path);
                    util::logf("sync: vom Spieler geänderte Datei {} nach {} kopiert", displayForm(f.path), *to);
                }
            }
        }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < j.files.size(); ++k) {
        if (placed[k]) continue;
        if (kept != k) j.files[kept] = std::move(j.files[k]);
        ++kept;
    }
    j.files.resize(kept);
    if (auto st = writeJournal(store, j); !st) {
        dropKept();
        return failed(util::Error::wrap("Journal konnte nicht geschrieben werden: ", st.error()));
    }

    // The short step: old contents get a second name, then every new file
    // moves onto its target.
    for (const auto& f : j.files) {
        if (!f.hadTarget) continue;
        const std::string target = targetOf(root, f.path);
        const std::string prev = target + std::string(kPrevSuffix);
        platform::removeFile(prev);
        (void)platform::linkNoReplace(target, prev);
    }
    if (auto failure = moveInPlace(engine, root, j)) {
        // Any of them may have moved: every file is looked at.
        rollBack(root, j, j.files.size());
        platform::removeFile(store.journalFile(root));
        dropKept();
        // The cause's kind stays: a file the game holds open is told apart.
        const std::string target = targetOf(root, j.files[failure->index].path);
        const util::Error cause = util::fsError("rename", target + ".part", failure->error);
        return failed(util::Error("Serie " + std::string(series) + " nicht umgestellt: " + cause.text() +
                                      "; die Installation bleibt beim alten Stand",
                                  cause.kind()));
    }
    if (auto* cache = engine.digestCache()) {
        // Looked up in shares, remembered here: what the cache keeps stays
        // in this thread's heap, not in the arena of a thread that ends.
        std::vector<std::optional<platform::FileStamp>> stamps(j.files.size());
        inShares(j.files.size(), [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                if (auto st = platform::regularFileStamp(targetOf(root, j.files[i].path))) stamps[i] = *st;
        });
        for (std::size_t i = 0; i < j.files.size(); ++i)
            if (stamps[i]) cache->rememberWritten(targetOf(root, j.files[i].path), *stamps[i], j.files[i].digest);
    }
    for (const auto& f : j.files) report.installed.push_back(f.path);
    finishSwitch(engine, root, j, *ledger, report);
    return report;
}

void recoverSwitch(const Engine& engine, std::string_view root) {
    const auto& store = engine.ledgers();
    const std::string path = store.journalFile(root);
    if (!platform::entryKind(path, false)) return;
    auto text = platform::readWholeFile(path, kMaxJournal);
    auto j = text ? parseJournal(*text) : std::nullopt;
    if (!j || j->root != root) {
        util::logf("Warnung: unlesbares Journal {} wird verworfen", path);
        platform::removeFile(path);
        return;
    }
    // Forward when every new file is in place or still staged, else back.
    bool forward = true;
    for (const auto& f : j->files) {
        const std::string target = targetOf(root, f.path);
        auto t = platform::regularFileStamp(target);
        auto p = platform::regularFileStamp(target + ".part");
        if (!(t && sameFile(*t, f.stamp)) && !(p && sameFile(*p, f.stamp))) forward = false;
    }
    if (forward) {
        for (std::size_t i = 0; i < j->files.size(); ++i) {
            const std::string target = targetOf(root, j->files[i].path);
            auto p = platform::regularFileStamp(target + ".part");
            if (!(p && sameFile(*p, j->files[i].stamp))) continue;
            if (platform::renameReplacing(target + ".part", target) != 0) {
                forward = false;
                break;
            }
        }
    }
    if (!forward) {
        rollBack(root, *j, j->files.size());
        platform::removeFile(path);
        util::logf("sync: unterbrochene Umstellung der Serie {} zurückgenommen", j->series);
        return;
    }
    auto ledger = store.load(root);
    if (!ledger) {
        util::logf("Warnung: Ledger von {} nicht lesbar: {}", std::string(root), ledger.error().text());
        return;
    }
    SwitchReport report;
    finishSwitch(engine, root, *j, *ledger, report);
    util::logf("sync: unterbrochene Umstellung der Serie {} abgeschlossen", j->series);
}

void recoverSwitches(const Engine& engine) {
    const auto& store = engine.ledgers();
    if (!store.enabled()) return;
    const std::string top = platform::parentFolder(store.folderOf(""));
    auto names = platform::folderEntryNames(top);
    if (!names) return;
    for (const auto& name : *names) {
        auto text = platform::readWholeFile(top + "/" + name + "/journal.json", kMaxJournal);
        if (!text) continue;
        auto j = parseJournal(*text);
        if (!j) continue;
        if (store.folderOf(j->root) != top + "/" + name) continue;
        auto lock = store.lock(util::Context::background(), j->root);
        if (!lock) continue;
        recoverSwitch(engine, j->root);
    }
}

}  // namespace velkar::sync
