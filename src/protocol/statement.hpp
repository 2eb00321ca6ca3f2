// Signed statements of a sync server, in the small line format that the
// publisher writes and Velkar reads (see the README's section on signing),
// stored where layout.hpp says:
//
//   file_list/<series>.json.sig     a series statement: which manifest bytes
//                                   are this series' current ones
//   file_list/key_rotation          a rotation statement: the old key names
//                                   its successor
//   <channel>/<platform>.release    a release statement of Velkar itself, in
//                                   a release feed (release_feed.hpp)
//
// Each is a few "name value" lines ending in "\n", in a fixed order, with a
// last line "signature <r and s in hex>" over every byte before it. Parsing
// is strict: any other order, spelling, size or extra byte is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/signature.hpp"
#include "util/error.hpp"

namespace velkar::protocol {

inline constexpr std::size_t kMaxStatementBytes = 4096;

// 130 lower-case hex digits of the uncompressed point.
std::string keyText(const platform::P256PublicKey& key);
// Reads keyText's form (either case, surrounding white space ignored).
util::Result<platform::P256PublicKey> parseKeyText(std::string_view text);
// SHA-256 of the 65 key bytes, 64 lower-case hex digits.
std::string keyFingerprint(const platform::P256PublicKey& key);
// The first 16 digits of the fingerprint: short enough to read out.
std::string keyId(const platform::P256PublicKey& key);
// The fingerprint as people compare it by eye: 16 groups of 4 digits.
std::string fingerprintForEyes(const platform::P256PublicKey& key);

struct SeriesStatement {
    std::string series;          // as the sync server names it
    std::string manifestSha256;  // 64 lower-case hex digits
    std::uint64_t generation = 0;
    std::int64_t published = 0;  // seconds since 1970 UTC
    platform::P256PublicKey key{};
};

// The community profile's statement (community.json.sig beside it): which
// profile bytes are current, signed like a series' manifest.
struct ProfileStatement {
    std::string profileSha256;  // 64 lower-case hex digits
    std::uint64_t generation = 0;
    std::int64_t published = 0;
    platform::P256PublicKey key{};
};

struct RotationStatement {
    platform::P256PublicKey oldKey{};
    platform::P256PublicKey newKey{};
    std::int64_t published = 0;
};

// One release of Velkar for one platform: the signature binds the
// installer's name, version, platform and channel to its size and digest.
struct ReleaseStatement {
    std::string version;   // numbers separated by dots, optionally "-" and a tag ("1.4.0", "1.5.0-beta.2")
    std::string platform;  // "windows-x64", "linux-x64"
    std::string channel;   // "stable" or "beta"
    std::string file;      // the installer's or package's file name (letters, digits, '.', '_', '-', '+')
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    std::string notes;   // the release notes' https:// address, "" for none
    std::int64_t published = 0;
    platform::P256PublicKey key{};
};

// A statement read from its text: what it says, the bytes its signature
// covers, and the signature. Nothing is verified yet.
template <typename T>
struct Parsed {
    T statement;
    std::string signedPart;
    platform::P256Signature signature{};
};

// The text of a statement without its signature line; the signer appends
// signatureLine() of its signature over exactly these bytes.
std::string unsignedText(const SeriesStatement& s);
std::string unsignedText(const RotationStatement& r);
std::string unsignedText(const ProfileStatement& p);
std::string unsignedText(const ReleaseStatement& r);
std::string signatureLine(const platform::P256Signature& sig);

util::Result<Parsed<SeriesStatement>> parseSeriesStatement(std::string_view text);
util::Result<Parsed<RotationStatement>> parseRotationStatement(std::string_view text);
util::Result<Parsed<ProfileStatement>> parseProfileStatement(std::string_view text);
util::Result<Parsed<ReleaseStatement>> parseReleaseStatement(std::string_view text);

// Whether text is a version a release statement may name (see ReleaseStatement).
bool isReleaseVersion(std::string_view text);
// Orders two such versions: numbers compare as numbers ("1.10" after "1.9"),
// missing ones count as 0, and a tagged version comes before the same
// numbers untagged ("1.5.0-beta.2" before "1.5.0"). <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);
// A file name a release may have: 1 to 128 of letters, digits, '.', '_',
// '-', '+', not starting with '.'.
bool isReleaseFileName(std::string_view name);

}  // namespace velkar::protocol
