// A signed statement as a sync server hands it out (a series statement, a
// key rotation or a community profile's; a release feed's release
// statement), and a public key as the admin
// types it into the settings.
// The parser is strict, so whatever it accepts has exactly one text: writing
// the statement back with its signature must give the input byte for byte,
// and the signed part must be everything before the signature line. Every
// accepted statement also goes through the signature check, which must
// never accept a signed part that differs from the one it was made over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/signature.hpp"
#include "protocol/statement.hpp"

using namespace velkar;

namespace {

template <typename T>
void checkParsed(std::string_view text, const protocol::Parsed<T>& p, const platform::P256PublicKey& signer) {
    const std::string unsignedPart = protocol::unsignedText(p.statement);
    FUZZ_CHECK(p.signedPart == unsignedPart, "signed part differs from the statement written anew");
    FUZZ_CHECK(unsignedPart + protocol::signatureLine(p.signature) == text, "accepted text has a second spelling");
    if (platform::verifyP256(signer, p.signedPart, p.signature)) {
        std::string changed = p.signedPart;
        changed[changed.size() / 2] ^= 1;
        FUZZ_CHECK(!platform::verifyP256(signer, changed, p.signature), "signature holds for changed bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto s = protocol::parseSeriesStatement(text)) {
        FUZZ_CHECK(s->statement.manifestSha256.size() == 64, "digest of the wrong length");
        FUZZ_CHECK(s->statement.key[0] == 0x04, "key is no uncompressed point");
        checkParsed(text, *s, s->statement.key);
    }
    if (auto r = protocol::parseRotationStatement(text)) checkParsed(text, *r, r->statement.oldKey);
    if (auto c = protocol::parseProfileStatement(text)) {
        FUZZ_CHECK(c->statement.profileSha256.size() == 64, "profile digest of the wrong length");
        checkParsed(text, *c, c->statement.key);
    }
    if (auto rel = protocol::parseReleaseStatement(text)) {
        const auto& r = rel->statement;
        FUZZ_CHECK(protocol::isReleaseVersion(r.version), "accepted a version that is none: " + r.version);
        FUZZ_CHECK(protocol::compareVersions(r.version, r.version) == 0, "a version differs from itself");
        FUZZ_CHECK(protocol::isReleaseFileName(r.file) && r.file.find('/') == std::string::npos,
                   "accepted a file name that could leave its folder: " + r.file);
        FUZZ_CHECK(r.size > 0 && r.sha256.size() == 64, "release size or digest out of bounds");
        checkParsed(text, *rel, r.key);
    }

    if (auto k = protocol::parseKeyText(text)) {
        const std::string t = protocol::keyText(*k);
        FUZZ_CHECK(t.size() == 130, "key text of the wrong length: " + t);
        auto back = protocol::parseKeyText(t);
        FUZZ_CHECK(back && *back == *k, "key text does not read back: " + t);
        FUZZ_CHECK(protocol::keyId(*k) == protocol::keyFingerprint(*k).substr(0, 16),
                   "key id is not the fingerprint's start");
    }
    return 0;
}
