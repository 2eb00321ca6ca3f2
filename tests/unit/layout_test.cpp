// Where a published tree holds what: the publisher writes these paths and
// the player asks for these URLs, so both must name the same places.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/layout.hpp"

namespace layout = velkar::protocol::layout;

namespace {

// 64 lower-case hex digits, the form the digest functions accept; the refused names further down
// each break it.
const std::string kDigest(64, 'a');

// Each row holds one place three times: the path, the URL and the literal text. With the literal,
// a change made to path and URL alike is still noticed, though the two would go on agreeing.
TEST(TreeLayout, PathsAndURLsNameTheSamePlaces) {
    struct Case {
        std::string path, url, expected;
    };
    // Nothing in these names needs escaping, so a URL is exactly the host, a slash and the path.
    const Case cases[] = {
        {std::string(layout::kSeriesList), layout::seriesListURL("http://h"), "list_projects"},
        {layout::manifestPath("GT3"), layout::manifestURL("http://h", "GT3"), "file_list/GT3.json"},
        {layout::statementPath("GT3"), layout::statementURL("http://h", "GT3"), "file_list/GT3.json.sig"},
        {layout::generationNotePath("GT3"), layout::generationNoteURL("http://h", "GT3"), "file_list/GT3.json.gen"},
        {std::string(layout::kRotationStatementPath), layout::rotationStatementURL("http://h"),
         "file_list/key_rotation"},
        {layout::filePath("GT3", "cars/x.kn5"), layout::fileURL("http://h", "GT3", "cars/x.kn5"),
         "download_file/GT3/cars/x.kn5"},
        {layout::blockIndexPath("GT3", kDigest), layout::blockIndexURL("http://h", "GT3", kDigest),
         "block_index/GT3/" + kDigest + ".vbi2.gz"},
        {layout::contentPath(kDigest), layout::contentURL("http://h", kDigest), "by_hash/" + kDigest},
        {layout::contentIndexPath(kDigest), layout::contentIndexURL("http://h", kDigest),
         "by_hash/" + kDigest + ".vbi2.gz"},
        {std::string(layout::kCommunityProfile), layout::communityProfileURL("http://h"), "community.json"},
        {std::string(layout::kCommunityStatement), layout::communityStatementURL("http://h"), "community.json.sig"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.path, c.expected);
        EXPECT_EQ(c.url, "http://h/" + c.expected);
    }
    // The index picks the ending, so the order of kManifestForms matters: 1 is gzip, 2 is Brotli.
    EXPECT_EQ(layout::manifestPath("GT3", layout::kManifestForms[1]), "file_list/GT3.json.gz");
    EXPECT_EQ(layout::manifestPath("GT3", layout::kManifestForms[2]), "file_list/GT3.json.br");
    EXPECT_EQ(layout::blockIndexFolderPath("GT3"), "block_index/GT3");
    // Slashes at the end of the server address are dropped, so that joining doesn't double them.
    EXPECT_EQ(layout::seriesListURL("http://h//"), "http://h/list_projects");
}

// A series name is a single segment, so its slash becomes %2F. A file's path keeps its slashes as
// separators and only the text between them is escaped.
TEST(TreeLayout, EscapingKeepsEachPieceOneSegment) {
    EXPECT_EQ(layout::manifestURL("http://h", "GT 3"), "http://h/file_list/GT%203.json");
    EXPECT_EQ(layout::statementURL("http://h", "a/b"), "http://h/file_list/a%2Fb.json.sig");
    EXPECT_EQ(layout::fileURL("http://h", "GT 3", "cars/a b/x.kn5"), "http://h/download_file/GT%203/cars/a%20b/x.kn5");
    EXPECT_EQ(layout::fileURL("http://h", "a/b", "x"), "http://h/download_file/a%2Fb/x");
    // Empty segments stay as they are. A bare ? or # would end the path and begin a query or
    // fragment.
    EXPECT_EQ(layout::fileURL("http://h", "s", "/a//b\\c?#"), "http://h/download_file/s//a//b%5Cc%3F%23");
    // Escaping goes byte by byte: ü is C3 BC in UTF-8 and gives two escapes.
    EXPECT_EQ(layout::fileURL("http://h", "s", "ü"), "http://h/download_file/s/%C3%BC");
    EXPECT_EQ(layout::blockIndexURL("http://h", "a b", kDigest), "http://h/block_index/a%20b/" + kDigest + ".vbi2.gz");
}

// A name that is no digest yields an empty string instead of a path, so callers have to check for
// that. Otherwise "../../etc/passwd" could lead out of the tree. Upper-case digits and a length of
// 63 are refused too.
TEST(TreeLayout, ContentAndBlockIndexesAreNamedByADigestOnly) {
    for (const std::string& bad : {std::string(64, 'A'), std::string("../../etc/passwd"), std::string(63, 'a')}) {
        EXPECT_EQ(layout::blockIndexPath("GT3", bad), "") << bad;
        EXPECT_EQ(layout::blockIndexURL("http://h", "GT3", bad), "") << bad;
        EXPECT_EQ(layout::contentPath(bad), "") << bad;
        EXPECT_EQ(layout::contentURL("http://h", bad), "") << bad;
        EXPECT_EQ(layout::contentIndexURL("http://h", bad), "") << bad;
    }
}

}  // namespace

// What a player may be pointed at: an address that reaches a host, stays one
// argument on a command line and names no user.
TEST(TreeLayout, AServerPlayersJoinIsAPlainHttpAddress) {
    // The accepted address comes back without its trailing slashes, but with port and path kept.
    // "refused" stands in for an empty result, so a wrong refusal shows up as a readable mismatch.
    for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"https://sync.example.org", "https://sync.example.org"},
             {"https://sync.example.org//", "https://sync.example.org"},
             {"http://127.0.0.1:8080/velkar/", "http://127.0.0.1:8080/velkar"},
         })
        EXPECT_EQ(layout::joinableServerURL(text).value_or("refused"), want) << text;
    for (const char* bad : {"", "sync.example.org", "ftp://sync.example.org", "https://", "https:///x", "https://:443",
                            "https://user@sync.example.org", "https://sync.example.org/?x=1", "https://sync.example.org/#a",
                            "https://sync example.org", "https://sync.example.org/\"", "https://sync.example.org/a&calc",
                            "https://sync.example.org/%41", "https://sync.example.org/a|b", "https://sync.\xc3\xa9xample.org",
                            "https://sync.example.org/\t"})
        EXPECT_FALSE(layout::joinableServerURL(bad)) << bad;
}
