/*
 * Turns a ledger into text with one record per line and back, and keeps that text, with copies of
 * replaced or changed files, in one folder per installation root. The folder's name is a hash of
 * the normalized root, so the store's paths depend on that one spelling rule. Writer and reader
 * share an order: series lines hand out the numbers that file and listing lines refer to, so they
 * come first. Loading, saving and copying don't take the root's lock themselves; the caller takes
 * it through lock() and holds it across the whole read, change and save.
 */
#include "sync/ledger.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/sha256.hpp"
#include "sync/detail/part_lock.hpp"
#include "sync/detail/record_lines.hpp"
#include "util/fs_error.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace fs = std::filesystem;
namespace {

// A ledger larger than this is not read: it would name millions of files.
constexpr std::size_t kMaxLedger = 256 * 1024 * 1024;

// The bytes of a file copied to `to` (made fresh), flushed to the disk.
util::Status copyFile(const std::string& from, const std::string& to) {
    // The source is opened before the target is made, so a source that can't be opened leaves no
    // empty file at `to`.
    auto in = platform::File::open(from, platform::File::Mode::ReadRegular);
    if (!in) return util::fail(util::fsError("open", from, in.error()));
    auto out = platform::File::open(to, platform::File::Mode::Fresh);
    if (!out) return util::fail(util::fsError("open", to, out.error()));
    std::string buf(256 * 1024, '\0');
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) {
            // Closed before it is removed, since Windows may refuse to delete a file that is still
            // open. No half-written copy stays behind under the target's name.
            out->close();
            platform::removeFile(to);
            return util::fail(util::fsError("read", from, n.error()));
        }
        if (*n == 0) break;
        if (int e = out->writeAll(buf.data(), *n); e != 0) {
            out->close();
            platform::removeFile(to);
            return util::fail(util::fsError("write", to, e));
        }
    }
    (void)out->sync();
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // copy and the target is dropped.
    if (int e = out->close(); e != 0) {
        platform::removeFile(to);
        return util::fail(util::fsError("close", to, e));
    }
    return {};
}

// Moves a file, by a rename where both names are on one file system and
// by a copy and a removal otherwise.
util::Status moveFile(const std::string& from, const std::string& to) {
    // Any failed rename, not just one across file systems, falls through to the copy. Both steps
    // would replace what is at `to`, so callers pick a free name first.
    if (platform::renameReplacing(from, to) == 0) return {};
    if (auto st = copyFile(from, to); !st) return st;
    if (int e = platform::removeFile(from); e != 0) {
        // The source could not be removed, so the copy goes again: after a failure the file is
        // still at `from`, not in two places.
        platform::removeFile(to);
        return util::fail(util::fsError("remove", from, e));
    }
    return {};
}

// A name below `folder` for rel that nothing holds yet: rel itself, else
// rel with ".1", ".2", … added.
std::string freeName(const std::string& folder, const std::string& rel) {
    // The number goes after the extension: with "data/a.pak" taken, the next name is
    // "data/a.pak.1". The name is checked but not reserved, so it stays free only while other
    // processes are kept out by the root's lock.
    const std::string base = folder + "/" + rel;
    if (!platform::entryKind(base, false)) return base;
    for (int n = 1;; ++n) {
        std::string candidate = base + "." + std::to_string(n);
        if (!platform::entryKind(candidate, false)) return candidate;
    }
}

std::int64_t folderBytes(const std::string& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    // The error_code forms keep the walk from throwing. A folder that doesn't exist sets ec at
    // once and gives 0; an error later on ends the walk with the sum so far.
    for (fs::recursive_directory_iterator it(util::pathFromUtf8(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sizeEc;
        if (it->is_regular_file(sizeEc)) {
            const auto n = it->file_size(sizeEc);
            if (!sizeEc) total += static_cast<std::int64_t>(n);
        }
    }
    return total;
}

// One spelling of a root for the ledger's folder: no trailing separator and,
// where '\\' separates too (Windows), '/' throughout and lower case (its
// file systems ignore case).
std::string rootKey(std::string_view root) {
    // On Windows "D:\Games\" becomes "d:/games": separators are unified first so that the loop
    // below also trims a trailing '\\'. A lone "/" stays, because a name of one character isn't
    // cut.
    std::string k(root);
    const bool windows = platform::kPathSeparators.find('\\') != std::string_view::npos;
    if (windows) {
        std::replace(k.begin(), k.end(), '\\', '/');
        k = util::toLowerAscii(k);
    }
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

}  // namespace

// The pointer leads into listings, so it holds only until that vector changes, for instance when
// listingFor adds a series.
const SeriesListing* Ledger::listing(std::string_view server, std::string_view series) const {
    for (const auto& l : listings)
        if (l.server == server && l.series == series) return &l;
    return nullptr;
}

SeriesListing& Ledger::listingFor(std::string_view server, std::string_view series) {
    for (auto& l : listings)
        if (l.server == server && l.series == series) return l;
    // The new listing is empty, and adding it may move the others: references and pointers taken
    // from listings earlier must not be used after this.
    listings.push_back(SeriesListing{std::string(server), std::string(series), {}});
    return listings.back();
}

std::optional<std::pair<const SeriesListing*, std::string>> Ledger::otherListing(
    std::string_view server, std::string_view series, const std::string& path,
    const std::function<bool(std::string_view server)>& movedFrom) const {
    for (const auto& l : listings) {
        // Both ways of being skipped need the same series name. Another series on the same server
        // therefore still counts, and so does a series of the same name on a server movedFrom
        // doesn't accept.
        if (l.series == series && (l.server == server || (movedFrom && movedFrom(l.server)))) continue;
        // The first match in the order of listings wins. The digest is handed back as a copy and
        // may be "", while the listing is a pointer into this ledger.
        if (auto it = l.files.find(path); it != l.files.end()) return std::make_pair(&l, it->second);
    }
    return std::nullopt;
}

void Ledger::addFolder(const std::string& rel) {
    // folders stays sorted and free of duplicates, which the binary search in createdFolder relies
    // on; adding to the vector directly would break it.
    auto it = std::lower_bound(folders.begin(), folders.end(), rel);
    if (it == folders.end() || *it != rel) folders.insert(it, rel);
}

bool Ledger::createdFolder(const std::string& rel) const {
    return std::binary_search(folders.begin(), folders.end(), rel);
}

namespace {
constexpr std::string_view kLedgerHead = "velkar-ledger";
}  // namespace

namespace {

// One line per record (see detail/record_lines.hpp): the head with the
// format, the root, a numbered line per (server, series), then every file,
// every listed path, every created folder, and "end". Handed to out in
// pieces of about `piece` bytes; stops once out returns false. Without out,
// the whole text is written into whole.
void writeLedgerText(const Ledger& l, std::size_t piece, const platform::PieceWriter* out, std::string* whole) {
    using detail::appendField;
    // These are views into the ledger's own strings, so the ledger must not change while its text
    // is being written.
    std::vector<std::pair<std::string_view, std::string_view>> seriesIds;
    auto idOf = [&](std::string_view server, std::string_view series) {
        for (std::size_t i = 0; i < seriesIds.size(); ++i)
            if (seriesIds[i].first == server && seriesIds[i].second == series) return i;
        seriesIds.emplace_back(server, series);
        return seriesIds.size() - 1;
    };
    // The series are numbered, and (for one piece) the text's length
    // estimated, first: the text is then written once into its own buffer
    // (a ledger of many thousand files is never held twice).
    std::size_t length = l.root.size() + 64;
    // This pass gives every series its number, in order of first appearance, files before
    // listings. Later calls of idOf only look numbers up, so no series can turn up after the
    // series lines are written.
    for (const auto& [path, f] : l.files) {
        idOf(f.server, f.series);
        length += path.size() + f.digest.size() + f.original.size() + 40;
    }
    for (const auto& s : l.listings) {
        idOf(s.server, s.series);
        for (const auto& [path, digest] : s.files) length += path.size() + digest.size() + 20;
    }
    for (const auto& f : l.folders) length += f.size() + 10;
    for (const auto& [server, series] : seriesIds) length += server.size() + series.size() + 20;
    std::string own;
    // Without out the text grows directly in the caller's string and `own` stays empty.
    std::string& buf = out ? own : *whole;
    buf.clear();
    // The line that crosses the piece size is appended before the buffer is handed out, hence the
    // slack. Both sizes are only reservations, and a longer text still fits.
    buf.reserve(out ? piece + 4096 : length);
    bool writing = true;
    // After each line: a full piece goes out.
    auto line = [&] {
        buf.push_back('\n');
        if (out && buf.size() >= piece && writing) {
            // Once out has refused a piece, nothing more is handed to it; the loops over files and
            // listed paths then return early.
            writing = (*out)(buf);
            buf.clear();
        }
    };
    buf += kLedgerHead;
    buf += " " + std::to_string(Ledger::kFormat);
    line();
    buf += "root";
    appendField(buf, l.root);
    line();
    for (std::size_t i = 0; i < seriesIds.size(); ++i) {
        buf += "series";
        // The number equals the line's position among the series lines, and parseLedger refuses
        // anything else.
        appendField(buf, std::to_string(i));
        appendField(buf, seriesIds[i].first);
        appendField(buf, seriesIds[i].second);
        line();
    }
    for (const auto& [path, f] : l.files) {
        if (!writing) return;
        buf += "file";
        appendField(buf, std::to_string(idOf(f.server, f.series)));
        appendField(buf, std::to_string(f.size));
        appendField(buf, f.digest);
        appendField(buf, f.original);
        appendField(buf, path);
        line();
    }
    for (const auto& s : l.listings) {
        const std::string id = std::to_string(idOf(s.server, s.series));
        // Written even when the series lists no files, so that an empty listing survives the round
        // trip and isn't taken for a series without one.
        buf += "listing";
        appendField(buf, id);
        line();
        for (const auto& [path, digest] : s.files) {
            if (!writing) return;
            buf += "listed";
            appendField(buf, id);
            appendField(buf, digest);
            appendField(buf, path);
            line();
        }
    }
    for (const auto& f : l.folders) {
        buf += "folder";
        appendField(buf, f);
        line();
    }
    // parseLedger refuses a text without this line, which is how a cut-off ledger is told from a
    // short one.
    buf += "end\n";
    if (out && writing) (*out)(buf);
}

// What the ledger is written in when it is saved without its text at hand.
constexpr std::size_t kSavePiece = 64 * 1024;

}  // namespace

std::string ledgerText(const Ledger& l) {
    std::string text;
    // The piece size has no effect when there is no writer to hand pieces to.
    writeLedgerText(l, 0, nullptr, &text);
    return text;
}

util::Result<Ledger> parseLedger(std::string_view text) {
    const std::string head = std::string(kLedgerHead) + " ";
    if (!text.starts_with(head)) return util::fail("ledger: not a ledger");
    const auto nl = text.find('\n');
    // For "velkar-ledger 1" the head with its space is 14 characters and the newline is at 15,
    // which leaves "1". Without a newline the format is empty and refused below, so nl + 1 is only
    // used with a real position.
    const std::string_view format = text.substr(head.size(), nl == std::string_view::npos ? 0 : nl - head.size());
    if (format != std::to_string(Ledger::kFormat)) return util::fail("ledger: format " + std::string(format) + " is not known");
    detail::RecordReader lines(text.substr(nl + 1));
    Ledger l;
    std::vector<std::pair<std::string, std::string>> series;
    auto seriesOf = [&](std::string_view id) -> const std::pair<std::string, std::string>* {
        // Gives null for a field that isn't a number and for a series not declared yet. The
        // pointer must be used before the next series line, which may move the vector.
        auto n = detail::unsignedField(id);
        return n && *n < series.size() ? &series[*n] : nullptr;
    };
    bool ended = false, haveRoot = false;
    const util::Error damaged("ledger: damaged");
    while (auto f = lines.next()) {
        const auto& r = *f;
        // Anything after the end record counts as damage, even a record that would be valid by
        // itself.
        if (ended) return std::unexpected(damaged);
        auto field = [&](std::size_t i) { return detail::unescapeField(r[i]); };
        if (r[0] == "end" && r.size() == 1) {
            ended = true;
        } else if (r[0] == "root" && r.size() == 2 && !haveRoot) {
            auto root = field(1);
            if (!root) return std::unexpected(damaged);
            l.root = std::move(*root);
            haveRoot = true;
        } else if (r[0] == "series" && r.size() == 4 && detail::unsignedField(r[1]) == series.size()) {
            // Reached only when the line's number equals the count so far: 0 first, then 1. A gap
            // or a repeat ends in the last branch as damage, so numbers can serve as indexes.
            auto server = field(2), name = field(3);
            if (!server || !name) return std::unexpected(damaged);
            series.emplace_back(std::move(*server), std::move(*name));
        } else if (r[0] == "file" && r.size() == 6) {
            const auto* s = seriesOf(r[1]);
            auto size = detail::numberField(r[2]);
            auto digest = field(3), original = field(4), path = field(5);
            if (!s || !size || !digest || !original || !path) return std::unexpected(damaged);
            // A path named twice keeps its last record.
            l.files[std::move(*path)] = LedgerFile{s->first, s->second, *size, std::move(*digest), std::move(*original)};
        } else if (r[0] == "listing" && r.size() == 2) {
            const auto* s = seriesOf(r[1]);
            if (!s) return std::unexpected(damaged);
            // Called for its effect: it creates the listing even if no listed line follows.
            l.listingFor(s->first, s->second);
        } else if (r[0] == "listed" && r.size() == 4) {
            const auto* s = seriesOf(r[1]);
            auto digest = field(2), path = field(3);
            if (!s || !digest || !path) return std::unexpected(damaged);
            l.listingFor(s->first, s->second).files[std::move(*path)] = std::move(*digest);
        } else if (r[0] == "folder" && r.size() == 2) {
            auto path = field(1);
            if (!path) return std::unexpected(damaged);
            // Goes through addFolder, so the vector ends up sorted whatever order the lines had.
            l.addFolder(*path);
        } else {
            // Also reached by a known record with the wrong number of fields or a second root
            // line. Nothing is skipped, because a removal must not be decided from half a ledger.
            return std::unexpected(damaged);
        }
    }
    if (!ended || !haveRoot || lines.cutShort()) return std::unexpected(damaged);
    return l;
}

std::string LedgerStore::folderOf(std::string_view root) const {
    const std::string key = rootKey(root);
    // The first 12 bytes give a name of 24 hex digits. Changing this or rootKey would give
    // existing roots another folder, and their ledgers would no longer be found.
    const auto d = platform::Sha256::of(key.data(), key.size());
    return folder_ + "/" + util::hexLower(d.data(), 12);
}

util::Result<LedgerLock> LedgerStore::lock(const util::Context& ctx, std::string_view root) const {
    const std::string folder = folderOf(root);
    if (auto st = platform::makeFolders(folder, 0700); !st) return std::unexpected(st.error());
    // The lock is a file of its own because save replaces ledger.json by a rename, and a lock held
    // on the replaced file would not cover the new one. The folder has to exist first.
    auto f = openLockedPart(ctx, folder + "/lock");
    if (!f) return std::unexpected(f.error());
    return LedgerLock(std::move(*f));
}

util::Result<Ledger> LedgerStore::load(std::string_view root, bool* exists, std::string* textOut) const {
    // Both outputs are reset before anything can fail. After an error exists is therefore false
    // too, so callers must look at the result before taking that to mean there is no ledger yet.
    if (exists) *exists = false;
    if (textOut) textOut->clear();
    const std::string path = ledgerFile(root);
    if (!platform::entryKind(path, false)) {
        Ledger fresh;
        fresh.root = std::string(root);
        return fresh;
    }
    auto text = platform::readWholeFile(path, kMaxLedger);
    if (!text) return std::unexpected(text.error());
    auto l = parseLedger(*text);
    if (!l) return util::fail(util::Error::wrap(path + ": ", l.error()));
    // Against a collision of the folder's name.
    if (rootKey(l->root) != rootKey(root)) return util::fail(path + ": ledger of another root (" + l->root + ")");
    // Set only after the text was read, parsed and found to belong to this root.
    if (exists) *exists = true;
    if (textOut) *textOut = std::move(*text);
    return l;
}

util::Status LedgerStore::save(const Ledger& l, std::string_view text) const {
    const std::string folder = folderOf(l.root);
    if (auto st = platform::makeFolders(folder, 0700); !st) return st;
    const platform::ReplaceOptions opt{.syncBeforeRename = true, .privateTemp = true};
    // A given text is written as it is, without being compared with l. Empty means not given,
    // which is unambiguous since a ledger's text has at least its head.
    if (!text.empty()) return platform::replaceFile(ledgerFile(l.root), text, opt);
    return platform::replaceFileWith(
        ledgerFile(l.root), [&](const platform::PieceWriter& write) { writeLedgerText(l, kSavePiece, &write, nullptr); },
        opt);
}

std::int64_t LedgerStore::originalsBytes(std::string_view root) const { return folderBytes(originalsFolder(root)); }

std::string LedgerStore::keepOriginal(std::string_view root, const std::string& from, const std::string& rel,
                                      std::int64_t size, std::int64_t& storeBytes) const {
    const std::string store = originalsFolder(root);
    // Checked before copying, and a store filled exactly to the limit is allowed: with 3 GiB held,
    // a file of 1 GiB is kept and one a byte larger is not.
    if (storeBytes + size > kMaxOriginalsBytes) {
        util::logf("Warnung: Ablage der Originaldateien ist voll; {} wird ohne Kopie ersetzt", rel);
        return {};
    }
    const std::string to = freeName(store, rel);
    // rel may contain folders, so the parent inside the store is made along with the store itself.
    if (auto st = platform::makeFolders(platform::parentFolder(to), 0700); !st) {
        util::logf("Warnung: Original von {} konnte nicht aufbewahrt werden: {}", rel, st.error().text());
        return {};
    }
    if (auto st = copyFile(from, to); !st) {
        util::logf("Warnung: Original von {} konnte nicht aufbewahrt werden: {}", rel, st.error().text());
        return {};
    }
    // Counted only after the copy succeeded. The running sum spares the caller a new walk through
    // the store for every file.
    storeBytes += size;
    // Cuts off the store's folder and the '/', leaving a name such as "data/a.pak.1". That is the
    // form restoreOriginal expects.
    return to.substr(store.size() + 1);
}

util::Status LedgerStore::restoreOriginal(std::string_view root, const std::string& name,
                                          const std::string& to) const {
    // name must be one that keepOriginal returned; its "" means that nothing was kept and must not
    // be passed here.
    const std::string from = originalsFolder(root) + "/" + name;
    if (auto dir = platform::parentFolder(to); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    // Through a name beside the target, so the target changes in one step.
    const std::string beside = to + ".part";
    // A copy rather than a move, so the original stays in the store until the target has been
    // replaced. If either step fails, it is still there.
    if (auto st = copyFile(from, beside); !st) return st;
    if (int e = platform::renameReplacing(beside, to); e != 0) {
        platform::removeFile(beside);
        return util::fail(util::fsError("rename", beside, e));
    }
    // The target holds the original by now, so the stored copy can go.
    platform::removeFile(from);
    return {};
}

util::Result<std::string> LedgerStore::backUp(std::string_view root, const std::string& from, const std::string& rel,
                                              bool keepSource) const {
    // A free name keeps earlier backups of the same path from being overwritten.
    const std::string to = freeName(backupFolder(root), rel);
    if (auto st = platform::makeFolders(platform::parentFolder(to), 0700); !st) return std::unexpected(st.error());
    // On failure the source is still in place either way, since moveFile gives it up only after
    // the copy is complete.
    auto st = keepSource ? copyFile(from, to) : moveFile(from, to);
    if (!st) return std::unexpected(st.error());
    // The full path, unlike keepOriginal, which returns a name inside its store.
    return to;
}

}  // namespace velkar::sync
