/*
 * Decides whether a manifest that has just been fetched is older than one this client has already
 * accepted. Both checks download the series' generation note through fetchNote, tie it to the
 * manifest by comparing SHA-256 digests, and then look at its numbers: checkGeneration compares
 * the generation with the GenerationStore, checkValidity compares signature, generation and expiry
 * with the pinned server entry. What they learn goes back into the store, so a later call depends
 * on earlier ones. checkValidity needs the trust entry to hold this manifest's generation already,
 * because it demands equality.
 */
#include "sync/detail/freshness.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <random>

#include "platform/sha256.hpp"
#include "protocol/generation_note.hpp"
#include "protocol/layout.hpp"
#include "sync/client.hpp"
#include "platform/signature.hpp"
#include "protocol/statement.hpp"
#include "sync/detail/generations.hpp"
#include "sync/trust.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velkar::sync {

util::Error staleManifest(std::uint64_t served, std::uint64_t accepted) {
    return util::Error(fmt::format("veraltetes Manifest: der Server oder sein CDN lieferte eine ältere "
                                   "Veröffentlichung; nichts geändert (Generation {}, zuletzt angenommen {})",
                                   served, accepted),
                       util::ErrorKind::Stale);
}

// Each thread seeds its own generator once, so concurrent calls share no state and need no lock.
// The padding keeps the length fixed: a draw of 255 gives 00000000000000ff.
std::string cacheBustingQuery() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("?velkar-fresh={:016x}", rng());
}

namespace {

std::string sha256Hex(std::string_view bytes) {
    platform::Sha256 md;
    md.update(bytes.data(), bytes.size());
    const auto d = md.finish();
    return util::hexLower(d.data(), d.size());
}

util::Error stale(std::string text) { return util::Error(std::move(text), util::ErrorKind::Stale); }

// The series' note, or nullopt when there is none that can be read.
util::Result<std::optional<protocol::ParsedNote>> fetchNote(const util::Context& ctx, const Engine& engine,
                                                            std::string_view series, std::string_view query) {
    const std::string url = protocol::layout::generationNoteURL(engine.baseURL(), series) + std::string(query);
    auto text = fetchSmallFile(ctx, engine, url, 4096);
    if (!text) {
        // Only an ended context is passed on as an error, so that a cancellation stops the caller.
        // Every other fetch failure counts as having no note.
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        return std::optional<protocol::ParsedNote>();
    }
    if (!*text) return std::optional<protocol::ParsedNote>();
    auto note = protocol::parseGenerationNote(**text);
    // A note that names another series counts as none, so its generation is never compared with or
    // recorded for this one.
    if (!note || note->note.series != series) return std::optional<protocol::ParsedNote>();
    return std::optional<protocol::ParsedNote>(std::move(*note));
}

}  // namespace

util::Status checkGeneration(const util::Context& ctx, const Engine& engine, std::string_view series,
                             std::string_view body, std::string_view query, bool retry) {
    GenerationStore* store = engine.generationStore();
    if (!store) return {};
    auto parsed = fetchNote(ctx, engine, series, query);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return {};
    const protocol::GenerationNote& note = (*parsed)->note;
    // The generation says something about body only if the note was made for exactly these bytes,
    // so the digest is compared before the number is used.
    if (sha256Hex(body) != note.manifestSha256) {
        if (!retry) return util::fail(stale("Manifest und Generation stammen aus verschiedenen Veröffentlichungen"));
        util::logf("Warnung: die Generation von {} nennt ein anderes Manifest und wird übergangen", series);
        return {};
    }
    const std::string name(series);
    // Only a strictly lower generation is refused. With 7 accepted, a note saying 6 fails, while 7
    // passes and leaves the store as it is.
    if (auto accepted = store->find(engine.baseURL(), name); accepted && note.generation < *accepted)
        return util::fail(staleManifest(note.generation, *accepted));
    // A failed save is logged and the manifest still passes; the next check then compares with
    // whatever the store held before.
    if (auto st = store->raise(engine.baseURL(), name, note.generation); !st)
        util::logf("Warnung: Generationen konnten nicht gespeichert werden: {}", st.error().text());
    return {};
}

util::Status checkValidity(const util::Context& ctx, const Engine& engine, std::string_view series,
                           std::string_view body, std::string_view query) {
    GenerationStore* store = engine.generationStore();
    TrustStore* trust = engine.trustStore();
    if (!store || !trust) return {};
    auto found = trust->find(engine.baseURL());
    if (!found || !*found) return {};  // checkManifest has just read it: a damaged file is its to report
    const TrustedServer* pin = &**found;
    auto key = protocol::parseKeyText(pin->key);
    if (!key) return {};
    auto parsed = fetchNote(ctx, engine, series, query);
    if (!parsed) return std::unexpected(parsed.error());
    const auto accepted = pin->generations.find(std::string(series));
    // The order matters: the note must exist before its fields are read, and accepted must be a
    // real entry before its second is. The signature is checked last, with the pinned key, over
    // the signed part of the note. A single failed condition makes the note count as no validity
    // statement at all.
    const bool vouches = *parsed && (*parsed)->note.key && *(*parsed)->note.key == *key &&
                         (*parsed)->note.manifestSha256 == sha256Hex(body) && accepted != pin->generations.end() &&
                         (*parsed)->note.generation == accepted->second &&
                         platform::verifyP256(*key, (*parsed)->signedPart, (*parsed)->signature);
    if (!vouches) {
        // A server that dated its publishes before and now does not: a
        // mirror or cache that keeps handing out an old publish.
        if (store->dated(engine.baseURL()))
            return util::fail(stale("veraltetes Manifest: keine gültige Laufzeitangabe, obwohl dieser Server seine "
                                    "Veröffentlichungen datiert"));
        return {};
    }
    const protocol::GenerationNote& note = (*parsed)->note;
    // Wall time is cut to whole seconds, and the last second still counts: with validUntil 1000, a
    // clock at 1000.9 s passes and one at 1001 s fails.
    if (note.validUntil < engine.clock().wallNs() / 1'000'000'000) {
        const auto until = fmt::gmtime(static_cast<std::time_t>(note.validUntil));
        return util::fail(stale(fmt::format("veraltetes Manifest: die Signatur galt nur bis {:%Y-%m-%d %H:%M} UTC "
                                            "(Generation {}); der Server oder ein Mirror liefert keine neue "
                                            "Veröffentlichung",
                                            until, note.generation)));
    }
    // Reached only with a note that is vouched for and unexpired. The mark is kept per server, not
    // per series, so from now on a missing or unfit note fails for every series pinned there.
    if (auto st = store->markDated(engine.baseURL()); !st)
        util::logf("Warnung: Generationen konnten nicht gespeichert werden: {}", st.error().text());
    return {};
}

}  // namespace velkar::sync
