// Release statements and the release feed's places: what is written reads
// back, any other spelling is refused, versions order as people expect, and
// a community's mirror is a folder below its server.
#include <gtest/gtest.h>

#include "protocol/community_profile.hpp"
#include "protocol/release_feed.hpp"
#include "protocol/statement.hpp"

using namespace velkar;

namespace {

// A statement that is valid in every field, so that a test can change one thing and know what
// caused the outcome. Apart from the first, the key's bytes are their own index, so a lost or
// moved byte shows when keys are compared.
protocol::ReleaseStatement sample() {
    protocol::ReleaseStatement r;
    r.version = "1.5.0-beta.2";
    r.platform = "windows-x64";
    r.channel = "beta";
    r.file = "velkar-setup-1.5.0-beta.2.exe";
    r.size = 123456;
    r.sha256 = std::string(64, 'c');
    r.notes = "https://velkar.net/releases/1.5.0-beta.2";
    r.published = 1800000000;
    r.key[0] = 0x04;
    for (std::size_t i = 1; i < r.key.size(); ++i) r.key[i] = static_cast<std::uint8_t>(i);
    return r;
}

// The signature is a filler of equal bytes, not one made with the key. That the parser accepts
// this text shows that it reads the signature's form and does not check it against the key.
std::string signedText(const protocol::ReleaseStatement& r) {
    platform::P256Signature sig{};
    sig.fill(0x5a);
    return protocol::unsignedText(r) + protocol::signatureLine(sig);
}

TEST(ReleaseStatement, ReadsBackWhatIsWrittenWithAndWithoutNotes) {
    // Notes may be empty, and must then read back as empty and not as an error.
    for (std::string notes : {"https://velkar.net/releases/1.5.0-beta.2", ""}) {
        auto r = sample();
        r.notes = notes;
        const std::string text = signedText(r);
        auto p = protocol::parseReleaseStatement(text);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->statement.version, r.version);
        EXPECT_EQ(p->statement.platform, r.platform);
        EXPECT_EQ(p->statement.channel, "beta");
        EXPECT_EQ(p->statement.file, r.file);
        EXPECT_EQ(p->statement.size, 123456u);
        EXPECT_EQ(p->statement.sha256, r.sha256);
        EXPECT_EQ(p->statement.notes, notes);
        EXPECT_EQ(p->statement.key, r.key);
        // The signed part has to be the text before the signature line byte for byte, since a
        // signature holds only for the exact bytes it was made over.
        EXPECT_EQ(p->signedPart, protocol::unsignedText(r));
    }
}

TEST(ReleaseStatement, AnyOtherSpellingIsRefused) {
    const std::string good = signedText(sample());
    // Changes the first place where from occurs in the good text. It must occur there: otherwise
    // find gives npos and replace throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each case differs from the good statement in one respect, so a refusal can be traced to it.
    // The swapped lines are both valid by themselves; only their order is wrong.
    const std::pair<const char*, std::string> cases[] = {
        {"another kind", with("velkar-release-statement 1", "velkar-series-statement 1")},
        {"a version that is no version", with("version 1.5.0-beta.2", "version 1.5.0-Beta")},
        {"a leading zero", with("version 1.5.0-beta.2", "version 01.5.0")},
        {"an unknown channel", with("channel beta", "channel nightly")},
        {"a path for a file name", with("file velkar-setup", "file ../velkar-setup")},
        {"a size of nothing", with("size 123456", "size 0")},
        {"a short digest", with(std::string(64, 'c'), std::string(63, 'c'))},
        {"plain http notes", with("notes https://", "notes http://")},
        {"lines swapped", with("platform windows-x64\nchannel beta", "channel beta\nplatform windows-x64")},
        {"something after the signature", good + "extra 1\n"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(protocol::parseReleaseStatement(text)) << name;
}

TEST(ReleaseStatement, VersionsOrderAsPeopleReadThem) {
    // The number is the sign of comparing the first with the second. Parts compare as numbers, so
    // 1.10.0 is above 1.9.0 and beta.2 below beta.10. A missing part counts as zero, and a
    // pre-release comes before its release.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.10.0", "1.9.0", 1},      {"1.2", "1.2.0", 0},         {"1.5.0-beta.2", "1.5.0", -1},
        {"1.5.0-beta.2", "1.5.0-beta.10", -1}, {"1.5.0-beta", "1.5.0-alpha", 1}, {"2.0.0", "1.99.99", 1},
        {"0.1.0", "0.1.0", 0},
    };
    for (const auto& [a, b, want] : cases) {
        const int got = protocol::compareVersions(a, b);
        // Only the sign counts, so the result is reduced to -1, 0 or 1 first. The line after it
        // checks that swapping the two versions turns the sign round.
        EXPECT_EQ((got > 0) - (got < 0), want) << a << " vs " << b;
        EXPECT_EQ(-((got > 0) - (got < 0)), (protocol::compareVersions(b, a) > 0) - (protocol::compareVersions(b, a) < 0));
    }
    // One to four numeric parts are accepted, with or without a suffix; empty parts, an empty
    // suffix, a leading v or a trailing blank are not.
    for (const char* v : {"1", "1.2.3.4", "1.5.0-rc.1"}) EXPECT_TRUE(protocol::isReleaseVersion(v)) << v;
    for (const char* v : {"", "1.2.3.4.5", "v1.2", "1..2", "1.2-", "1.2-beta..1", "1.2 "})
        EXPECT_FALSE(protocol::isReleaseVersion(v)) << v;
}

TEST(ReleaseFeed, PlacesAndTheCommunitysMirror) {
    namespace feed = protocol::release_feed;
    // The base may end in a slash or not; the address has a single slash there either way.
    EXPECT_EQ(feed::channelStatementURL("https://r.example/", "stable", "linux-x64"),
              "https://r.example/stable/linux-x64.release");
    EXPECT_EQ(feed::versionStatementURL("https://r.example", "1.5.0", "windows-x64"),
              "https://r.example/versions/1.5.0/windows-x64.release");
    EXPECT_EQ(feed::fileURL("https://r.example", "velkar_1.5.0+1_amd64.deb"),
              "https://r.example/files/velkar_1.5.0+1_amd64.deb");

    // The mirror is a relative folder. The refused spellings below climb up, start at the root,
    // hold an empty or dot segment, or name another server; an empty value is refused too, which
    // is not the same as leaving the mirror out.
    auto p = protocol::parseCommunityProfile(R"({"name":"X","release_mirror":"mirrors/velkar"})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->releaseMirror, "mirrors/velkar");
    EXPECT_EQ(protocol::parseCommunityProfile(protocol::encodeCommunityProfile(*p)).value(), *p);
    for (const char* bad : {"../up", "/abs", "a//b", "https://elsewhere.example", "a/./b", ""})
        EXPECT_FALSE(protocol::parseCommunityProfile(std::string(R"({"release_mirror":")") + bad + "\"}")) << bad;
    // Without a mirror the profile's bytes stay as they were.
    EXPECT_EQ(protocol::encodeCommunityProfile({}).find("release_mirror"), std::string::npos);
}

}  // namespace
