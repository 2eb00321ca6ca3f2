// The keys Velkar trusts to sign what a sync server publishes, and the check
// of a manifest against its signed statement (statement.hpp).
//
// Per sync server (by base URL) the trust file remembers the pinned key, how
// it came to be pinned, and per series the highest generation accepted. Once
// a key is pinned, every manifest of that server must come with a statement
// that this key signed, that names the series and the manifest's digest, and
// whose generation is not lower than the last accepted one. With no key
// pinned and no statement, nothing is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/file_info.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class Engine;

struct TrustedServer {
    std::string key;  // protocol::keyText form
    // "config" (the admin's setting), "first-use" or "rotation".
    std::string pinnedBy;
    // The admin's setting this pin was taken from or last followed, so a
    // changed setting replaces the pin while a rotation does not undo it.
    std::string configuredKey;
    std::map<std::string, std::uint64_t> generations;
    // The generation of the newest signed community profile accepted (0:
    // none yet); an older one served later is refused.
    std::uint64_t profileGeneration = 0;
};

// trust.json: read anew by every call, replaced atomically by every change.
// Every change (in this process or another Velkar process) reads, changes
// and writes the file under one lock, through a temporary name of its own.
//
// A file that exists but can't be read whole (damaged, cut off, a key that
// is no key) is not taken for an absent one: reads fail with an error that
// names the file, and nothing is written over it until it is forgotten
// (the damaged text is then kept as trust.json.unreadable).
class TrustStore {
public:
    explicit TrustStore(std::string file) : file_(std::move(file)) {}
    const std::string& file() const { return file_; }

    util::Result<std::optional<TrustedServer>> find(const std::string& server) const;
    // Sets the server's entry; a generation the file holds is never lowered.
    util::Status put(const std::string& server, const TrustedServer& entry);
    // As put, after `check` has seen the server's entry as the file holds it
    // under the lock (nullopt: none); an error from check writes nothing.
    util::Status put(const std::string& server, const TrustedServer& entry,
                     const std::function<util::Status(const std::optional<TrustedServer>&)>& check);
    // Forgets the server's pin and generations. A damaged file is set aside
    // and replaced by one that holds nothing.
    util::Status forget(const std::string& server);

private:
    util::Result<std::map<std::string, TrustedServer>> readAll() const;
    util::Status writeAll(const std::map<std::string, TrustedServer>& all) const;
    std::string file_;
    mutable std::mutex mu_;
};

// Beside a trust.json that could not be read, the copy kept when it is reset.
inline constexpr std::string_view kUnreadableTrustSuffix = ".unreadable";

// Per series, the entries of the manifest last verified against its
// signature on the engine's server: with a key pinned, a download installs
// nothing else, whatever list its caller hands it. Safe for concurrent use.
class VerifiedManifests {
public:
    void remember(std::string_view series, const std::vector<protocol::FileInfo>& entries);
    // An error (of the untrusted kind) naming the first entry that is not
    // one of series' last verified manifest, by path, size and digest.
    util::Status admit(std::string_view series, const std::vector<protocol::FileInfo>& entries) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::set<std::string>, std::less<>> bySeries_;
};

// How the engine learns what the admin set, and tells of a new pin.
struct TrustSettings {
    // trust.json; empty: nothing is remembered between checks.
    std::string file;
    // The admin's key for the sync server ("" for none); asked on every check.
    std::function<std::string()> configuredKey;
    // Called after a key was pinned on first use or by a rotation.
    std::function<void(const std::string& how, const std::string& fingerprint)> onPinned;
};

// The state of signing for the engine's sync server, as the settings show it.
struct TrustStatus {
    bool pinned = false;
    std::string pinnedBy;
    std::string fingerprint;
    std::map<std::string, std::uint64_t> generations;
    // Why the trust file can't be read ("" when it can): every manifest of
    // the server is refused until it is repaired or forgotten.
    std::string unreadable;
};

// An error of this kind means the server's content was refused as untrusted.
inline constexpr std::string_view kTrustErrorPrefix = "Signaturprüfung fehlgeschlagen: ";

// Checks the manifest of series (its bytes as received, decoded, and its
// entries) against the statement beside it, and on success records the
// generation (and a key pinned on first use or by rotation) and the entries
// as the series' verified manifest. Returns whether the series is signed; an
// error means nothing of the series may be used. A generation below the last
// one accepted is refused with an error of kind Stale (an older publish
// served again, by a cache say), not Untrusted. query is appended to the
// statement's address.
util::Result<bool> checkManifest(const util::Context& ctx, const Engine& engine, std::string_view series,
                                 std::string_view body, const std::vector<protocol::FileInfo>& entries,
                                 std::string_view query = {});

// Checks the community profile (its bytes as received) against its statement
// (community.json.sig): once the server has a pinned key, the profile must
// be signed by it (or by a successor a rotation names), and its generation
// must not be lower than the newest one accepted (an error of kind Stale),
// which is then recorded. Returns whether it is signed; an error means the
// profile may not be used.
util::Result<bool> checkCommunityProfile(const util::Context& ctx, const Engine& engine, std::string_view body);

// Whether the engine's sync server has a pinned key: files of its series are
// then installed only with the manifest's digest.
bool serverIsPinned(const Engine& engine);

TrustStatus trustStatus(const Engine& engine);
// Forgets the pin of the engine's sync server (a key the admin set is pinned
// again at the next check).
util::Status forgetTrust(const Engine& engine);

}  // namespace velkar::sync
