/*
 * Writes and reads the line-based texts of four kinds of signed statement, and holds the rules for
 * versions, file names and key texts that go with them. An unsignedText overload lays out the
 * lines in a fixed order, and signatureLine gives the line that follows them. Each parse function
 * reads the same lines back by index, so writer and parser must change together. Parsing goes from
 * lines through the field helpers to finish, and stops at the first error. It checks form only:
 * the caller receives the signed bytes and the signature and has to verify them.
 */
#include "protocol/statement.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/sha256.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::protocol {
namespace {

// Each kind has its own first line, which is among the signed bytes, so a signature made for one
// kind does not fit a text of another.
constexpr std::string_view kSeriesMagic = "velkar-series-statement 1";
constexpr std::string_view kRotationMagic = "velkar-key-rotation 1";
constexpr std::string_view kProfileMagic = "velkar-community-statement 1";
constexpr std::string_view kReleaseMagic = "velkar-release-statement 1";
// Limits the escaped name as it stands in the line, not the name after unescaping.
constexpr std::size_t kMaxSeriesField = 1024;

// The length check keeps every index in range. A bad digit can leave out partly written, so its
// content counts only when the result is true. "0a" gives 0 * 16 + 10 = 10.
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

// An empty string passes, so callers check the length themselves.
bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A decimal number without sign or leading zeros.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
    // Nineteen digits always fit an unsigned 64-bit number. For a signed one the largest of them
    // are too big, and from_chars reports that below. "0" is accepted and "007" is not, so each
    // number has one spelling.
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
    // The final line feed makes the loop below store the last line too, and finish relies on it
    // when it cuts the signature line off.
    if (text.empty() || text.back() != '\n') return util::fail("statement does not end with a line feed");
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A carriage return counts as unprintable, so a text with CR LF line ends fails. Bytes
        // above 0x7e fail whether char is signed or not: they are either negative or too large.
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
    // The length test comes before the index, which would otherwise run past a line that is just
    // the name. Requiring the blank keeps a longer name with the same beginning from matching.
    if (!l.starts_with(name) || l.size() <= name.size() || l[name.size()] != ' ')
        return util::fail("statement line " + std::to_string(i + 1) + " is not its " + std::string(name) + " line");
    // The value may still be empty or hold blanks; the callers' own checks decide about that.
    return l.substr(name.size() + 1);
}

util::Result<platform::P256PublicKey> keyField(const std::vector<std::string_view>& ls, std::size_t i,
                                               std::string_view name) {
    auto v = field(ls, i, name);
    if (!v) return std::unexpected(v.error());
    platform::P256PublicKey k{};
    // 0x04 marks an uncompressed point, the marker followed by both coordinates. Demanding lower
    // case gives each key one text.
    if (!isLowerHex(*v) || !fromHex(*v, k) || k[0] != 0x04)
        return util::fail("statement's " + std::string(name) + " is not a P-256 public key");
    return k;
}

util::Result<std::int64_t> timeField(const std::vector<std::string_view>& ls, std::size_t i) {
    auto v = field(ls, i, "published");
    if (!v) return std::unexpected(v.error());
    std::int64_t t = 0;
    if (!parseNumber(*v, t)) return util::fail("statement's publish time is not a number");
    // Never negative, since parseNumber takes no sign.
    return t;
}

// A SHA-256 digest field in lower-case hex; `what` names it in the error.
util::Result<std::string> digestField(const std::vector<std::string_view>& ls, std::size_t i, std::string_view name,
                                      std::string_view what) {
    auto v = field(ls, i, name);
    if (!v) return std::unexpected(v.error());
    if (v->size() != 64 || !isLowerHex(*v)) return util::fail("statement's " + std::string(what) + " is malformed");
    return std::string(*v);
}

util::Result<std::uint64_t> generationField(const std::vector<std::string_view>& ls, std::size_t i) {
    auto v = field(ls, i, "generation");
    if (!v) return std::unexpected(v.error());
    std::uint64_t g = 0;
    if (!parseNumber(*v, g)) return util::fail("statement's generation is not a number");
    return g;
}

// The last line, the signature, and the bytes before it.
template <typename T>
util::Result<Parsed<T>> finish(std::string_view text, const std::vector<std::string_view>& ls, std::size_t i,
                               T statement) {
    auto v = field(ls, i, "signature");
    if (!v) return std::unexpected(v.error());
    // The signature must be the last line: anything behind it would lie outside the signed bytes
    // and still be part of the text.
    if (i + 1 != ls.size()) return util::fail("statement goes on after its signature");
    Parsed<T> p{std::move(statement), {}, {}};
    if (!isLowerHex(*v) || !fromHex(*v, p.signature)) return util::fail("statement's signature is malformed");
    // Cuts the signature line and its line feed off the received text, 10 + 128 + 1 = 139 bytes.
    // The line feed before it stays, so the rest matches what unsignedText wrote. Taking the bytes
    // as received, not rebuilding them from the fields, keeps the check on what was really sent.
    p.signedPart = std::string(text.substr(0, text.size() - ls[i].size() - 1));
    return p;
}

// Allows lower-case letters, digits and the characters in extra, up to max bytes. An empty string
// is no word, so callers may use front() and back() after it.
bool isWord(std::string_view s, std::size_t max, std::string_view extra) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

// The numbers and the tag of a version ("" when untagged).
std::pair<std::vector<std::uint64_t>, std::string_view> versionParts(std::string_view v) {
    std::string_view tag;
    // Splits at the first dash: "1.2-rc.1" gives the numbers 1 and 2 and the tag "rc.1".
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
        tag = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    std::vector<std::uint64_t> nums;
    while (!v.empty()) {
        auto dot = v.find('.');
        std::uint64_t n = 0;
        // The result code is not looked at, and a piece without digits stays 0. Meaningful results
        // need a version that isReleaseVersion accepts.
        std::from_chars(v.data(), v.data() + (dot == std::string_view::npos ? v.size() : dot), n);
        nums.push_back(n);
        v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return {nums, tag};
}

// Dot-separated pieces of a tag: numbers as numbers, and before words.
int compareTags(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        // When all pieces so far are equal, the tag that ends first is the older one: "beta" comes
        // before "beta.1".
        if (a.empty()) return -1;
        if (b.empty()) return 1;
        auto pa = a.substr(0, a.find('.')), pb = b.substr(0, b.find('.'));
        std::uint64_t na = 0, nb = 0;
        // A piece with a leading zero or more than 19 digits is no number to parseNumber and is
        // compared as a word.
        const bool numA = parseNumber(pa, na), numB = parseNumber(pb, nb);
        // Comparing by value puts "rc.2" before "rc.10"; as text, "10" would come before "2".
        if (numA && numB && na != nb) return na < nb ? -1 : 1;
        if (numA != numB) return numA ? -1 : 1;
        if (!numA && pa != pb) return pa < pb ? -1 : 1;
        // Steps over the piece and its dot, or to an empty view after the last piece.
        a = pa.size() < a.size() ? a.substr(pa.size() + 1) : std::string_view();
        b = pb.size() < b.size() ? b.substr(pb.size() + 1) : std::string_view();
    }
    return 0;
}

}  // namespace

bool isReleaseVersion(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        const auto tag = text.substr(dash + 1);
        // isWord runs first and refuses an empty tag, so front() and back() have a character to
        // read. The dot tests rule out empty pieces, as in "rc..1".
        if (!isWord(tag, 48, ".") || tag.front() == '.' || tag.back() == '.' ||
            tag.find("..") != std::string_view::npos)
            return false;
    }
    std::string_view nums = text.substr(0, dash);
    for (std::size_t parts = 1;; ++parts) {
        const auto dot = nums.find('.');
        std::uint64_t n = 0;
        if (parts > 4 || !parseNumber(nums.substr(0, dot), n)) return false;
        if (dot == std::string_view::npos) return true;
        nums = nums.substr(dot + 1);
    }
}

int compareVersions(std::string_view a, std::string_view b) {
    auto [na, ta] = versionParts(a);
    auto [nb, tb] = versionParts(b);
    for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
        // Missing numbers count as 0, so "1.2" and "1.2.0" compare equal. A result of 0 therefore
        // does not mean that the texts are the same.
        const std::uint64_t x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal numbers a tagged version comes before the untagged one: "1.0-rc" is older than
    // "1.0".
    if (ta.empty() != tb.empty()) return ta.empty() ? 1 : -1;
    return compareTags(ta, tb);
}

// Refusing a leading dot rules out "." and "..", and no separator is among the allowed characters,
// so the name stays a single path element. Unlike isWord, it allows capitals.
bool isReleaseFileName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+'))
            return false;
    return true;
}

std::string keyText(const platform::P256PublicKey& key) { return util::hexLower(key.data(), key.size()); }

// More lenient than keyField: surrounding blanks and capital letters are accepted here. Writing
// the result with keyText brings it back to the one form statements use.
util::Result<platform::P256PublicKey> parseKeyText(std::string_view text) {
    const std::string t = util::toLowerAscii(util::trimSpace(text));
    platform::P256PublicKey k{};
    if (!fromHex(t, k) || k[0] != 0x04) return util::fail("not a public key (130 hexadecimal digits starting with 04)");
    return k;
}

// The digest is taken over the key's raw bytes, not over its hex text.
std::string keyFingerprint(const platform::P256PublicKey& key) { return platform::sha256Hex(key.data(), key.size()); }

// The first 16 hex digits stand for 64 bits of the fingerprint, which makes it a short label and
// not a replacement for the whole.
std::string keyId(const platform::P256PublicKey& key) { return keyFingerprint(key).substr(0, 16); }

std::string fingerprintForEyes(const platform::P256PublicKey& key) {
    const std::string fp = keyFingerprint(key);
    std::string out;
    // Splits the 64 digits into 16 groups of four with a blank between them and none in front.
    for (std::size_t i = 0; i < fp.size(); i += 4) out += (i ? " " : "") + fp.substr(i, 4);
    return out;
}

// These bytes are what gets signed, so changing a name, the order or a line feed makes earlier
// signatures no longer fit. The series name is written in the escaped form that
// parseSeriesStatement insists on.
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

// Empty notes are written as "none", so the line always has a value; parseReleaseStatement turns
// that word back into an empty string.
std::string unsignedText(const ReleaseStatement& r) {
    return std::string(kReleaseMagic) + "\nversion " + r.version + "\nplatform " + r.platform + "\nchannel " +
           r.channel + "\nfile " + r.file + "\nsize " + std::to_string(r.size) + "\nsha256 " + r.sha256 +
           "\nnotes " + (r.notes.empty() ? std::string("none") : r.notes) + "\npublished " +
           std::to_string(r.published) + "\nkey " + keyText(r.key) + "\n";
}

// The closing line feed belongs to the line, since the parser refuses a text that does not end
// with one.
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
    // The length is limited before any unescaping is done.
    if (series->size() > kMaxSeriesField) return util::fail("statement's series name is too long");
    auto name = util::unescapePath(*series);
    // Only the publisher's own escaping is accepted, so one name has one form.
    if (!name || util::escapePathSegment(*name) != *series) return util::fail("statement's series name is malformed");
    s.series = std::move(*name);
    auto digest = digestField(*ls, 2, "manifest-sha256", "manifest digest");
    if (!digest) return std::unexpected(digest.error());
    s.manifestSha256 = std::move(*digest);
    auto gen = generationField(*ls, 3);
    if (!gen) return std::unexpected(gen.error());
    s.generation = *gen;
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
    auto digest = digestField(*ls, 1, "profile-sha256", "profile digest");
    if (!digest) return std::unexpected(digest.error());
    p.profileSha256 = std::move(*digest);
    auto gen = generationField(*ls, 2);
    if (!gen) return std::unexpected(gen.error());
    p.generation = *gen;
    auto t = timeField(*ls, 3);
    if (!t) return std::unexpected(t.error());
    p.published = *t;
    auto key = keyField(*ls, 4, "key");
    if (!key) return std::unexpected(key.error());
    p.key = *key;
    // With no series line, each field lies one line earlier than in a series statement, and so
    // does the signature.
    return finish(text, *ls, 5, std::move(p));
}

util::Result<Parsed<ReleaseStatement>> parseReleaseStatement(std::string_view text) {
    auto ls = lines(text);
    if (!ls) return std::unexpected(ls.error());
    if (ls->empty() || (*ls)[0] != kReleaseMagic) return util::fail("not a release statement");
    ReleaseStatement r;
    // Shortens the calls below by binding the lines; each returned view points into text, so
    // values are copied into r.
    auto text1 = [&](std::size_t i, std::string_view name) { return field(*ls, i, name); };
    auto version = text1(1, "version");
    if (!version) return std::unexpected(version.error());
    if (!isReleaseVersion(*version)) return util::fail("statement's version is malformed");
    r.version = std::string(*version);
    auto plat = text1(2, "platform");
    if (!plat) return std::unexpected(plat.error());
    if (!isWord(*plat, 32, "-_")) return util::fail("statement's platform is malformed");
    r.platform = std::string(*plat);
    auto channel = text1(3, "channel");
    if (!channel) return std::unexpected(channel.error());
    if (*channel != "stable" && *channel != "beta") return util::fail("statement's channel is neither stable nor beta");
    r.channel = std::string(*channel);
    auto file = text1(4, "file");
    if (!file) return std::unexpected(file.error());
    if (!isReleaseFileName(*file)) return util::fail("statement's file name is malformed");
    r.file = std::string(*file);
    auto size = text1(5, "size");
    if (!size) return std::unexpected(size.error());
    // The size runs from 1 up to and including 2^40 bytes, which is 1,099,511,627,776. An empty
    // file is refused.
    if (!parseNumber(*size, r.size) || r.size == 0 || r.size > (std::uint64_t{1} << 40))
        return util::fail("statement's size is not a number of bytes");
    auto digest = digestField(*ls, 6, "sha256", "digest");
    if (!digest) return std::unexpected(digest.error());
    r.sha256 = std::move(*digest);
    auto notes = text1(7, "notes");
    if (!notes) return std::unexpected(notes.error());
    // For "none", r.notes stays empty, as unsignedText expects when it writes the statement again.
    if (*notes != "none") {
        if (!notes->starts_with("https://") || notes->size() > 512 || notes->find(' ') != std::string_view::npos)
            return util::fail("statement's release notes address is not an https:// address");
        r.notes = std::string(*notes);
    }
    auto t = timeField(*ls, 8);
    if (!t) return std::unexpected(t.error());
    r.published = *t;
    auto key = keyField(*ls, 9, "key");
    if (!key) return std::unexpected(key.error());
    r.key = *key;
    // Ten lines come before the signature, the magic and nine fields, so a new field also has to
    // move this index.
    return finish(text, *ls, 10, std::move(r));
}

}  // namespace velkar::protocol
