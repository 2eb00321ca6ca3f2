// Whether a manifest is at least as new as the last one accepted, for the
// series that are not signed (a signed series' statement says so instead,
// see trust.hpp): the generation note beside the manifest (protocol/
// generation_note.hpp) against what GenerationStore remembers.
#pragma once

#include <string_view>

#include "sync/engine.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// An error of kind Stale when the note's generation is lower than the one
// accepted last, or when the note names another manifest than body (a cache
// holding the two from different publishes) on a first try (retry false);
// on a retry such a note is passed over. No note, or one that can't be read,
// checks nothing: servers before notes have none. On success the note's
// generation is recorded. query is appended to the note's address.
util::Status checkGeneration(const util::Context& ctx, const Engine& engine, std::string_view series,
                             std::string_view body, std::string_view query, bool retry);

// For a signed series whose manifest checkManifest has just accepted: its
// generation note must be signed by the pinned key for exactly this manifest
// and generation, and still valid (valid-until not past), else an error of
// kind Stale. A server that never dated its publishes passes without a
// note; one that did once must keep doing so. query is appended to the
// note's address.
util::Status checkValidity(const util::Context& ctx, const Engine& engine, std::string_view series,
                           std::string_view body, std::string_view query);

// The error of an older publish served again: "veraltetes Manifest: …" with
// both generations, of kind Stale.
util::Error staleManifest(std::uint64_t served, std::uint64_t accepted);

// "?velkar-fresh=<16 hex digits>", different each call: a query that no cache
// has an answer for, so the request reaches the origin.
std::string cacheBustingQuery();

}  // namespace velkar::sync
