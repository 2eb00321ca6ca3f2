#include "publisher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ranges>
#include <filesystem>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "compress.hpp"
#include "content_store.hpp"
#include "source_digest_cache.hpp"
#include "file_io.hpp"
#include "source_scan.hpp"
#include "signing.hpp"
#include "tree_layout.hpp"
#include "protocol/block_index.hpp"
#include "protocol/community_profile.hpp"
#include "protocol/file_info.hpp"
#include "protocol/generation_note.hpp"
#include "protocol/layout.hpp"
#include "protocol/statement.hpp"
#include "platform/sha256.hpp"
#include "platform/files.hpp"
#include "util/fs_error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velkar::publish {
namespace fs = std::filesystem;
namespace json = util::json;
namespace layout = protocol::layout;

namespace {

// Both lie directly in the output folder, so each publish into the same folder meets the same
// cache and the same lock.
constexpr const char* kCacheName = ".velkar-publish-digests";
constexpr const char* kLockName = ".velkar-publish.lock";

// A path of the tree's layout below a folder laid out like a generation.
std::string below(const std::string& folder, std::string_view rel) { return folder + "/" + std::string(rel); }

// True when inner is outer or lies below it (both absolute and clean).
bool within(const std::string& inner, const std::string& outer) {
    // The root already ends in its slash: for inner "/srv" the test below would look at inner[1],
    // an 's', and say no.
    if (outer == "/") return true;
    // The slash test keeps siblings apart: "/srv/tree2" starts with "/srv/tree", but the character
    // at index 9 is '2', so it is not inside.
    return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

// Makes a path absolute with its symbolic links resolved, so that within() can compare plain text.
// The source must exist; the output may be missing in part or whole, which canonical() would
// refuse and weakly_canonical() accepts.
util::Result<std::string> resolveFolder(const std::string& path, bool mustExist) {
    std::error_code ec;
    fs::path p = mustExist ? fs::canonical(path, ec) : fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return util::fail(util::fsError(mustExist ? "open" : "resolve", path, ec.value()));
    // A trailing slash must go, or within() would look for the separator one character too far:
    // after "/srv/out/" instead of after "/srv/out". The root alone keeps its slash.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Puts each problem on its own indented line below head, so one failure reports them together.
std::string problemList(const std::string& head, const std::vector<std::string>& problems) {
    std::string text = head;
    for (const auto& p : problems) text += "\n  " + p;
    return text;
}

// Holds an exclusive lock on a file in the tree while this process writes it.
class TreeLock {
public:
    // Fails at once instead of waiting when another process holds the lock. To be called once per
    // object, since a second call would overwrite fd_ without closing it.
    util::Status take(const std::string& path) {
        // O_CREAT without O_EXCL: a file left by an earlier publish is normal, as the lock is on
        // the open file and not in its existence.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return util::fail(util::fsError("open", path, errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return util::fail("another velkar-publish is writing this tree (" + path + " is locked)");
        return {};
    }
    ~TreeLock() {
        // Closing the descriptor releases the lock, and the system does the same if the process
        // dies. The file is left in place: were it unlinked, two processes could each lock a
        // different file under one name.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

std::string manifestText(const SourceSeries& s, const std::unordered_map<const SourceFile*, std::string>& digests) {
    json::array arr;
    arr.reserve(s.files.size());
    for (const auto& f : s.files) {
        protocol::FileInfo fi;
        fi.RelativePath = f.rel;
        fi.Size = f.stamp.size;
        fi.MTime = static_cast<double>(f.stamp.mtimeNs / 1'000'000'000) +
                   static_cast<double>(f.stamp.mtimeNs % 1'000'000'000) / 1e9;
        fi.Hash = digests.at(&f);
        arr.push_back(protocol::toJson(fi));
    }
    return util::toJson(arr);
}

// lstat doesn't follow links, so a symbolic link counts as not regular, even one that leads to a
// regular file. A failed lstat gives false too.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing or unreadable file reads as empty text. Callers rely on this: where "" is expected, as
// for an unsigned series, a missing file matches.
std::string readOr(const std::string& path) {
    auto text = platform::readWholeFile(path);
    return text ? std::move(*text) : std::string();
}

// The relative paths a published manifest names (empty when it can't be read).
std::unordered_set<std::string> namedPaths(const std::string& manifestText) {
    std::unordered_set<std::string> out;
    if (auto v = util::parseWhole(manifestText))
        if (auto list = protocol::fileInfoListFromJson(*v))
            for (auto& e : *list) out.insert(std::move(e.RelativePath));
    return out;
}

// The strings of a JSON array, in order. Other elements are skipped, and text that is no array
// gives an empty list.
std::vector<std::string> namesOf(const std::string& listText) {
    std::vector<std::string> out;
    if (auto v = util::parseWhole(listText); v && v->is_array())
        for (const auto& n : v->as_array())
            if (n.is_string()) out.emplace_back(n.as_string());
    return out;
}

// What one publish puts before players: the series list and, per series, the
// manifest and the files.
struct Publication {
    const std::vector<SourceSeries>& series;
    std::vector<std::string> manifests;  // per series, in the same order
    // Per series, the manifest players see now ("" for none), read once.
    std::vector<std::string> previousManifests;
    std::string list;
    const std::unordered_set<const SourceFile*>& rehashed;
    // Signed statements per series ("" each when not signing) and the
    // rotation statement ("" for none).
    std::vector<std::string> statements = {};
    // Generation notes per series (protocol/generation_note.hpp).
    std::vector<std::string> notes = {};
    std::string rotation = {};
    // The community profile and its statement ("" for none).
    std::string community = {};
    std::string communityStatement = {};
    // Digests per file, and the block indexes made by this publish (gzipped,
    // by digest) with their fine sums; the others are linked from the
    // generation before.
    const std::unordered_map<const SourceFile*, std::string>* digests = nullptr;
    std::unordered_map<std::string, std::string> indexes = {};
    std::unordered_map<std::string, std::string> fineSums = {};
    bool blockIndexes = true;
    bool copies = false;  // no hard links to the source
};

bool wantsIndex(const SourceFile& f, bool indexes) { return indexes && f.stamp.size >= protocol::kMinIndexedFileSize; }

// The block index of a series' file, below a generation's folder.
std::string indexPath(const std::string& gen, const std::string& series, const std::string& digest) {
    return below(gen, layout::blockIndexPath(series, digest));
}
std::string fineSumsPath(const std::string& gen, const std::string& series, const std::string& digest) {
    return below(gen, layout::fineSumsPath(series, digest));
}
// Both are there (a tree of an older publisher has no fine sums).
bool hasIndex(const std::string& gen, const std::string& series, const std::string& digest) {
    return isRegularFile(indexPath(gen, series, digest)) && isRegularFile(fineSumsPath(gen, series, digest));
}

util::Result<std::string> signedText(const SigningKey& key, const std::string& text) {
    auto sig = key.sign(text);
    if (!sig) return std::unexpected(sig.error());
    return text + protocol::signatureLine(*sig);
}

// The statement for a series' manifest: the one players see now when it
// still says the same with the same key, else a new one whose generation
// passes the last one (and the publish time, so that a tree published
// afresh after a loss still moves forward).
util::Result<std::string> seriesStatement(const SigningKey& key, const std::string& visible, const std::string& name,
                                          const std::string& manifest, std::int64_t now, bool& made) {
    made = false;
    const std::string digest = platform::sha256Hex(manifest);
    std::uint64_t generation = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1));
    if (!visible.empty()) {
        const std::string old = readOr(below(visible, layout::statementPath(name)));
        if (auto p = protocol::parseSeriesStatement(old)) {
            const auto& st = p->statement;
            if (st.key == key.publicKey() && st.series == name && st.manifestSha256 == digest) return old;
            generation = std::max(generation, st.generation + 1);
        }
    }
    protocol::SeriesStatement st{name, digest, generation, now, key.publicKey()};
    made = true;
    return signedText(key, protocol::unsignedText(st));
}

// The generation note for a series' manifest: with a key, the signed
// statement's generation, dated validFor seconds ahead and signed (the note
// players see now stands while it says the same and more than half of its
// time is left); without, the note players see now when it names the same
// manifest, else one past it (and at least the publish time, as for
// statements).
util::Result<std::string> generationNote(const SigningKey* key, const std::string& visible, const std::string& name,
                                         const std::string& manifest, const std::string& statement, std::int64_t now,
                                         std::int64_t validFor) {
    const std::string digest = platform::sha256Hex(manifest);
    std::optional<protocol::ParsedNote> old;
    if (!visible.empty())
        if (auto p = protocol::parseGenerationNote(readOr(below(visible, layout::generationNotePath(name)))))
            if (p->note.series == name) old = std::move(*p);
    if (key) {
        auto st = protocol::parseSeriesStatement(statement);
        if (!st) return util::fail("the statement of " + name + " can't be read back: " + st.error().text());
        if (old && old->note.key == key->publicKey() && old->note.manifestSha256 == digest &&
            old->note.generation == st->statement.generation && old->note.validUntil - now > validFor / 2)
            return readOr(below(visible, layout::generationNotePath(name)));
        protocol::GenerationNote n{name, digest, st->statement.generation, now + validFor, key->publicKey()};
        return signedText(*key, protocol::generationNoteText(n));
    }
    std::uint64_t generation = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1));
    if (old) {
        if (old->note.manifestSha256 == digest && !old->note.key)
            return protocol::generationNoteText(old->note);
        generation = std::max(generation, old->note.generation + 1);
    }
    return protocol::generationNoteText({name, digest, generation});
}

// The rotation statement to publish: a new one from `from`, else the one
// players see now while it still names the signing key.
util::Result<std::string> rotationStatement(const SigningKey* key, const SigningKey* from, const std::string& visible,
                                            std::int64_t now) {
    if (!key) return std::string();
    if (from) {
        protocol::RotationStatement r{from->publicKey(), key->publicKey(), now};
        return signedText(*from, protocol::unsignedText(r));
    }
    if (visible.empty()) return std::string();
    const std::string old = readOr(below(visible, layout::kRotationStatementPath));
    if (auto p = protocol::parseRotationStatement(old); p && p->statement.newKey == key->publicKey()) return old;
    return std::string();
}

// The statement for the community profile, kept while it still says the
// same with the same key, like a series' statement.
util::Result<std::string> profileStatement(const SigningKey& key, const std::string& visible,
                                           const std::string& profile, std::int64_t now) {
    const std::string digest = platform::sha256Hex(profile);
    std::uint64_t generation = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1));
    if (!visible.empty()) {
        const std::string old = readOr(below(visible, layout::kCommunityStatement));
        if (auto p = protocol::parseProfileStatement(old)) {
            const auto& st = p->statement;
            if (st.key == key.publicKey() && st.profileSha256 == digest) return old;
            generation = std::max(generation, st.generation + 1);
        }
    }
    protocol::ProfileStatement st{digest, generation, now, key.publicKey()};
    return signedText(key, protocol::unsignedText(st));
}

// The key that signed what players see now: of the first series (or the
// profile) that has a statement; nullopt when nothing is signed.
std::optional<platform::P256PublicKey> visibleSigningKey(const std::string& visible) {
    if (visible.empty()) return std::nullopt;
    for (const auto& name : namesOf(readOr(below(visible, layout::kSeriesList))))
        if (auto p = protocol::parseSeriesStatement(readOr(below(visible, layout::statementPath(name)))))
            return p->statement.key;
    if (auto p = protocol::parseProfileStatement(readOr(below(visible, layout::kCommunityStatement))))
        return p->statement.key;
    return std::nullopt;
}

// A manifest's entries by path (none when it can't be read).
std::map<std::string, protocol::FileInfo> entriesOf(const std::string& manifestText) {
    std::map<std::string, protocol::FileInfo> out;
    if (auto v = util::parseWhole(manifestText))
        if (auto list = protocol::fileInfoListFromJson(*v))
            for (auto& e : *list) out.emplace(e.RelativePath, std::move(e));
    return out;
}

// Per series, what players get that they did not have: files added, changed
// (another digest) and removed, against the manifests they see now.
std::vector<SeriesChanges> changesAgainst(const std::string& visible, const Publication& pub) {
    std::map<std::string, SeriesChanges> byName;
    for (std::size_t i = 0; i < pub.series.size(); ++i) {
        const std::string& name = pub.series[i].name;
        SeriesChanges c;
        c.name = name;
        const std::string& oldText = pub.previousManifests[i];
        auto before = entriesOf(oldText);
        const auto now = entriesOf(pub.manifests[i]);
        for (const auto& [path, e] : now) {
            auto it = before.find(path);
            if (it == before.end())
                c.added.push_back({path, e.Size});
            else if (it->second.Hash != e.Hash || it->second.Size != e.Size)
                c.changed.push_back({path, e.Size});
            if (it != before.end()) before.erase(it);
        }
        for (const auto& [path, e] : before) c.removed.push_back({path, e.Size});
        using State = SeriesChanges::State;
        c.state = oldText.empty() ? State::Added
                  : (c.added.empty() && c.changed.empty() && c.removed.empty()) ? State::Unchanged
                                                                                 : State::Changed;
        if (auto st = protocol::parseSeriesStatement(pub.statements[i])) c.statementGeneration = st->statement.generation;
        byName.emplace(name, std::move(c));
    }
    if (!visible.empty())
        for (const auto& name : namesOf(readOr(below(visible, layout::kSeriesList)))) {
            if (byName.contains(name)) continue;
            SeriesChanges c;
            c.name = name;
            c.state = SeriesChanges::State::Removed;
            for (const auto& [path, e] : entriesOf(readOr(below(visible, layout::manifestPath(name)))))
                c.removed.push_back({path, e.Size});
            byName.emplace(name, std::move(c));
        }
    std::vector<SeriesChanges> out;
    for (auto& [name, c] : byName) out.push_back(std::move(c));
    return out;
}

// One path that two series list with different content lands on one file of
// a player who syncs both (on Windows whatever its letter case): it would
// flip with every sync. Identical content is no conflict.
std::vector<std::string> pathConflicts(const std::vector<SourceSeries>& series,
                                       const std::unordered_map<const SourceFile*, std::string>& digests) {
    struct Seen {
        const SourceSeries* series;
        const SourceFile* file;
    };
    std::map<std::string, std::vector<Seen>> byPath;
    for (const auto& s : series)
        for (const auto& f : s.files) byPath[util::toLowerAscii(f.rel)].push_back({&s, &f});
    std::vector<std::string> out;
    for (const auto& [folded, seen] : byPath) {
        if (seen.size() < 2) continue;
        bool differ = false;
        for (const auto& x : seen)
            if (digests.at(x.file) != digests.at(seen.front().file)) differ = true;
        if (!differ) continue;
        std::string names;
        for (const auto& x : seen) names += (names.empty() ? "" : ", ") + x.series->name;
        out.push_back(seen.front().file->rel + ": listed with different content by " + names +
                      " (a player who syncs them all gets whichever synced last)");
    }
    return out;
}

// True when `visible` (a generation's folder) already shows exactly this.
bool showsAlready(const std::string& visible, const Publication& pub) {
    if (readOr(below(visible, layout::kSeriesList)) != pub.list) return false;
    if (readOr(below(visible, layout::kRotationStatementPath)) != pub.rotation) return false;
    if (readOr(below(visible, layout::kCommunityProfile)) != pub.community ||
        readOr(below(visible, layout::kCommunityStatement)) != pub.communityStatement)
        return false;
    for (std::size_t i = 0; i < pub.series.size(); ++i) {
        const SourceSeries& s = pub.series[i];
        if (pub.previousManifests[i] != pub.manifests[i] ||
            readOr(below(visible, layout::statementPath(s.name))) != pub.statements[i] ||
            readOr(below(visible, layout::generationNotePath(s.name))) != pub.notes[i])
            return false;
        for (std::string_view form : layout::kManifestForms | std::views::drop(1))  // the compressed twins
            if (!isRegularFile(below(visible, layout::manifestPath(s.name, form)))) return false;
        for (const auto& f : s.files) {
            if (wantsIndex(f, pub.blockIndexes) && !hasIndex(visible, s.name, pub.digests->at(&f))) return false;
            struct stat st {};
            if (::lstat(below(visible, layout::filePath(s.name, f.rel)).c_str(), &st) != 0 ||
                !stillServes(f, st, !pub.rehashed.contains(&f), pub.copies))
                return false;
        }
    }
    return true;
}

// Writes a whole generation into gen; previous is what players see now
// (files and manifests that did not change are linked from there).
class GenerationWriter {
public:
    // previous is empty when players see nothing yet; each use of it below tests for that. The
    // summary is borrowed and counted up as the writing goes on.
    GenerationWriter(std::string gen, std::string previous, PublishSummary& summary)
        : gen_(std::move(gen)), previous_(std::move(previous)), summary_(summary) {}

    util::Status write(const Publication& pub) {
        for (std::string_view folder : {layout::kManifestFolder, layout::kFileFolder, layout::kBlockIndexFolder})
            if (auto r = platform::makeFolders(below(gen_, folder)); !r) return r;
        for (std::size_t i = 0; i < pub.series.size(); ++i) {
            if (auto r = writeSeries(pub.series[i], pub.manifests[i], pub.previousManifests[i], pub.rehashed,
                                     pub.copies);
                !r)
                return r;
            if (auto r = writeIndexes(pub.series[i], pub); !r) return r;
            if (!pub.statements[i].empty())
                if (auto r = writeSmall(layout::statementPath(pub.series[i].name), pub.statements[i]); !r) return r;
            if (auto r = writeSmall(layout::generationNotePath(pub.series[i].name), pub.notes[i]); !r) return r;
        }
        if (!pub.rotation.empty())
            if (auto r = writeSmall(std::string(layout::kRotationStatementPath), pub.rotation); !r) return r;
        if (!pub.community.empty())
            if (auto r = writeSmall(std::string(layout::kCommunityProfile), pub.community); !r) return r;
        if (!pub.communityStatement.empty())
            if (auto r = writeSmall(std::string(layout::kCommunityStatement), pub.communityStatement); !r) return r;
        if (auto r = writeSmall(std::string(layout::kSeriesList), pub.list); !r) return r;
        if (!previous_.empty()) {
            std::unordered_set<std::string> now;
            for (const auto& s : pub.series) now.insert(s.name);
            for (auto& name : namesOf(readOr(below(previous_, layout::kSeriesList))))
                if (!now.contains(name)) summary_.removedSeries.push_back(std::move(name));
        }
        // Nothing is named before its content is on the disk.
        return flushFiles(written_);
    }

private:
    util::Status writeFile(const std::string& path, std::string_view bytes) {
        if (auto st = writeNewFile(path, bytes); !st) return st;
        written_.push_back(path);
        return {};
    }

    // A file players ask for again and again (series list, manifest,
    // statement), at rel. Caches revalidate these by modification time and
    // size (nginx's ETag and Last-Modified), so a new one that has the size
    // of the one before gets a later second than it, even when both were
    // written within the same second.
    util::Status writeSmall(const std::string& rel, std::string_view bytes) {
        const std::string path = below(gen_, rel);
        if (auto st = writeFile(path, bytes); !st) return st;
        struct stat now {}, before {};
        if (previous_.empty() || ::lstat(below(previous_, rel).c_str(), &before) != 0 ||
            ::lstat(path.c_str(), &now) != 0 || now.st_mtim.tv_sec > before.st_mtim.tv_sec)
            return {};
        const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return util::fail(util::fsError("set the time of", path, errno));
        return {};
    }

    // text: the series' manifest now; oldText: the one players see before.
    util::Status writeSeries(const SourceSeries& s, const std::string& text, const std::string& oldText,
                             const std::unordered_set<const SourceFile*>& rehashed, bool copies) {
        std::string lastDir;
        for (const auto& f : s.files) {
            const std::string target = below(gen_, layout::filePath(s.name, f.rel));
            const std::string before =
                previous_.empty() ? std::string() : below(previous_, layout::filePath(s.name, f.rel));
            std::string dir = target.substr(0, target.rfind('/'));
            if (dir != lastDir) {
                if (auto st = platform::makeFolders(dir); !st) return st;
                lastDir = std::move(dir);
            }
            auto how = placeFile(f, target, before, !rehashed.contains(&f), copies);
            if (!how) return std::unexpected(how.error());
            if (*how == Placement::Linked) summary_.linked++;
            if (*how == Placement::Copied) {
                summary_.copied++;
                written_.push_back(target);
            }
        }

        if (!previous_.empty() && oldText == text && linkManifests(previous_, gen_, s.name)) return {};

        auto gz = gzipBytes(text);
        if (!gz) return std::unexpected(gz.error());
        auto br = brotliBytes(text);
        if (!br) return std::unexpected(br.error());
        const std::string_view forms[] = {text, *gz, *br};
        for (std::size_t i = 0; i < layout::kManifestForms.size(); ++i)
            if (auto st = writeSmall(layout::manifestPath(s.name, layout::kManifestForms[i]), forms[i]); !st) return st;
        summary_.manifestsWritten++;
        if (!oldText.empty()) {
            std::unordered_set<std::string_view> now;
            for (const auto& f : s.files) now.insert(f.rel);
            for (const auto& rel : namedPaths(oldText))
                if (!now.contains(rel)) summary_.removedFiles++;
        }
        return {};
    }

    // Block indexes go into the generation with the files they describe:
    // players see an index only beside a manifest naming its file. One that
    // the generation before has already is linked, not made again.
    util::Status writeIndexes(const SourceSeries& s, const Publication& pub) {
        bool folder = false;
        for (const auto& f : s.files) {
            if (!wantsIndex(f, pub.blockIndexes)) continue;
            const std::string& digest = pub.digests->at(&f);
            if (!folder) {
                if (auto st = platform::makeFolders(below(gen_, layout::blockIndexFolderPath(s.name))); !st) return st;
                folder = true;
            }
            // The index and its fine sums; the counts are of indexes.
            for (auto [path, old, made, counts] :
                 {std::tuple{indexPath(gen_, s.name, digest),
                             previous_.empty() ? std::string() : indexPath(previous_, s.name, digest), &pub.indexes, 1},
                  std::tuple{fineSumsPath(gen_, s.name, digest),
                             previous_.empty() ? std::string() : fineSumsPath(previous_, s.name, digest),
                             &pub.fineSums, 0}}) {
                if (isRegularFile(path)) continue;  // another file with the same content
                struct stat st {};
                if (!old.empty() && ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::link(old.c_str(), path.c_str()) == 0) {
                    summary_.indexesKept += counts;
                    summary_.indexBytes += st.st_size;
                    continue;
                }
                auto it = made->find(digest);
                if (it == made->end()) continue;  // none could be made: whole downloads only
                if (auto w = writeFile(path, it->second); !w) return w;
                summary_.indexesWritten += counts;
                summary_.indexBytes += static_cast<std::int64_t>(it->second.size());
            }
        }
        return {};
    }

    // A series' unchanged manifest and its twins, as they are, from one
    // generation's folder into another: all three or none.
    static bool linkManifests(const std::string& from, const std::string& to, const std::string& series) {
        for (std::string_view form : layout::kManifestForms) {
            const std::string source = below(from, layout::manifestPath(series, form));
            if (!isRegularFile(source) ||
                ::link(source.c_str(), below(to, layout::manifestPath(series, form)).c_str()) != 0) {
                for (std::string_view f : layout::kManifestForms)
                    ::unlink(below(to, layout::manifestPath(series, f)).c_str());
                return false;
            }
        }
        return true;
    }

    std::string gen_, previous_;
    PublishSummary& summary_;
    std::vector<std::string> written_;  // to flush before the switch
};

// Every file and block index that folder (a generation laid out as players
// see it) holds for pub, also under its digest; returns the names.
util::Result<std::unordered_set<std::string>> addContent(ContentStore& store, const std::string& folder,
                                                         const Publication& pub) {
    std::unordered_set<std::string> named;
    for (const auto& s : pub.series) {
        for (const auto& f : s.files) {
            const std::string& digest = pub.digests->at(&f);
            if (named.insert(digest).second)
                if (auto st = store.add(digest, below(folder, layout::filePath(s.name, f.rel))); !st)
                    return std::unexpected(st.error());
            if (!wantsIndex(f, pub.blockIndexes)) continue;
            for (auto [index, extension] : {std::pair{indexPath(folder, s.name, digest), layout::kBlockIndexExtension},
                                            std::pair{fineSumsPath(folder, s.name, digest), layout::kFineSumsExtension}}) {
                std::string name = digest + std::string(extension);
                if (named.contains(name) || !isRegularFile(index)) continue;
                if (auto st = store.add(name, index); !st) return std::unexpected(st.error());
                named.insert(std::move(name));
            }
        }
    }
    if (auto st = store.addEmpty(); !st) return std::unexpected(st.error());
    store.sync();
    return named;
}

}  // namespace

util::Result<PublishSummary> publish(const PublishOptions& opt, PublishProgress& progress) {
    PublishSummary summary;
    auto source = resolveFolder(opt.source, true);
    if (!source) return std::unexpected(source.error());
    struct stat st {};
    if (::stat(source->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return util::fail("source " + opt.source + " is not a folder");
    auto out = resolveFolder(opt.out, false);
    if (!out) return std::unexpected(out.error());
    if (within(*out, *source))
        return util::fail("the output folder " + *out + " lies inside the source folder " + *source +
                          "; choose an output folder outside it");
    if (within(*source, *out))
        return util::fail("the source folder " + *source + " lies inside the output folder " + *out +
                          "; choose an output folder outside it");
    if (::stat(out->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return util::fail("output " + *out + " exists and is not a folder");

    // Keys are read before any work: a wrong key file fails at once.
    std::optional<SigningKey> signKey, rotateFrom;
    if (!opt.rotateFrom.empty() && opt.signKey.empty())
        return util::fail("--rotate-from needs --sign with the new key");
    if (!opt.signKey.empty()) {
        auto k = SigningKey::load(opt.signKey);
        if (!k) return std::unexpected(k.error());
        signKey.emplace(std::move(*k));
    }
    if (!opt.rotateFrom.empty()) {
        auto k = SigningKey::load(opt.rotateFrom);
        if (!k) return std::unexpected(k.error());
        if (k->publicKey() == signKey->publicKey()) return util::fail("--rotate-from names the same key as --sign");
        rotateFrom.emplace(std::move(*k));
    }

    // The profile given is checked before any work, like the keys.
    std::optional<std::string> communityGiven;
    if (!opt.communityFile.empty()) {
        if (opt.dropCommunity) return util::fail("--community and --no-community exclude each other");
        auto text = platform::readWholeFile(opt.communityFile);
        if (!text) return util::fail("--community " + opt.communityFile + ": " + text.error().text());
        auto profile = protocol::parseCommunityProfile(*text);
        if (!profile) return util::fail("--community " + opt.communityFile + ": " + profile.error().text());
        communityGiven = protocol::encodeCommunityProfile(*profile);
    }

    // A dry run writes nothing, not even the lock or the digest cache.
    TreeLock lock;
    if (!opt.dryRun) {
        if (auto r = platform::makeFolders(*out); !r) return std::unexpected(r.error());
        if (auto r = lock.take(*out + "/" + kLockName); !r) return std::unexpected(r.error());
    }
    summary.dryRun = opt.dryRun;

    SourceScan scan = scanSource(*source, ScanOptions{.allowOutsideLinks = opt.allowOutsideLinks, .out = *out});
    summary.warnings = std::move(scan.warnings);
    if (!scan.problems.empty()) return util::fail(problemList("cannot publish " + *source + ":", scan.problems));

    // Digests: remembered ones for files whose stamp did not move, the rest
    // hashed on every core.
    const std::string cachePath = *out + "/" + kCacheName;
    SourceDigestCache cache = SourceDigestCache::load(cachePath);
    auto tree = opt.dryRun ? util::Result<TreeLayout>(TreeLayout::inspect(*out)) : TreeLayout::open(*out);
    if (!tree) return std::unexpected(tree.error());
    // One publish without the key would drop every signature players check,
    // and those who pinned the key would refuse every series from then on.
    if (!signKey && !opt.allowUnsigned)
        if (auto signer = visibleSigningKey(tree->visible()))
            return util::fail("what players see now is signed (key " + protocol::keyId(*signer) +
                              "): publishing without --sign would drop every signature, and players who pinned "
                              "the key would refuse every series. Sign with --sign KEYFILE, or give --unsigned "
                              "to publish unsigned on purpose");
    std::unordered_map<const SourceFile*, std::string> digests;
    std::vector<HashJob> jobs;
    for (const auto& s : scan.series) {
        for (const auto& f : s.files) {
            summary.files++;
            summary.bytes += f.stamp.size;
            if (const std::string* d = cache.find(s.name, f.rel, f.stamp)) {
                digests.emplace(&f, *d);
                // A known digest whose index players don't have yet (a tree
                // from before indexes): read once more for the index alone.
                if (wantsIndex(f, opt.blockIndexes) &&
                    (tree->visible().empty() || !hasIndex(tree->visible(), s.name, *d)))
                    jobs.push_back(HashJob{&f, {}, {}, true, {}, true});
            } else {
                jobs.push_back(HashJob{&f, {}, {}, wantsIndex(f, opt.blockIndexes), {}, false});
            }
        }
    }
    for (const auto& j : jobs) progress.bytesToHash += j.file->stamp.size;
    progress.filesToHash = static_cast<std::int64_t>(jobs.size());
    progress.phase = PublishProgress::Hashing;
    unsigned workers = opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
    auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    progress.hashStartNs = nowNs();
    const std::int64_t readStartNs = opt.clock->wallNs();
    hashAll(jobs, workers, progress.hashed);
    progress.hashEndNs = nowNs();

    std::unordered_set<const SourceFile*> rehashed;
    std::vector<std::string> problems;
    std::unordered_map<std::string, protocol::BlockIndex> indexes;
    for (auto& j : jobs) {
        if (!j.error.empty()) {
            problems.push_back(j.error);
            continue;
        }
        if (j.index && j.index->sha256 == j.digest) indexes.emplace(j.digest, std::move(*j.index));
        if (j.indexOnly) continue;
        summary.hashedFiles++;
        summary.hashedBytes += j.file->stamp.size;
        rehashed.insert(j.file);
        digests.emplace(j.file, std::move(j.digest));
    }
    // Remembered digests were read long enough ago to pass the racy rule again.
    for (const auto& s : scan.series)
        for (const auto& f : s.files)
            if (auto it = digests.find(&f); it != digests.end())
                cache.put(s.name, f.rel, f.stamp, it->second, readStartNs);
    // The digests computed so far are kept even when the publish stops here.
    auto saved = opt.dryRun ? util::Status{} : cache.save(cachePath);
    if (!problems.empty()) return util::fail(problemList("cannot publish " + *source + ":", problems));
    if (!saved) return std::unexpected(saved.error());
    for (auto& conflict : pathConflicts(scan.series, digests))
        (opt.allowPathConflicts ? summary.warnings : problems).push_back(std::move(conflict));
    if (!problems.empty())
        return util::fail(problemList("cannot publish " + *source + ":", problems) +
                          "\n(give --allow-path-conflicts to publish them anyway)");

    progress.phase = PublishProgress::Writing;
    Publication pub{scan.series, {}, {}, {}, rehashed};
    pub.digests = &digests;
    pub.blockIndexes = opt.blockIndexes;
    pub.copies = opt.copyFiles;
    for (const auto& [digest, index] : indexes) {
        auto gz = gzipBytes(protocol::encodeBlockIndex(index));
        if (!gz) return std::unexpected(gz.error());
        pub.indexes.emplace(digest, std::move(*gz));
        pub.fineSums.emplace(digest, protocol::encodeFineSums(index));
    }
    json::array names;
    for (const auto& s : scan.series) {
        names.emplace_back(s.name);
        pub.manifests.push_back(manifestText(s, digests));
        pub.previousManifests.push_back(
            tree->visible().empty() ? std::string() : readOr(below(tree->visible(), layout::manifestPath(s.name))));
    }
    pub.list = util::toJson(names);

    const std::int64_t now = opt.clock->wallNs() / 1'000'000'000;
    for (std::size_t i = 0; i < scan.series.size(); ++i) {
        if (!signKey) {
            pub.statements.emplace_back();
            continue;
        }
        bool made = false;
        auto st = seriesStatement(*signKey, tree->visible(), scan.series[i].name, pub.manifests[i], now, made);
        if (!st) return std::unexpected(st.error());
        pub.statements.push_back(std::move(*st));
        if (made) summary.statementsSigned++;
    }
    for (std::size_t i = 0; i < scan.series.size(); ++i) {
        auto note = generationNote(signKey ? &*signKey : nullptr, tree->visible(), scan.series[i].name,
                                   pub.manifests[i], pub.statements[i], now, opt.validSeconds);
        if (!note) return std::unexpected(note.error());
        pub.notes.push_back(std::move(*note));
    }
    auto rotation =
        rotationStatement(signKey ? &*signKey : nullptr, rotateFrom ? &*rotateFrom : nullptr, tree->visible(), now);
    if (!rotation) return std::unexpected(rotation.error());
    pub.rotation = std::move(*rotation);
    const std::string visibleCommunity =
        tree->visible().empty() ? std::string() : readOr(below(tree->visible(), layout::kCommunityProfile));
    if (communityGiven)
        pub.community = std::move(*communityGiven);
    else if (!opt.dropCommunity && protocol::parseCommunityProfile(visibleCommunity))
        pub.community = visibleCommunity;
    if (signKey && !pub.community.empty()) {
        auto st = profileStatement(*signKey, tree->visible(), pub.community, now);
        if (!st) return std::unexpected(st.error());
        pub.communityStatement = std::move(*st);
    }
    summary.communityChanged = pub.community != visibleCommunity;
    summary.changes = changesAgainst(tree->visible(), pub);
    if (signKey) summary.keyId = protocol::keyId(signKey->publicKey());
    summary.series = static_cast<int>(scan.series.size());
    std::optional<ContentStore> store;
    if (!opt.dryRun) {
        auto opened = ContentStore::open(*out);
        if (!opened) return std::unexpected(opened.error());
        store.emplace(std::move(*opened));
    }
    std::unordered_set<std::string> named;
    if (tree->inLayout() && showsAlready(tree->visible(), pub)) {
        summary.unchanged = true;
        summary.generation = tree->number();
        if (store) {
            // A tree published before content was kept by digest gets it now.
            auto added = addContent(*store, tree->visible(), pub);
            if (!added) return std::unexpected(added.error());
            named = std::move(*added);
        }
    } else if (opt.dryRun) {
        summary.generation = tree->nextNumber();
    } else {
        auto gen = tree->create();
        if (!gen) return std::unexpected(gen.error());
        GenerationWriter writer(*gen, tree->visible(), summary);
        if (auto r = writer.write(pub); !r) {
            tree->discard(*gen);
            return std::unexpected(r.error());
        }
        // Under its digest before any manifest names it.
        auto added = addContent(*store, *gen, pub);
        if (!added) {
            tree->discard(*gen);
            return std::unexpected(added.error());
        }
        named = std::move(*added);
        // A switch that fails leaves gen unnamed; the next publish removes it.
        if (auto r = tree->switchTo(*gen); !r) return std::unexpected(r.error());
        if (auto r = tree->removeSuperseded(); !r)
            summary.warnings.push_back("the tree players saw before stays until the next publish: " + r.error().text());
        summary.generation = tree->number();
    }
    if (store) {
        if (auto r = store->settle(named, now, opt.graceSeconds); !r)
            summary.warnings.push_back("content past its grace period stays until the next publish: " +
                                       r.error().text());
        summary.contentRemoved = store->removed();
    }
    progress.phase = PublishProgress::Done;
    return summary;
}

}  // namespace velkar::publish

namespace velkar::publish {
namespace {

const char* stateName(SeriesChanges::State s) {
    switch (s) {
        case SeriesChanges::State::Added: return "added";
        case SeriesChanges::State::Changed: return "changed";
        case SeriesChanges::State::Unchanged: return "unchanged";
        case SeriesChanges::State::Removed: return "removed";
    }
    return "unchanged";
}

json::array fileList(const std::vector<FileChange>& files) {
    json::array out;
    for (const auto& f : files) {
        json::object o;
        o.emplace("relative_path", f.path);
        o.emplace("size", f.size);
        out.push_back(std::move(o));
    }
    return out;
}

std::string sizeText(std::int64_t bytes) {
    if (bytes < 1024) return counted(bytes, "byte");
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace

std::string counted(std::int64_t n, std::string_view noun) {
    std::string word(noun);
    if (n != 1 && noun != "series") word += noun.ends_with("x") || noun.ends_with("s") ? "es" : "s";
    return std::to_string(n) + " " + word;
}

std::string changesJson(const PublishSummary& s) {
    json::object o;
    o.emplace("dry_run", s.dryRun);
    o.emplace("unchanged", s.unchanged);
    o.emplace("generation", s.generation);
    o.emplace("signed", !s.keyId.empty());
    o.emplace("key_id", s.keyId);
    o.emplace("community_changed", s.communityChanged);
    json::array series;
    for (const auto& c : s.changes) {
        json::object e;
        e.emplace("name", c.name);
        e.emplace("state", stateName(c.state));
        e.emplace("statement_generation", c.statementGeneration);
        e.emplace("added", fileList(c.added));
        e.emplace("changed", fileList(c.changed));
        e.emplace("removed", fileList(c.removed));
        series.push_back(std::move(e));
    }
    o.emplace("series", std::move(series));
    return util::toJson(o) + "\n";
}

std::string changesText(const PublishSummary& s) {
    std::string out;
    if (s.dryRun)
        out += s.unchanged ? "dry run: nothing would change; players keep generation " + std::to_string(s.generation)
                           : "dry run: nothing written; publishing would make generation " +
                                 std::to_string(s.generation);
    else
        out += (s.unchanged ? "players keep generation " : "players now get generation ") +
               std::to_string(s.generation);
    out += s.keyId.empty() ? ", unsigned\n" : ", signed with key " + s.keyId + "\n";
    auto list = [&out](char mark, const std::vector<FileChange>& files) {
        for (const auto& f : files)
            out += std::string("  ") + mark + " " + util::escapeControls(f.path) + " (" + sizeText(f.size) + ")\n";
    };
    for (const auto& c : s.changes) {
        const std::string name = util::escapeControls(c.name);
        std::int64_t bytes = 0;
        for (const auto* files : {&c.added, &c.changed})
            for (const auto& f : *files) bytes += f.size;
        switch (c.state) {
            case SeriesChanges::State::Unchanged: out += name + ": unchanged\n"; continue;
            case SeriesChanges::State::Removed:
                out += name + ": removed (" + counted(static_cast<std::int64_t>(c.removed.size()), "file") + ")\n";
                continue;
            case SeriesChanges::State::Added:
                out += name + ": new, " + counted(static_cast<std::int64_t>(c.added.size()), "file") + " (" +
                       sizeText(bytes) + ")\n";
                break;
            case SeriesChanges::State::Changed: {
                // "2 files added, 1 changed", "1 file removed": only what happened.
                std::string parts;
                for (auto [files, what] : {std::pair{&c.added, " added"}, {&c.changed, " changed"},
                                           {&c.removed, " removed"}}) {
                    if (files->empty()) continue;
                    const auto n = static_cast<std::int64_t>(files->size());
                    parts += (parts.empty() ? counted(n, "file") : ", " + std::to_string(n)) + what;
                }
                out += name + ": " + parts + (bytes ? " (" + sizeText(bytes) + " to download)" : "") + "\n";
                break;
            }
        }
        list('+', c.added);
        list('~', c.changed);
        list('-', c.removed);
    }
    if (s.communityChanged) out += "community profile: changed\n";
    return out;
}

}  // namespace velkar::publish
