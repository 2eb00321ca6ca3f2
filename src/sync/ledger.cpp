#include "sync/ledger.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "platform/sha256.hpp"
#include "sync/detail/part_lock.hpp"
#include "util/fs_error.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace json = util::json;
namespace fs = std::filesystem;
namespace {

// A ledger larger than this is not read: it would name millions of files.
constexpr std::size_t kMaxLedger = 256 * 1024 * 1024;

const json::value* member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

bool readText(const json::object& o, std::string_view key, std::string& out) {
    const auto* v = member(o, key);
    if (!v || !v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

// The bytes of a file copied to `to` (made fresh), flushed to the disk.
util::Status copyFile(const std::string& from, const std::string& to) {
    auto in = platform::File::open(from, platform::File::Mode::ReadRegular);
    if (!in) return util::fail(util::fsError("open", from, in.error()));
    auto out = platform::File::open(to, platform::File::Mode::Fresh);
    if (!out) return util::fail(util::fsError("open", to, out.error()));
    std::string buf(256 * 1024, '\0');
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) {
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
    if (int e = out->close(); e != 0) {
        platform::removeFile(to);
        return util::fail(util::fsError("close", to, e));
    }
    return {};
}

// Moves a file, by a rename where both names are on one file system and
// by a copy and a removal otherwise.
util::Status moveFile(const std::string& from, const std::string& to) {
    if (platform::renameReplacing(from, to) == 0) return {};
    if (auto st = copyFile(from, to); !st) return st;
    if (int e = platform::removeFile(from); e != 0) {
        platform::removeFile(to);
        return util::fail(util::fsError("remove", from, e));
    }
    return {};
}

// A name below `folder` for rel that nothing holds yet: rel itself, else
// rel with ".1", ".2", … added.
std::string freeName(const std::string& folder, const std::string& rel) {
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

const SeriesListing* Ledger::listing(std::string_view server, std::string_view series) const {
    for (const auto& l : listings)
        if (l.server == server && l.series == series) return &l;
    return nullptr;
}

SeriesListing& Ledger::listingFor(std::string_view server, std::string_view series) {
    for (auto& l : listings)
        if (l.server == server && l.series == series) return l;
    listings.push_back(SeriesListing{std::string(server), std::string(series), {}});
    return listings.back();
}

std::optional<std::pair<const SeriesListing*, std::string>> Ledger::otherListing(std::string_view server,
                                                                                std::string_view series,
                                                                                const std::string& path) const {
    for (const auto& l : listings) {
        if (l.server == server && l.series == series) continue;
        if (auto it = l.files.find(path); it != l.files.end()) return std::make_pair(&l, it->second);
    }
    return std::nullopt;
}

void Ledger::addFolder(const std::string& rel) {
    auto it = std::lower_bound(folders.begin(), folders.end(), rel);
    if (it == folders.end() || *it != rel) folders.insert(it, rel);
}

bool Ledger::createdFolder(const std::string& rel) const {
    return std::binary_search(folders.begin(), folders.end(), rel);
}

std::string ledgerText(const Ledger& l) {
    json::object o;
    o["format"] = Ledger::kFormat;
    o["root"] = l.root;
    json::array files;
    files.reserve(l.files.size());
    for (const auto& [path, f] : l.files) {
        json::object e;
        e["path"] = path;
        e["server"] = f.server;
        e["series"] = f.series;
        e["size"] = f.size;
        e["hash"] = f.digest;
        if (!f.original.empty()) e["original"] = f.original;
        files.push_back(std::move(e));
    }
    o["files"] = std::move(files);
    json::array folders;
    for (const auto& f : l.folders) folders.push_back(json::string(f));
    o["folders"] = std::move(folders);
    json::array listings;
    for (const auto& s : l.listings) {
        json::object e;
        e["server"] = s.server;
        e["series"] = s.series;
        json::object listed;
        for (const auto& [path, digest] : s.files) listed[path] = digest;
        e["files"] = std::move(listed);
        listings.push_back(std::move(e));
    }
    o["listings"] = std::move(listings);
    return util::toJson(o) + "\n";
}

util::Result<Ledger> parseLedger(std::string_view text) {
    auto v = util::parseWhole(text, 8);
    if (!v || !v->is_object()) return util::fail("ledger: not a JSON object");
    const auto& o = v->get_object();
    const auto* format = member(o, "format");
    if (!format || !format->is_int64()) return util::fail("ledger: no format");
    if (format->get_int64() != Ledger::kFormat)
        return util::fail("ledger: format " + std::to_string(format->get_int64()) + " is not known");
    Ledger l;
    if (!readText(o, "root", l.root)) return util::fail("ledger: no root");
    const auto* files = member(o, "files");
    const auto* folders = member(o, "folders");
    const auto* listings = member(o, "listings");
    if (!files || !files->is_array() || !folders || !folders->is_array() || !listings || !listings->is_array())
        return util::fail("ledger: damaged");
    for (const auto& e : files->get_array()) {
        if (!e.is_object()) return util::fail("ledger: damaged file entry");
        const auto& eo = e.get_object();
        std::string path;
        LedgerFile f;
        const auto* size = member(eo, "size");
        if (!readText(eo, "path", path) || !readText(eo, "server", f.server) || !readText(eo, "series", f.series) ||
            !readText(eo, "hash", f.digest) || !size || !size->is_int64())
            return util::fail("ledger: damaged file entry");
        f.size = size->get_int64();
        (void)readText(eo, "original", f.original);
        l.files.emplace(std::move(path), std::move(f));
    }
    for (const auto& e : folders->get_array()) {
        if (!e.is_string()) return util::fail("ledger: damaged folder entry");
        l.folders.emplace_back(e.get_string());
    }
    std::sort(l.folders.begin(), l.folders.end());
    for (const auto& e : listings->get_array()) {
        if (!e.is_object()) return util::fail("ledger: damaged listing");
        const auto& eo = e.get_object();
        SeriesListing s;
        const auto* listed = member(eo, "files");
        if (!readText(eo, "server", s.server) || !readText(eo, "series", s.series) || !listed || !listed->is_object())
            return util::fail("ledger: damaged listing");
        for (const auto& m : listed->get_object()) {
            if (!m.value().is_string()) return util::fail("ledger: damaged listing");
            s.files.emplace(std::string(m.key()), std::string(m.value().get_string()));
        }
        l.listings.push_back(std::move(s));
    }
    return l;
}

std::string LedgerStore::folderOf(std::string_view root) const {
    const std::string key = rootKey(root);
    const auto d = platform::Sha256::of(key.data(), key.size());
    return folder_ + "/" + util::hexLower(d.data(), 12);
}

util::Result<LedgerLock> LedgerStore::lock(const util::Context& ctx, std::string_view root) const {
    const std::string folder = folderOf(root);
    if (auto st = platform::makeFolders(folder, 0700); !st) return std::unexpected(st.error());
    auto f = openLockedPart(ctx, folder + "/lock");
    if (!f) return std::unexpected(f.error());
    return LedgerLock(std::move(*f));
}

util::Result<Ledger> LedgerStore::load(std::string_view root, bool* exists) const {
    if (exists) *exists = false;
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
    if (exists) *exists = true;
    return l;
}

util::Status LedgerStore::save(const Ledger& l) const {
    const std::string folder = folderOf(l.root);
    if (auto st = platform::makeFolders(folder, 0700); !st) return st;
    return platform::replaceFile(ledgerFile(l.root), ledgerText(l), {.syncBeforeRename = true, .privateTemp = true});
}

std::int64_t LedgerStore::originalsBytes(std::string_view root) const { return folderBytes(originalsFolder(root)); }

std::string LedgerStore::keepOriginal(std::string_view root, const std::string& from, const std::string& rel,
                                      std::int64_t size, std::int64_t& storeBytes) const {
    const std::string store = originalsFolder(root);
    if (storeBytes + size > kMaxOriginalsBytes) {
        util::logf("Warnung: Ablage der Originaldateien ist voll; {} wird ohne Kopie ersetzt", rel);
        return {};
    }
    const std::string to = freeName(store, rel);
    if (auto st = platform::makeFolders(platform::parentFolder(to), 0700); !st) {
        util::logf("Warnung: Original von {} konnte nicht aufbewahrt werden: {}", rel, st.error().text());
        return {};
    }
    if (auto st = copyFile(from, to); !st) {
        util::logf("Warnung: Original von {} konnte nicht aufbewahrt werden: {}", rel, st.error().text());
        return {};
    }
    storeBytes += size;
    return to.substr(store.size() + 1);
}

util::Status LedgerStore::restoreOriginal(std::string_view root, const std::string& name,
                                          const std::string& to) const {
    const std::string from = originalsFolder(root) + "/" + name;
    if (auto dir = platform::parentFolder(to); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    // Through a name beside the target, so the target changes in one step.
    const std::string beside = to + ".part";
    if (auto st = copyFile(from, beside); !st) return st;
    if (int e = platform::renameReplacing(beside, to); e != 0) {
        platform::removeFile(beside);
        return util::fail(util::fsError("rename", beside, e));
    }
    platform::removeFile(from);
    return {};
}

util::Result<std::string> LedgerStore::backUp(std::string_view root, const std::string& from, const std::string& rel,
                                              bool keepSource) const {
    const std::string to = freeName(backupFolder(root), rel);
    if (auto st = platform::makeFolders(platform::parentFolder(to), 0700); !st) return std::unexpected(st.error());
    auto st = keepSource ? copyFile(from, to) : moveFile(from, to);
    if (!st) return std::unexpected(st.error());
    return to;
}

}  // namespace velkar::sync
