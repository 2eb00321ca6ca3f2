// The statement format: what the publisher writes reads back, and the reader
// takes no other spelling; the system's signature check on fixed vectors.
#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "platform/signature.hpp"
#include "protocol/generation_note.hpp"
#include "protocol/statement.hpp"
#include "util/hex.hpp"

using namespace velkar;

namespace {

// What velkar-publish wrote on Linux for a one-file series, signed with a
// new key and rotated from an old one: the Windows build checks the same
// bytes with its own system library.
constexpr std::string_view kManifest =
    R"([{"relative_path":"cars/car.kn5","size":3,"mtime":1700000000,"hash":"2b2961a431b23c9007efe270c1d7eb79c19d4192d7cd2d924176eb0b19e7d2a1"}])";
// The digest is that of kManifest and the signature covers the lines above it, so changing a
// single byte in either text breaks the checks. The line feed before the closing quote belongs to
// the format.
constexpr std::string_view kStatement = R"(velkar-series-statement 1
series GT3
manifest-sha256 946d4152ebf984862c9acdb9c680d3e368ba68bbf68ef5a1cacff0249c4f9031
generation 1797374828
published 1797374828
key 04878507585339467d44c07624f65f2e34f75884a6fc5ec891878c86f0def23b7a97ca25f8368351bc98b72da00058e310e7bd5431ab5ae3ac7e5a7e3df27c6318
signature f17196d9e6adf0fc873a508d22b6ac8091b362eb04fb7bc4596a986a75ae0ef94f610286f5adcd2e5e10585c7a818b908ce0250f673eb893cf04906d9057ae2f
)";
// Signed with the old key, while its new key is the one in kStatement; together they form the
// chain the signature test follows.
constexpr std::string_view kRotation = R"(velkar-key-rotation 1
old-key 0494a5bde70be3cf09ffe63946672988e17b10e270387d64dbc277e0007566f60f68ee758ab25e9a3543e5763988260e3df927fd416f6287d14b575c699e6fbb26
new-key 04878507585339467d44c07624f65f2e34f75884a6fc5ec891878c86f0def23b7a97ca25f8368351bc98b72da00058e310e7bd5431ab5ae3ac7e5a7e3df27c6318
published 1797374828
signature a3afb29fb2114f1a29c26c95fd2e674564741d560b241aa5540f0b5108dd7af2b9dab8a3928150826076d4d60c897d9c72ccc4c2adf0fb9b7f6737b85a5b161f
)";

// Only its form matters here (it is no point of the curve).
constexpr std::string_view kKey =
    "04d0c0b1da3b4b9be1e6a5b8c7bd3ff2c1a0b0b9a0a6ee4bc0e7a6b1c8c3b2e1d0"
    "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// The name has a space, a slash and a letter outside ASCII, so writing it needs the escaping. The
// key only has the right form, 0x04 followed by the bytes 1 to 64. Each call returns equal values,
// which lets the tests compare with a fresh sample.
protocol::SeriesStatement sample() {
    protocol::SeriesStatement s;
    s.series = "GT 3/Sprint ü";
    s.manifestSha256 = std::string(64, 'a');
    s.generation = 42;
    s.published = 1700000000;
    s.key[0] = 0x04;
    for (std::size_t i = 1; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(i);
    return s;
}

// The signature is filler. Parsing looks at its form alone; whether it fits the key is for
// verifyP256 to decide.
std::string signedSample() {
    platform::P256Signature sig{};
    sig.fill(0xab);
    return protocol::unsignedText(sample()) + protocol::signatureLine(sig);
}

TEST(Statement, ReadsBackWhatIsWrittenAndCoversEverythingButTheSignature) {
    const std::string text = signedSample();
    auto p = protocol::parseSeriesStatement(text);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->statement.series, "GT 3/Sprint ü");
    EXPECT_EQ(p->statement.generation, 42u);
    EXPECT_EQ(p->statement.published, 1700000000);
    EXPECT_EQ(p->statement.key, sample().key);
    // The signed part must be byte for byte what the writer produced, since the signature check
    // runs over this text and not over the parsed fields.
    EXPECT_EQ(p->signedPart, protocol::unsignedText(sample()));
    EXPECT_EQ(p->signature[0], 0xab);
    // Escaping works on UTF-8 bytes: the space becomes %20, the slash %2F and the ü, two bytes
    // long, %C3%BC.
    EXPECT_NE(text.find("series GT%203%2FSprint%20%C3%BC\n"), std::string::npos) << text;

    protocol::RotationStatement r{sample().key, sample().key, 5};
    // Both keys start out equal. Changing the last byte from 0x40 to 0xff makes them differ, so a
    // reader that swapped the old and the new key would be noticed.
    r.newKey[64] = 0xff;
    auto rp = protocol::parseRotationStatement(protocol::unsignedText(r) + protocol::signatureLine({}));
    ASSERT_TRUE(rp) << rp.error().text();
    EXPECT_EQ(rp->statement.newKey, r.newKey);
    // The same text was just accepted as a rotation, so it is its kind and not its form that is
    // refused.
    EXPECT_FALSE(protocol::parseSeriesStatement(protocol::unsignedText(r) + protocol::signatureLine({})));

    protocol::ProfileStatement c{std::string(64, 'b'), 7, 1700000001, sample().key};
    const std::string ct = protocol::unsignedText(c) + protocol::signatureLine({});
    auto cp = protocol::parseProfileStatement(ct);
    ASSERT_TRUE(cp) << cp.error().text();
    EXPECT_EQ(cp->statement.profileSha256, c.profileSha256);
    EXPECT_EQ(cp->statement.generation, 7u);
    EXPECT_EQ(cp->signedPart, protocol::unsignedText(c));
    // No kind of statement reads as another.
    EXPECT_FALSE(protocol::parseSeriesStatement(ct));
    EXPECT_FALSE(protocol::parseProfileStatement(text));
    // Cut before the key line, the text has neither key nor signature left.
    EXPECT_FALSE(protocol::parseProfileStatement(ct.substr(0, ct.find("key "))));
}

TEST(Statement, RefusesEveryOtherSpelling) {
    const std::string good = signedSample();
    // Edits a fresh copy of the good text at the first match, so changes never add up from case to
    // case. If `from` is missing, the EXPECT names it and replace() then throws, which keeps a
    // mistyped edit from passing as a refused spelling.
    auto edit = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // A statement has exactly one accepted spelling. Nearly all rows depart from the good text in
    // one spot, which ties the refusal to that rule. The overlong generation has 20 digits and
    // lies above 18446744073709551615, the largest 64-bit value.
    const std::string cases[] = {
        good + "\n",                                               // a byte after the signature
        good.substr(0, good.size() - 1),                           // no final line feed
        edit("\ngeneration", "\r\ngeneration"),                    // a carriage return
        edit("generation 42", "generation 042"),                   // leading zero
        edit("generation 42", "generation -1"),                    // sign
        edit("generation 42", "generation 99999999999999999999"),  // too large
        edit("series GT%203", "series GT 3"),                      // not the publisher's escaping
        edit("series GT%203", "series GT%2x3"),                    // a broken escape
        edit(std::string(64, 'a'), std::string(64, 'A')),          // upper-case digest
        edit(std::string(64, 'a'), std::string(63, 'a')),          // short digest
        edit("key 04", "key 05"),                                  // not an uncompressed point
        edit("published", "publishd"),                             // misspelt name
        edit("velkar-series-statement 1", "velkar-series-statement 2"),
        edit("signature abab", "signature ABAB"),
        edit("manifest-sha256", "series x\nmanifest-sha256"),  // a line too many
        std::string(5000, 'x') + good,                         // above the size limit
        "",
    };
    for (const auto& c : cases) EXPECT_FALSE(protocol::parseSeriesStatement(c)) << c;
}

TEST(Statement, SignaturesThePublisherMadeCheckOutAndNothingElseDoes) {
    auto st = protocol::parseSeriesStatement(kStatement);
    ASSERT_TRUE(st) << st.error().text();
    auto rot = protocol::parseRotationStatement(kRotation);
    ASSERT_TRUE(rot) << rot.error().text();
    platform::Sha256 md;
    // The digest is taken over the raw manifest text, not over parsed JSON, so a different spacing
    // or key order would no longer match.
    md.update(kManifest.data(), kManifest.size());
    const auto d = md.finish();
    EXPECT_EQ(st->statement.manifestSha256, util::hexLower(d.data(), d.size()));

    EXPECT_TRUE(platform::verifyP256(st->statement.key, st->signedPart, st->signature));
    // Checked with the old key, which vouches for the new one; the next line ties that new key to
    // the statement.
    EXPECT_TRUE(platform::verifyP256(rot->statement.oldKey, rot->signedPart, rot->signature));
    EXPECT_EQ(rot->statement.newKey, st->statement.key);

    std::string changed = st->signedPart;
    // "generation " is 11 characters long, so this hits the first digit: flipping the lowest bit
    // turns '1' into '0', and 1797374828 into 0797374828.
    changed[changed.find("generation ") + 11] ^= 1;
    EXPECT_FALSE(platform::verifyP256(st->statement.key, changed, st->signature));
    auto sig = st->signature;
    // One bit in the last of the 64 bytes, 0x2f to 0x2e, is enough to invalidate it.
    sig[63] ^= 1;
    EXPECT_FALSE(platform::verifyP256(st->statement.key, st->signedPart, sig));
    // Signed by the new key, so not by the old one; and a key off the curve.
    EXPECT_FALSE(platform::verifyP256(rot->statement.oldKey, st->signedPart, st->signature));
    auto offCurve = st->statement.key;
    // Changes the last byte of the y coordinate from 0x18 to 0x19 and leaves x alone. The point is
    // then off the curve, and the check has to answer false for such a key.
    offCurve[64] ^= 1;
    EXPECT_FALSE(platform::verifyP256(offCurve, st->signedPart, st->signature));
}

TEST(Statement, KeysReadInTheirTextFormAndGetAStableId) {
    // Blanks and line feeds around the key are ignored, and writing it back gives the bare text.
    auto k = protocol::parseKeyText("  " + std::string(kKey) + "\n");
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(protocol::keyText(*k), kKey);
    // The id is the first 16 of the fingerprint's 64 characters, so it depends on nothing but the
    // key.
    EXPECT_EQ(protocol::keyId(*k), protocol::keyFingerprint(*k).substr(0, 16));
    EXPECT_EQ(protocol::keyFingerprint(*k).size(), 64u);
    // Without the leading 04 the text is two digits short; in the next line the length is right
    // but the first two characters are no hex digits.
    EXPECT_FALSE(protocol::parseKeyText(kKey.substr(2)));
    EXPECT_FALSE(protocol::parseKeyText("zz" + std::string(kKey.substr(2))));
}

// A generation note reads back as written, signed or not, and the reader
// takes no other spelling.
TEST(Statement, GenerationNotesReadBackAndNothingElse) {
    const std::string digest(64, 'a');
    // With three values given, the note has neither an end date nor a key, and it reads back
    // without a signature line.
    const std::string plain = protocol::generationNoteText({"GT 3", digest, 17});
    EXPECT_EQ(plain, "velkar-series-generation 1\nseries GT%203\nmanifest-sha256 " + digest + "\ngeneration 17\n");
    auto p = protocol::parseGenerationNote(plain);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->note.series, "GT 3");
    EXPECT_EQ(p->note.generation, 17u);
    EXPECT_FALSE(p->note.key);

    auto key = protocol::parseKeyText(kKey);
    ASSERT_TRUE(key);
    // The end date and the key come as a pair here. The writer stops before the signature, so the
    // test appends 128 hex digits of its own; the reader checks only their form.
    const std::string unsignedPart = protocol::generationNoteText({"GT 3", digest, 17, 1800000000, *key});
    const std::string dated = unsignedPart + "signature " + std::string(128, 'b') + "\n";
    auto d = protocol::parseGenerationNote(dated);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->note.validUntil, 1800000000);
    EXPECT_EQ(d->note.key, *key);
    // Ends before the signature line, so it equals the text that would be signed.
    EXPECT_EQ(d->signedPart, unsignedPart);

    // Each entry is made from its own copy of a good note. A digest or signature with a single
    // upper-case digit is refused, as is 017 for 17. Of the two good notes, only the one without
    // date and key may go unsigned.
    for (const std::string& bad : {
             std::string("velkar-series-generation 2\n") + plain.substr(plain.find('\n') + 1),
             plain + "extra\n",
             plain.substr(0, plain.size() - 1),
             std::string(plain).replace(plain.find("17"), 2, "017"),
             std::string(plain).replace(plain.find(digest), 1, "A"),
             unsignedPart,  // dated without its signature
             dated + "\n",
             std::string(dated).replace(dated.find("signature ") + 10, 1, "B"),
         })
        EXPECT_FALSE(protocol::parseGenerationNote(bad)) << bad;
}

}  // namespace
