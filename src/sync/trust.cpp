#include "sync/trust.hpp"

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "sync/client.hpp"
#include "sync/detail/freshness.hpp"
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

std::map<std::string, TrustedServer> TrustStore::readAll() const {
    std::map<std::string, TrustedServer> all;
    auto text = platform::readWholeFile(file_, kMaxTrustFile);
    if (!text) return all;
    auto v = util::parseWhole(*text);
    if (!v || !v->is_object()) return all;
    const json::value* servers = util::findMember(v->as_object(), "servers");
    if (!servers || !servers->is_object()) return all;
    for (const auto& [url, entry] : servers->as_object()) {
        if (!entry.is_object()) continue;
        TrustedServer t;
        const auto& o = entry.as_object();
        util::readString(o, "key", t.key);
        util::readString(o, "pinned_by", t.pinnedBy);
        util::readString(o, "configured_key", t.configuredKey);
        if (const json::value* g = util::findMember(o, "generations"); g && g->is_object()) {
            for (const auto& [series, n] : g->as_object()) {
                if (n.is_uint64())
                    t.generations[std::string(series)] = n.as_uint64();
                else if (n.is_int64() && n.as_int64() >= 0)
                    t.generations[std::string(series)] = static_cast<std::uint64_t>(n.as_int64());
            }
        }
        // An entry whose key can't be read pins nothing: it would refuse
        // everything and could never be repaired by a statement.
        if (protocol::parseKeyText(t.key)) all.emplace(std::string(url), std::move(t));
    }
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
        servers[url] = std::move(o);
    }
    json::object root;
    root["servers"] = std::move(servers);
    if (auto dir = platform::parentFolder(file_); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    return platform::replaceFile(file_, util::toJsonIndented(root) + "\n");
}

std::optional<TrustedServer> TrustStore::find(const std::string& server) const {
    std::lock_guard lk(mu_);
    auto all = readAll();
    if (auto it = all.find(server); it != all.end()) return it->second;
    return std::nullopt;
}

util::Status TrustStore::put(const std::string& server, const TrustedServer& entry) {
    std::lock_guard lk(mu_);
    auto all = readAll();
    all[server] = entry;
    return writeAll(all);
}

util::Status TrustStore::forget(const std::string& server) {
    std::lock_guard lk(mu_);
    auto all = readAll();
    if (all.erase(server) == 0) return {};
    return writeAll(all);
}

namespace {

// The pin in force: the trust file's, unless the admin's setting is new or
// changed since that pin was taken (then the setting's key, not yet saved).
std::optional<TrustedServer> currentPin(const Engine& engine) {
    std::optional<TrustedServer> pin;
    if (engine.trustStore()) pin = engine.trustStore()->find(engine.baseURL());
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

}  // namespace

util::Result<bool> checkManifest(const util::Context& ctx, const Engine& engine, std::string_view series,
                                 std::string_view body, const std::vector<protocol::FileInfo>& entries,
                                 std::string_view query) {
    std::optional<TrustedServer> pin = currentPin(engine);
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
    if (auto it = next.generations.find(seriesKey); it != next.generations.end() && st.generation < it->second)
        return util::fail(staleManifest(st.generation, it->second));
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
        auto stored = store->find(engine.baseURL());
        if (!stored || stored->key != next.key || stored->pinnedBy != next.pinnedBy ||
            stored->configuredKey != next.configuredKey || stored->generations != next.generations)
            if (auto saved = store->put(engine.baseURL(), next); !saved)
                util::logf("Warnung: Vertrauensdatei konnte nicht gespeichert werden: {}", saved.error().text());
    }
    if (!how.empty()) {
        const std::string fp = protocol::keyFingerprint(st.key);
        util::logf("analyse: Schlüssel von {} {}: {}", engine.baseURL(),
                   how == "first-use" ? "bei erster Nutzung hinterlegt" : "nach Schlüsselwechsel hinterlegt", fp);
        if (engine.trustSettings().onPinned) engine.trustSettings().onPinned(how, fp);
    }
    return true;
}

util::Result<bool> checkCommunityProfile(const util::Context& ctx, const Engine& engine, std::string_view body) {
    std::optional<TrustedServer> pin = currentPin(engine);
    if (!pin) return false;
    const platform::P256PublicKey pinnedKey = *protocol::parseKeyText(pin->key);
    auto text = fetchStatement(ctx, engine, protocol::layout::communityStatementURL(engine.baseURL()));
    if (!text) {
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        return util::fail(refused("Signatur des Profils nicht lesbar: " + text.error().text()));
    }
    if (!*text) return util::fail(refused("Profil ohne Signatur, obwohl für diesen Server ein Schlüssel hinterlegt ist"));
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
    return true;
}

bool serverIsPinned(const Engine& engine) { return currentPin(engine).has_value(); }

TrustStatus trustStatus(const Engine& engine) {
    TrustStatus s;
    auto pin = currentPin(engine);
    if (!pin) return s;
    s.pinned = true;
    s.pinnedBy = pin->pinnedBy;
    if (auto k = protocol::parseKeyText(pin->key)) s.fingerprint = protocol::keyFingerprint(*k);
    s.generations = pin->generations;
    return s;
}

util::Status forgetTrust(const Engine& engine) {
    if (!engine.trustStore()) return {};
    return engine.trustStore()->forget(engine.baseURL());
}

}  // namespace velkar::sync
