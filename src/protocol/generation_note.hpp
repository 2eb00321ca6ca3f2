// A series' generation, stored beside its manifest (file_list/<series>.json.gen,
// see layout.hpp):
//
//   velkar-series-generation 1
//   series <name, escaped as in the manifest's address>
//   manifest-sha256 <64 lower-case hex digits>
//   generation <n>
//
// and, for a signed series, three more lines: until when the publish stands
// unless published again, the key, and its signature over every byte before
// the signature line (ECDSA P-256 over SHA-256, as for statements):
//
//   valid-until <seconds since 1970 UTC>
//   key <public key, 130 hex digits>
//   signature <r and s, 128 hex digits>
//
// It names the manifest's digest, so a note and a manifest that a cache
// served from two different publishes are told apart. Players before it
// never ask for it, so the series statement stays as they read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signature.hpp"
#include "util/error.hpp"

namespace velkar::protocol {

struct GenerationNote {
    std::string series;
    std::string manifestSha256;
    std::uint64_t generation = 0;
    // Signed notes only.
    std::int64_t validUntil = 0;
    std::optional<platform::P256PublicKey> key = {};
};

// The note's text; with a key, without its signature line (the signer
// appends statement.hpp's signatureLine over exactly these bytes).
std::string generationNoteText(const GenerationNote& n);

struct ParsedNote {
    GenerationNote note;
    // For a signed note: the bytes the signature covers, and the signature.
    std::string signedPart = {};
    platform::P256Signature signature{};
};

// Exactly the form above, signed or not; anything else fails.
util::Result<ParsedNote> parseGenerationNote(std::string_view text);

}  // namespace velkar::protocol
