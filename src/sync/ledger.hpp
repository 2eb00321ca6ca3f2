// The installation ledger: for one installation root, what Velkar put in
// place for which series of which server (path, size, verified digest), the
// copies of files that were there before Velkar first wrote them, the
// folders it created, and what every series listed at its last analysis.
// Removal, conflicts between series and local edits are decided from it;
// nothing is ever removed that it does not name.
//
// It lives in Velkar's data folder (handed down from app), one folder per
// root: ledger.json (written atomically through a private temporary name,
// with a format version), journal.json while a series is being switched,
// originals/ and backup/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// One file Velkar installed.
struct LedgerFile {
    std::string server;    // sync server base URL it came from
    std::string series;    // the series it was installed for
    std::int64_t size = 0;
    std::string digest;    // 64 lower-case hex digits, as verified
    std::string original;  // name in the originals store of the file it replaced; "" when none
};

// What one series listed at its last successful analysis: path → digest
// (lower case; "" when the entry had none).
struct SeriesListing {
    std::string server, series;
    std::map<std::string, std::string> files;
};

struct Ledger {
    static constexpr int kFormat = 1;
    std::string root;
    // By normalized '/'-separated path below the root.
    std::map<std::string, LedgerFile> files;
    std::vector<SeriesListing> listings;
    // Folders Velkar created ('/'-separated, below the root).
    std::vector<std::string> folders;

    const SeriesListing* listing(std::string_view server, std::string_view series) const;
    SeriesListing& listingFor(std::string_view server, std::string_view series);
    // A series other than (server, series) that lists path, and the digest it
    // lists, or nullopt. With movedFrom, a series of the same name on a
    // server for which it answers true does not count (taken for this one,
    // moved to another address).
    std::optional<std::pair<const SeriesListing*, std::string>> otherListing(
        std::string_view server, std::string_view series, const std::string& path,
        const std::function<bool(std::string_view server)>& movedFrom = {}) const;
    void addFolder(const std::string& rel);
    bool createdFolder(const std::string& rel) const;
};

// The text of a ledger, and back. Reading fails on anything it can't take
// whole (damage, another format): callers then decide nothing from it.
std::string ledgerText(const Ledger& l);
util::Result<Ledger> parseLedger(std::string_view text);

// The originals store keeps at most this much; a file past it is replaced
// without a kept copy (and the log says so).
inline constexpr std::int64_t kMaxOriginalsBytes = 4LL * 1024 * 1024 * 1024;

class LedgerStore;

// The root's lock, taken by every Velkar process before it reads, changes or
// writes the root's ledger or journal.
class LedgerLock {
public:
    LedgerLock() = default;
    explicit LedgerLock(platform::File f) : file_(std::move(f)) {}

private:
    platform::File file_;
};

// The ledgers of every root, below one folder. "" turns ledgers off: then
// nothing is recorded, removed or staged.
class LedgerStore {
public:
    explicit LedgerStore(std::string folder) : folder_(std::move(folder)) {}
    bool enabled() const { return !folder_.empty(); }

    // The root's own folder (made on demand by the writers). Roots that name
    // one folder alike (a trailing separator; on Windows '\\' for '/' and
    // letter case) share it.
    std::string folderOf(std::string_view root) const;
    std::string ledgerFile(std::string_view root) const { return folderOf(root) + "/ledger.json"; }
    std::string journalFile(std::string_view root) const { return folderOf(root) + "/journal.json"; }
    std::string originalsFolder(std::string_view root) const { return folderOf(root) + "/originals"; }
    std::string backupFolder(std::string_view root) const { return folderOf(root) + "/backup"; }

    util::Result<LedgerLock> lock(const util::Context& ctx, std::string_view root) const;
    // The root's ledger; an empty one (exists false) when there is none yet.
    // An error when one is there but can't be read. text, when given, gets
    // the file's text ("" when there is none).
    util::Result<Ledger> load(std::string_view root, bool* exists = nullptr, std::string* text = nullptr) const;
    // text: ledgerText(l) when the caller has it already.
    util::Status save(const Ledger& l, std::string_view text = {}) const;

    // Bytes the root's originals store holds now.
    std::int64_t originalsBytes(std::string_view root) const;
    // Copies the file at `from` into the originals store, whose size so far
    // is storeBytes (updated); the name it is kept under, or "" when the
    // store would grow past kMaxOriginalsBytes or the copy failed (logged).
    std::string keepOriginal(std::string_view root, const std::string& from, const std::string& rel,
                             std::int64_t size, std::int64_t& storeBytes) const;
    // Puts a kept original back at `to` (replacing what is there) and drops
    // it from the store.
    util::Status restoreOriginal(std::string_view root, const std::string& name, const std::string& to) const;
    // Copies (keepSource) or moves a file of the installation to the backup
    // folder, under its relative path (a number added when that is taken).
    // Returns where it went.
    util::Result<std::string> backUp(std::string_view root, const std::string& from, const std::string& rel,
                                     bool keepSource) const;

private:
    std::string folder_;
};

}  // namespace velkar::sync
