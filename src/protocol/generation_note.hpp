// A series' generation for players that check no signature, stored beside
// its manifest (file_list/<series>.json.gen, see layout.hpp):
//
//   velkar-series-generation 1
//   series <name, escaped as in the manifest's address>
//   manifest-sha256 <64 lower-case hex digits>
//   generation <n>
//
// It names the manifest's digest, so a note and a manifest that a cache
// served from two different publishes are told apart. Players before it
// never ask for it. A signed series' statement says the same with a
// signature; the note is written for every series all the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::protocol {

struct GenerationNote {
    std::string series;
    std::string manifestSha256;
    std::uint64_t generation = 0;
};

std::string generationNoteText(const GenerationNote& n);
// Exactly generationNoteText's form; anything else fails.
util::Result<GenerationNote> parseGenerationNote(std::string_view text);

}  // namespace velkar::protocol
