#include "sync/detail/freshness.hpp"

#include <fmt/format.h>

#include <random>

#include "platform/sha256.hpp"
#include "protocol/generation_note.hpp"
#include "protocol/layout.hpp"
#include "sync/client.hpp"
#include "sync/detail/generations.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velkar::sync {

util::Error staleManifest(std::uint64_t served, std::uint64_t accepted) {
    return util::Error(fmt::format("veraltetes Manifest: der Server oder sein CDN lieferte eine ältere "
                                   "Veröffentlichung; nichts geändert (Generation {}, zuletzt angenommen {})",
                                   served, accepted),
                       util::ErrorKind::Stale);
}

std::string cacheBustingQuery() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("?velkar-fresh={:016x}", rng());
}

util::Status checkGeneration(const util::Context& ctx, const Engine& engine, std::string_view series,
                             std::string_view body, std::string_view query, bool retry) {
    GenerationStore* store = engine.generationStore();
    if (!store) return {};
    const std::string url = protocol::layout::generationNoteURL(engine.baseURL(), series) + std::string(query);
    auto text = fetchSmallFile(ctx, engine, url, 4096);
    if (!text) {
        if (text.error().isContextEnd()) return std::unexpected(text.error());
        return {};
    }
    if (!*text) return {};
    auto note = protocol::parseGenerationNote(**text);
    if (!note || note->series != series) return {};
    platform::Sha256 md;
    md.update(body.data(), body.size());
    const auto d = md.finish();
    if (util::hexLower(d.data(), d.size()) != note->manifestSha256) {
        if (!retry)
            return util::fail(util::Error("Manifest und Generation stammen aus verschiedenen Veröffentlichungen",
                                          util::ErrorKind::Stale));
        util::logf("Warnung: {} nennt ein anderes Manifest und wird übergangen", url);
        return {};
    }
    const std::string name(series);
    if (auto accepted = store->find(engine.baseURL(), name); accepted && note->generation < *accepted)
        return util::fail(staleManifest(note->generation, *accepted));
    if (auto st = store->raise(engine.baseURL(), name, note->generation); !st)
        util::logf("Warnung: Generationen konnten nicht gespeichert werden: {}", st.error().text());
    return {};
}

}  // namespace velkar::sync
