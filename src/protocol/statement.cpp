#include "protocol/statement.hpp"

#include <charconv>
#include <vector>

#include "platform/sha256.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::protocol {
namespace {

constexpr std::string_view kSeriesMagic = "velkar-series-statement 1";
constexpr std::string_view kRotationMagic = "velkar-key-rotation 1";
constexpr std::string_view kProfileMagic = "velkar-community-statement 1";
constexpr std::size_t kMaxSeriesField = 1024;

template <std::size_t N>
bool fromHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
    if (hex.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = util::hexDigitValue(hex[2 * i]), lo = util::hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A decimal number without sign or leading zeros.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits text into its lines, each of which must end in "\n" and hold only
// printable ASCII.
util::Result<std::vector<std::string_view>> lines(std::string_view text) {
    if (text.size() > kMaxStatementBytes) return util::fail("statement larger than 4096 bytes");
    if (text.empty() || text.back() != '\n') return util::fail("statement does not end with a line feed");
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (c < 0x20 || c > 0x7e) {
            return util::fail("statement holds a byte that is not printable ASCII");
        }
    }
    return out;
}

// The value of line i when it reads "<name> <value>".
util::Result<std::string_view> field(const std::vector<std::string_view>& ls, std::size_t i, std::string_view name) {
    if (i >= ls.size()) return util::fail("statement ends before its " + std::string(name) + " line");
    std::string_view l = ls[i];
    if (!l.starts_with(name) || l.size() <= name.size() || l[name.size()] != ' ')
        return util::fail("statement line " + std::to_string(i + 1) + " is not its " + std::string(name) + " line");
    return l.substr(name.size() + 1);
}

util::Result<platform::P256PublicKey> keyField(const std::vector<std::string_view>& ls, std::size_t i,
                                               std::string_view name) {
    auto v = field(ls, i, name);
    if (!v) return std::unexpected(v.error());
    platform::P256PublicKey k{};
    if (!isLowerHex(*v) || !fromHex(*v, k) || k[0] != 0x04)
        return util::fail("statement's " + std::string(name) + " is not a P-256 public key");
    return k;
}

util::Result<std::int64_t> timeField(const std::vector<std::string_view>& ls, std::size_t i) {
    auto v = field(ls, i, "published");
    if (!v) return std::unexpected(v.error());
    std::int64_t t = 0;
    if (!parseNumber(*v, t)) return util::fail("statement's publish time is not a number");
    return t;
}

// The last line, the signature, and the bytes before it.
template <typename T>
util::Result<Parsed<T>> finish(std::string_view text, const std::vector<std::string_view>& ls, std::size_t i,
                               T statement) {
    auto v = field(ls, i, "signature");
    if (!v) return std::unexpected(v.error());
    if (i + 1 != ls.size()) return util::fail("statement goes on after its signature");
    Parsed<T> p{std::move(statement), {}, {}};
    if (!isLowerHex(*v) || !fromHex(*v, p.signature)) return util::fail("statement's signature is malformed");
    p.signedPart = std::string(text.substr(0, text.size() - ls[i].size() - 1));
    return p;
}

}  // namespace

std::string keyText(const platform::P256PublicKey& key) { return util::hexLower(key.data(), key.size()); }

util::Result<platform::P256PublicKey> parseKeyText(std::string_view text) {
    const std::string t = util::toLowerAscii(util::trimSpace(text));
    platform::P256PublicKey k{};
    if (!fromHex(t, k) || k[0] != 0x04) return util::fail("not a public key (130 hexadecimal digits starting with 04)");
    return k;
}

std::string keyFingerprint(const platform::P256PublicKey& key) { return platform::sha256Hex(key.data(), key.size()); }

std::string keyId(const platform::P256PublicKey& key) { return keyFingerprint(key).substr(0, 16); }

std::string fingerprintForEyes(const platform::P256PublicKey& key) {
    const std::string fp = keyFingerprint(key);
    std::string out;
    for (std::size_t i = 0; i < fp.size(); i += 4) out += (i ? " " : "") + fp.substr(i, 4);
    return out;
}

std::string unsignedText(const SeriesStatement& s) {
    return std::string(kSeriesMagic) + "\nseries " + util::escapePathSegment(s.series) + "\nmanifest-sha256 " +
           s.manifestSha256 + "\ngeneration " + std::to_string(s.generation) + "\npublished " +
           std::to_string(s.published) + "\nkey " + keyText(s.key) + "\n";
}

std::string unsignedText(const RotationStatement& r) {
    return std::string(kRotationMagic) + "\nold-key " + keyText(r.oldKey) + "\nnew-key " + keyText(r.newKey) +
           "\npublished " + std::to_string(r.published) + "\n";
}

std::string unsignedText(const ProfileStatement& p) {
    return std::string(kProfileMagic) + "\nprofile-sha256 " + p.profileSha256 + "\ngeneration " +
           std::to_string(p.generation) + "\npublished " + std::to_string(p.published) + "\nkey " + keyText(p.key) +
           "\n";
}

std::string signatureLine(const platform::P256Signature& sig) {
    return "signature " + util::hexLower(sig.data(), sig.size()) + "\n";
}

util::Result<Parsed<SeriesStatement>> parseSeriesStatement(std::string_view text) {
    auto ls = lines(text);
    if (!ls) return std::unexpected(ls.error());
    if (ls->empty() || (*ls)[0] != kSeriesMagic) return util::fail("not a series statement");
    SeriesStatement s;
    auto series = field(*ls, 1, "series");
    if (!series) return std::unexpected(series.error());
    if (series->size() > kMaxSeriesField) return util::fail("statement's series name is too long");
    auto name = util::unescapePath(*series);
    // Only the publisher's own escaping is accepted, so one name has one form.
    if (!name || util::escapePathSegment(*name) != *series) return util::fail("statement's series name is malformed");
    s.series = std::move(*name);
    auto digest = field(*ls, 2, "manifest-sha256");
    if (!digest) return std::unexpected(digest.error());
    if (digest->size() != 64 || !isLowerHex(*digest)) return util::fail("statement's manifest digest is malformed");
    s.manifestSha256 = std::string(*digest);
    auto gen = field(*ls, 3, "generation");
    if (!gen) return std::unexpected(gen.error());
    if (!parseNumber(*gen, s.generation)) return util::fail("statement's generation is not a number");
    auto t = timeField(*ls, 4);
    if (!t) return std::unexpected(t.error());
    s.published = *t;
    auto key = keyField(*ls, 5, "key");
    if (!key) return std::unexpected(key.error());
    s.key = *key;
    return finish(text, *ls, 6, std::move(s));
}

util::Result<Parsed<RotationStatement>> parseRotationStatement(std::string_view text) {
    auto ls = lines(text);
    if (!ls) return std::unexpected(ls.error());
    if (ls->empty() || (*ls)[0] != kRotationMagic) return util::fail("not a rotation statement");
    RotationStatement r;
    auto oldKey = keyField(*ls, 1, "old-key");
    if (!oldKey) return std::unexpected(oldKey.error());
    r.oldKey = *oldKey;
    auto newKey = keyField(*ls, 2, "new-key");
    if (!newKey) return std::unexpected(newKey.error());
    r.newKey = *newKey;
    auto t = timeField(*ls, 3);
    if (!t) return std::unexpected(t.error());
    r.published = *t;
    return finish(text, *ls, 4, std::move(r));
}

util::Result<Parsed<ProfileStatement>> parseProfileStatement(std::string_view text) {
    auto ls = lines(text);
    if (!ls) return std::unexpected(ls.error());
    if (ls->empty() || (*ls)[0] != kProfileMagic) return util::fail("not a community statement");
    ProfileStatement p;
    auto digest = field(*ls, 1, "profile-sha256");
    if (!digest) return std::unexpected(digest.error());
    if (digest->size() != 64 || !isLowerHex(*digest)) return util::fail("statement's profile digest is malformed");
    p.profileSha256 = std::string(*digest);
    auto gen = field(*ls, 2, "generation");
    if (!gen) return std::unexpected(gen.error());
    if (!parseNumber(*gen, p.generation)) return util::fail("statement's generation is not a number");
    auto t = timeField(*ls, 3);
    if (!t) return std::unexpected(t.error());
    p.published = *t;
    auto key = keyField(*ls, 4, "key");
    if (!key) return std::unexpected(key.error());
    p.key = *key;
    return finish(text, *ls, 5, std::move(p));
}

}  // namespace velkar::protocol
