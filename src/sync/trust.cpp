#include "sync/trust.hpp"

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "sync/client.hpp"
#include "sync/detail/freshness.hpp"
#include <fmt/format.h>
#include "sync/engine.hpp"
#include "protocol/layout.hpp"
#include "protocol/statement.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace json = util::json;

namespace {

// Far above any real trust file; a damaged or hostile one is not read whole.
constexpr std::size_t kMaxTrustFile = 4 * 1024 * 1024;

util::Error refused(const std::string& why) {
    return util::Error(std::string(kTrustErrorPrefix) + why, util::ErrorKind::Untrusted);
}

}  // namespace

namespace {

// Windows Notepad starts a UTF-8 file with a byte order mark.
std::string_view withoutBom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

// A generation as the file may hold it: a non-negative integer.
std::optional<std::uint64_t> generationOf(const json::value& n) {
    if (n.is_uint64()) return n.as_uint64();
    if (n.is_int64() && n.as_int64() >= 0) return static_cast<std::uint64_t>(n.as_int64());
    return std::nullopt;
}

util::Result<std::map<std::string, TrustedServer>> decodeTrust(std::string_view text) {
    std::map<std::string, TrustedServer> all;
    auto v = util::parseWhole(withoutBom(text));
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return util::fail("kein JSON-Objekt");
    const json::value* servers = util::findMember(v->as_object(), "servers");
    if (!servers || servers->is_null()) return all;
    if (!servers->is_object()) return util::fail("\"servers\" ist kein Objekt");
    for (const auto& [url, entry] : servers->as_object()) {
        const std::string where = "Eintrag " + std::string(url) + ": ";
        if (!entry.is_object()) return util::fail(where + "kein Objekt");
        TrustedServer t;
        const auto& o = entry.as_object();
        util::readString(o, "key", t.key);
        util::readString(o, "pinned_by", t.pinnedBy);
        util::readString(o, "configured_key", t.configuredKey);
        // A key that can't be read would let the next key the server shows
        // be pinned in its place: that is damage, not an absent pin.
        if (auto k = protocol::parseKeyText(t.key); !k) return util::fail(where + "Schlüssel nicht lesbar");
        if (const json::value* g = util::findMember(o, "generations"); g && !g->is_null()) {
            if (!g->is_object()) return util::fail(where + "\"generations\" ist kein Objekt");
            for (const auto& [series, n] : g->as_object()) {
                auto gen = generationOf(n);
                if (!gen) return util::fail(where + "Generation von " + std::string(series) + " nicht lesbar");
                t.generations[std::string(series)] = *gen;
            }
        }
        if (const json::value* g = util::findMember(o, "community_generation"); g && !g->is_null()) {
            auto gen = generationOf(*g);
            if (!gen) return util::fail(where + "Generation des Community-Profils nicht lesbar");
            t.profileGeneration = *gen;
        }
        all.emplace(std::string(url), std::move(t));
    }
    return all;
}

// Held by every Velkar process around a read, change and write of the trust
// file. A file of its own: trust.json itself is replaced by every write.
class CrossProcessLock {
public:
    explicit CrossProcessLock(const std::string& file) {
        auto f = platform::File::open(file + ".lock", platform::File::Mode::OpenOrCreate);
        if (!f) return;  // a folder that can't be written: the write fails with its own error
        if (f->lock() == 0) file_ = std::move(*f);
    }

private:
    platform::File file_;
};

}  // namespace

util::Result<std::map<std::string, TrustedServer>> TrustStore::readAll() const {
    auto text = platform::readWholeFile(file_, kMaxTrustFile);
    if (!text) {
        // Only an absent file is an empty one.
        if (!platform::entryKind(file_, false)) return std::map<std::string, TrustedServer>{};
        return std::unexpected(text.error());
    }
    auto all = decodeTrust(*text);
    if (!all) return util::fail(file_ + ": " + all.error().text());
    return all;
}

util::Status TrustStore::writeAll(const std::map<std::string, TrustedServer>& all) const {
    json::object servers;
    for (const auto& [url, t] : all) {
        json::object o;
        o["key"] = t.key;
        o["pinned_by"] = t.pinnedBy;
        o["configured_key"] = t.configuredKey;
        json::object g;
        for (const auto& [series, n] : t.generations) g[series] = n;
        o["generations"] = std::move(g);
        if (t.profileGeneration > 0) o["community_generation"] = t.profileGeneration;
        servers[url] = std::move(o);
    }
    json::object root;
    root["servers"] = std::move(servers);
    // A private temporary name: another process may be writing at once.
    // Flushed first, so a crash never leaves a cut-off file.
    return platform::replaceFile(file_, util::toJsonIndented(root) + "\n",
                                 {.syncBeforeRename = true, .privateTemp = true});
}

util::Result<std::optional<TrustedServer>> TrustStore::find(const std::string& server) const {
    auto all = readAll();
    if (!all) return std::unexpected(all.error());
    if (auto it = all->find(server); it != all->end()) return it->second;
    return std::nullopt;
}

util::Status TrustStore::put(const std::string& server, const TrustedServer& entry) {
    return put(server, entry, [](const std::optional<TrustedServer>&) { return util::Status{}; });
}

util::Status TrustStore::put(const std::string& server, const TrustedServer& entry,
                             const std::function<util::Status(const std::optional<TrustedServer>&)>& check) {
    std::lock_guard lk(mu_);
    if (auto dir = platform::parentFolder(file_); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    CrossProcessLock held(file_);
    auto all = readAll();
    if (!all) return std::unexpected(all.error());
    std::optional<TrustedServer> before;
    if (auto it = all->find(server); it != all->end()) before = it->second;
    if (auto st = check(before); !st) return st;
    TrustedServer next = entry;
    // Another process may have accepted a newer manifest since this one
    // read the file: what was accepted stays accepted.
    if (before) {
        for (const auto& [series, n] : before->generations) {
            auto& mine = next.generations[series];
            mine = std::max(mine, n);
        }
        next.profileGeneration = std::max(next.profileGeneration, before->profileGeneration);
    }
    if (before && before->key == next.key && before->pinnedBy == next.pinnedBy &&
        before->configuredKey == next.configuredKey && before->generations == next.generations &&
        before->profileGeneration == next.profileGeneration)
        return {};
    (*all)[server] = std::move(next);
    return writeAll(*all);
}

util::Status TrustStore::forget(const std::string& server) {
    std::lock_guard lk(mu_);
    CrossProcessLock held(file_);
    auto all = readAll();
    if (!all) {
        // Nothing of it can be trusted: keep its text for whoever wants to
        // look, and start again from nothing.
        if (auto text = platform::readWholeFile(file_, kMaxTrustFile))
            if (auto st = platform::replaceFile(file_ + std::string(kUnreadableTrustSuffix), *text,
                                                {.syncBeforeRename = true, .privateTemp = true});
                !st)
                return st;
        util::logf("Warnung: unlesbare Vertrauensdatei {} beiseitegelegt als {}{}", file_, file_,
                   kUnreadableTrustSuffix);
        return writeAll({});
    }
    if (all->erase(server) == 0) return {};
    return writeAll(*all);
}

namespace {

// The pin in force: the trust file's, unless the admin's setting is new or
// changed since that pin was taken (then the setting's key, not yet saved).
// An error when the trust file can't be read.
util::Result<std::optional<TrustedServer>> currentPin(const Engine& engine) {
    std::optional<TrustedServer> pin;
    if (engine.trustStore()) {
        auto found = engine.trustStore()->find(engine.baseURL());
        if (!found) return std::unexpected(found.error());
        pin = std::move(*found);
    }
    const auto& ask = engine.trustSettings().configuredKey;
    std::string configured = ask ? std::string(util::trimSpace(ask())) : std::string();
    if (configured.empty()) return pin;
    auto key = protocol::parseKeyText(configured);
    if (!key) {
        util::logf("Warnung: sync_server_key ist kein öffentlicher Schlüssel und wird übergangen: {}",
                   key.error().text());
        return pin;
    }
    const std::string text = protocol::keyText(*key);
    if (pin && pin->configuredKey == text) return pin;
    TrustedServer t;
    t.key = text;
    t.pinnedBy = "config";
    t.configuredKey = text;
    // The admin's key replaces an older pin; what was accepted stays accepted.
    if (pin) t.generations = pin->generations;
    return t;
}

// The key a statement by `signer` may be checked with when pinned is trusted:
// pinned itself, or its successor named by a rotation statement that pinned
// signed.
util::Result<bool> rotatedTo(const util::Context& ctx, const Engine& engine, const platform::P256PublicKey& pinned,
                             const platform::P256PublicKey& signer) {
    auto text = fetchStatement(ctx, engine, protocol::layout::rotationStatementURL(engine.baseURL()));
    if (!text) {
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        return util::fail(refused("Schlüsselwechsel nicht lesbar: " + text.error().text()));
    }
    if (!*text) return false;
    auto rot = protocol::parseRotationStatement(**text);
    if (!rot) return util::fail(refused("Schlüsselwechsel ungültig: " + rot.error().text()));
    if (rot->statement.oldKey != pinned || rot->statement.newKey != signer) return false;
    if (!platform::verifyP256(pinned, rot->signedPart, rot->signature))
        return util::fail(refused("Schlüsselwechsel mit ungültiger Signatur"));
    return true;
}

util::Error unreadableTrust(const Engine& engine, const util::Error& why) {
    return refused("Vertrauensdatei " + engine.trustStore()->file() + " ist nicht lesbar (" + why.text() +
                   "); bis sie repariert oder in den Einstellungen mit \u201eSchlüssel vergessen\u201c "
                   "zurückgesetzt ist, wird jedes Manifest dieses Servers abgelehnt");
}

util::Status refuseReplay(std::string_view series, std::uint64_t generation, const std::optional<TrustedServer>& pin) {
    if (!pin) return {};
    auto it = pin->generations.find(std::string(series));
    if (it == pin->generations.end() || generation >= it->second) return {};
    return util::fail(staleManifest(generation, it->second));
}

}  // namespace

util::Result<bool> checkManifest(const util::Context& ctx, const Engine& engine, std::string_view series,
                                 std::string_view body, const std::vector<protocol::FileInfo>& entries,
                                 std::string_view query) {
    // Signed or not: with the record of what was accepted unknown, nothing
    // of this server can be told from a replay.
    auto current = currentPin(engine);
    if (!current) return util::fail(unreadableTrust(engine, current.error()));
    std::optional<TrustedServer> pin = std::move(*current);
    std::optional<platform::P256PublicKey> pinnedKey;
    if (pin) pinnedKey = *protocol::parseKeyText(pin->key);

    const std::string statementURL = protocol::layout::statementURL(engine.baseURL(), series) + std::string(query);
    auto text = fetchStatement(ctx, engine, statementURL);
    if (!text) {
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        // Without a pin a server that can't hand out statements is read as before.
        if (!pinnedKey) return false;
        return util::fail(refused("Signatur nicht lesbar: " + text.error().text()));
    }
    if (!*text) {
        if (!pinnedKey) return false;
        return util::fail(refused("Manifest ohne Signatur, obwohl für diesen Server ein Schlüssel hinterlegt ist"));
    }
    auto parsed = protocol::parseSeriesStatement(**text);
    if (!parsed) {
        // A server that answers every address (with a page, say) has no
        // statement: without a pin that is the unsigned case.
        if (!pinnedKey) {
            util::logf("Warnung: {} ist keine Signatur und wird übergangen: {}", statementURL, parsed.error().text());
            return false;
        }
        return util::fail(refused("Signatur ungültig: " + parsed.error().text()));
    }
    const protocol::SeriesStatement& st = parsed->statement;

    std::string how;  // set when this check pins a key
    if (!pinnedKey) {
        how = "first-use";
    } else if (st.key != *pinnedKey) {
        auto rotated = rotatedTo(ctx, engine, *pinnedKey, st.key);
        if (!rotated) return std::unexpected(rotated.error());
        if (!*rotated)
            return util::fail(refused("Manifest mit einem anderen Schlüssel signiert (" + protocol::keyId(st.key) +
                                      ") als dem hinterlegten (" + protocol::keyId(*pinnedKey) + ")"));
        how = "rotation";
    }
    if (!platform::verifyP256(st.key, parsed->signedPart, parsed->signature))
        return util::fail(refused("Signatur passt nicht zum Schlüssel " + protocol::keyId(st.key)));
    if (st.series != series) return util::fail(refused("Signatur gilt für eine andere Serie"));
    if (platform::sha256Hex(body) != st.manifestSha256)
        return util::fail(refused("Manifest weicht von seiner Signatur ab (Prüfsumme)"));
    TrustedServer next = pin ? *pin : TrustedServer{};
    const std::string seriesKey(series);
    if (auto st2 = refuseReplay(series, st.generation, pin); !st2) return std::unexpected(st2.error());
    for (const auto& e : entries)
        if (!e.RelativePath.empty() && util::trimSpace(e.Hash).empty())
            return util::fail(refused("signiertes Manifest nennt für " + e.RelativePath + " keine Prüfsumme"));

    if (!how.empty()) {
        next.key = protocol::keyText(st.key);
        next.pinnedBy = how;
        if (how == "first-use") next.configuredKey.clear();
    }
    next.generations[seriesKey] = st.generation;
    if (auto* store = engine.trustStore()) {
        // Checked again against the file as it is now: another Velkar
        // process may have accepted a newer generation since it was read.
        auto saved = store->put(engine.baseURL(), next, [&](const std::optional<TrustedServer>& now) {
            return refuseReplay(series, st.generation, now);
        });
        if (!saved) {
            if (saved.error().kind() == util::ErrorKind::Untrusted || saved.error().kind() == util::ErrorKind::Stale)
                return std::unexpected(saved.error());
            util::logf("Warnung: Vertrauensdatei konnte nicht gespeichert werden: {}", saved.error().text());
        }
    }
    engine.verifiedManifests().remember(series, entries);
    if (!how.empty()) {
        const std::string fp = protocol::keyFingerprint(st.key);
        util::logf("analyse: Schlüssel von {} {}: {}", engine.baseURL(),
                   how == "first-use" ? "bei erster Nutzung hinterlegt" : "nach Schlüsselwechsel hinterlegt", fp);
        if (engine.trustSettings().onPinned) engine.trustSettings().onPinned(how, fp);
    }
    return true;
}

namespace {

// One entry as a download must repeat it: path, size and digest.
std::string entryKey(const protocol::FileInfo& e) {
    return e.RelativePath + '\0' + std::to_string(e.Size) + '\0' + util::toLowerAscii(util::trimSpace(e.Hash));
}

}  // namespace

void VerifiedManifests::remember(std::string_view series, const std::vector<protocol::FileInfo>& entries) {
    std::set<std::string> keys;
    for (const auto& e : entries) keys.insert(entryKey(e));
    std::lock_guard lk(mu_);
    bySeries_.insert_or_assign(std::string(series), std::move(keys));
}

util::Status VerifiedManifests::admit(std::string_view series, const std::vector<protocol::FileInfo>& entries) const {
    std::lock_guard lk(mu_);
    auto it = bySeries_.find(series);
    if (it == bySeries_.end())
        return util::fail(refused("für " + std::string(series) +
                                  " wurde in dieser Sitzung kein signiertes Manifest geprüft; bitte neu analysieren"));
    for (const auto& e : entries)
        if (!it->second.contains(entryKey(e)))
            return util::fail(refused(e.RelativePath + " steht so nicht im zuletzt geprüften Manifest von " +
                                      std::string(series) + "; bitte neu analysieren"));
    return {};
}

util::Result<bool> checkCommunityProfile(const util::Context& ctx, const Engine& engine, std::string_view body) {
    auto current = currentPin(engine);
    if (!current) return util::fail(unreadableTrust(engine, current.error()));
    const std::optional<TrustedServer> pin = std::move(*current);
    if (!pin) return false;
    const platform::P256PublicKey pinnedKey = *protocol::parseKeyText(pin->key);
    auto text = fetchStatement(ctx, engine, protocol::layout::communityStatementURL(engine.baseURL()));
    if (!text) {
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        return util::fail(refused("Signatur des Profils nicht lesbar: " + text.error().text()));
    }
    if (!*text)
        return util::fail(refused("Profil ohne Signatur, obwohl für diesen Server ein Schlüssel hinterlegt ist"));
    auto parsed = protocol::parseProfileStatement(**text);
    if (!parsed) return util::fail(refused("Signatur des Profils ungültig: " + parsed.error().text()));
    const protocol::ProfileStatement& st = parsed->statement;
    if (st.key != pinnedKey) {
        auto rotated = rotatedTo(ctx, engine, pinnedKey, st.key);
        if (!rotated) return std::unexpected(rotated.error());
        if (!*rotated)
            return util::fail(refused("Profil mit einem anderen Schlüssel signiert (" + protocol::keyId(st.key) +
                                      ") als dem hinterlegten (" + protocol::keyId(pinnedKey) + ")"));
    }
    if (!platform::verifyP256(st.key, parsed->signedPart, parsed->signature))
        return util::fail(refused("Signatur des Profils passt nicht zum Schlüssel " + protocol::keyId(st.key)));
    if (platform::sha256Hex(body) != st.profileSha256)
        return util::fail(refused("Profil weicht von seiner Signatur ab (Prüfsumme)"));
    // A profile signed earlier (one that still named an origin since
    // removed, say) served again by a mirror or cache is no current one.
    auto replay = [&st](const std::optional<TrustedServer>& now) -> util::Status {
        if (now && st.generation < now->profileGeneration)
            return util::fail(util::Error(fmt::format("veraltetes Community-Profil: Generation {}, zuletzt "
                                                      "angenommen {}; es gilt weiter das zuletzt angenommene",
                                                      st.generation, now->profileGeneration),
                                          util::ErrorKind::Stale));
        return {};
    };
    if (auto r = replay(pin); !r) return std::unexpected(r.error());
    if (auto* store = engine.trustStore(); store && st.generation > pin->profileGeneration) {
        TrustedServer next = *pin;
        next.profileGeneration = st.generation;
        if (auto saved = store->put(engine.baseURL(), next, replay); !saved) {
            if (saved.error().kind() == util::ErrorKind::Stale) return std::unexpected(saved.error());
            util::logf("Warnung: Vertrauensdatei konnte nicht gespeichert werden: {}", saved.error().text());
        }
    }
    return true;
}


bool serverIsPinned(const Engine& engine) {
    auto pin = currentPin(engine);
    return !pin || pin->has_value();  // an unreadable trust file counts as a pin
}

TrustStatus trustStatus(const Engine& engine) {
    TrustStatus s;
    auto current = currentPin(engine);
    if (!current) {
        s.pinned = true;
        s.unreadable = unreadableTrust(engine, current.error()).text();
        return s;
    }
    auto& pin = *current;
    if (!pin) return s;
    s.pinned = true;
    s.pinnedBy = pin->pinnedBy;
    if (auto k = protocol::parseKeyText(pin->key)) s.fingerprint = protocol::keyFingerprint(*k);
    s.generations = pin->generations;
    return s;
}

// The generations go with the pin: if 7 was the last accepted, a signed 5 passes afterwards.
util::Status forgetTrust(const Engine& engine) {
    if (!engine.trustStore()) return {};
    return engine.trustStore()->forget(engine.baseURL());
}

}  // namespace velkar::sync
