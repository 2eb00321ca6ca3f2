#include "protocol/generation_note.hpp"

#include <charconv>

#include "util/url.hpp"

namespace velkar::protocol {
namespace {

constexpr std::string_view kMagic = "velkar-series-generation 1\n";
constexpr std::size_t kMaxNote = 4096;

// "<name> <value>\n" at the front of rest; the value, and rest moved past it.
bool take(std::string_view& rest, std::string_view name, std::string_view& value) {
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

}  // namespace

std::string generationNoteText(const GenerationNote& n) {
    return std::string(kMagic) + "series " + util::escapePathSegment(n.series) + "\nmanifest-sha256 " +
           n.manifestSha256 + "\ngeneration " + std::to_string(n.generation) + "\n";
}

util::Result<GenerationNote> parseGenerationNote(std::string_view text) {
    if (text.size() > kMaxNote || !text.starts_with(kMagic)) return util::fail("not a generation note");
    std::string_view rest = text.substr(kMagic.size()), series, digest, generation;
    if (!take(rest, "series", series) || !take(rest, "manifest-sha256", digest) ||
        !take(rest, "generation", generation) || !rest.empty())
        return util::fail("generation note malformed");
    GenerationNote n;
    auto name = util::unescapePath(series);
    if (!name || util::escapePathSegment(*name) != series) return util::fail("generation note's series is malformed");
    n.series = std::move(*name);
    if (!isLowerHexDigest(digest)) return util::fail("generation note's digest is malformed");
    n.manifestSha256 = std::string(digest);
    if (generation.empty() || generation.size() > 19 || (generation.size() > 1 && generation[0] == '0'))
        return util::fail("generation note's generation is not a number");
    auto [p, ec] = std::from_chars(generation.data(), generation.data() + generation.size(), n.generation);
    if (ec != std::errc() || p != generation.data() + generation.size())
        return util::fail("generation note's generation is not a number");
    return n;
}

}  // namespace velkar::protocol
