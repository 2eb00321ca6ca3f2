/*
 * Writes and reads a short text note that ties a series to a manifest digest and a generation
 * number. The lines come in one fixed order, and a note either ends after the generation or goes
 * on with validity, key and signature. The reader accepts a single spelling of each value. It
 * decodes the signature but does not verify it; for that it hands back the exact bytes that come
 * before the signature line.
 */
#include "protocol/generation_note.hpp"

#include <array>
#include <charconv>

#include "protocol/statement.hpp"
#include "util/hex.hpp"
#include "util/url.hpp"

namespace velkar::protocol {
namespace {

// The newline belongs to the prefix, so a first line ending in "10" does not match.
constexpr std::string_view kMagic = "velkar-series-generation 1\n";
constexpr std::size_t kMaxNote = 4096;

// "<name> <value>\n" at the front of rest; the value, and rest moved past it.
bool take(std::string_view& rest, std::string_view name, std::string_view& value) {
    // On failure rest and value stay untouched. For "generation 42\n" the name has 10 bytes and
    // the newline is at 13, so the value is the 2 bytes from 11 on.
    if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != ' ') return false;
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    value = rest.substr(name.size() + 1, nl - name.size() - 1);
    rest.remove_prefix(nl + 1);
    return true;
}

bool isLowerHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

template <std::size_t N>
bool fromLowerHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
    if (hex.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // Capitals are refused so that the same bytes have just one text. After a failure out may
        // be partly filled.
        if (hex[2 * i] >= 'A' && hex[2 * i] <= 'F') return false;
        if (hex[2 * i + 1] >= 'A' && hex[2 * i + 1] <= 'F') return false;
        const int hi = util::hexDigitValue(hex[2 * i]), lo = util::hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

template <typename T>
bool number(std::string_view s, T& out) {
    // Refuses "007" and, through the digit test, a minus sign. A number of 19 digits can still be
    // too large for T, which from_chars reports.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string generationNoteText(const GenerationNote& n) {
    std::string text = std::string(kMagic) + "series " + util::escapePathSegment(n.series) + "\nmanifest-sha256 " +
                       n.manifestSha256 + "\ngeneration " + std::to_string(n.generation) + "\n";
    // With a key the text stops short of the signature line: these are the bytes to sign, and
    // parsing fails until that line is appended.
    if (n.key) text += "valid-until " + std::to_string(n.validUntil) + "\nkey " + keyText(*n.key) + "\n";
    return text;
}

util::Result<ParsedNote> parseGenerationNote(std::string_view text) {
    if (text.size() > kMaxNote || !text.starts_with(kMagic)) return util::fail("not a generation note");
    std::string_view rest = text.substr(kMagic.size()), series, digest, generation;
    if (!take(rest, "series", series) || !take(rest, "manifest-sha256", digest) ||
        !take(rest, "generation", generation))
        return util::fail("generation note malformed");
    ParsedNote p;
    GenerationNote& n = p.note;
    auto name = util::unescapePath(series);
    // Escaping the name again must give the same text, which rules out a second spelling of one
    // series.
    if (!name || util::escapePathSegment(*name) != series) return util::fail("generation note's series is malformed");
    n.series = std::move(*name);
    if (!isLowerHexDigest(digest)) return util::fail("generation note's digest is malformed");
    n.manifestSha256 = std::string(digest);
    if (!number(generation, n.generation)) return util::fail("generation note's generation is not a number");
    if (rest.empty()) return p;
    std::string_view validUntil, key, signature;
    if (!take(rest, "valid-until", validUntil) || !take(rest, "key", key)) return util::fail("generation note malformed");
    // rest is the tail of text, so the difference counts the bytes up to and including the key
    // line's newline. It must be taken before the signature line is consumed.
    const std::size_t signedSize = text.size() - rest.size();
    if (!take(rest, "signature", signature) || !rest.empty()) return util::fail("generation note malformed");
    if (!number(validUntil, n.validUntil)) return util::fail("generation note's validity is not a number");
    // A leading 0x04 marks an uncompressed curve point. Whether the point lies on the curve is not
    // tested here.
    platform::P256PublicKey k{};
    if (!fromLowerHex(key, k) || k[0] != 0x04) return util::fail("generation note's key is malformed");
    n.key = k;
    if (!fromLowerHex(signature, p.signature)) return util::fail("generation note's signature is malformed");
    p.signedPart = std::string(text.substr(0, signedSize));
    return p;
}

}  // namespace velkar::protocol
