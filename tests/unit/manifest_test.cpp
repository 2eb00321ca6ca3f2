#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/manifest.hpp"
#include "util/path.hpp"
#include "protocol/file_info.hpp"
#include "protocol/paths.hpp"
#include "util/json.hpp"

using namespace velkar;
using namespace std::string_view_literals;
using protocol::FileInfo;

namespace {
const std::string kURL = "http://h/file_list/S.json";

std::vector<FileInfo> entries(std::string_view body) {
    auto r = protocol::readManifest(body, kURL);
    EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().text());
    return r ? *r : std::vector<FileInfo>{};
}
}  // namespace

TEST(ManifestShapes, EachShapeYieldsItsEntries) {
    struct Case {
        const char* body;
        std::vector<std::string> paths;
        std::vector<std::int64_t> sizes;
        std::vector<std::string> hashes;
    };
    const Case cases[] = {
        // typed reading, keys matched without regard to case, null leaves a field empty
        {R"([{"Relative_Path":"a.txt","SIZE":3,"mtime":1.5,"hash":"AB"},{"relative_path":"b","size":null,"hash":null}])",
         {"a.txt", "b"},
         {3, 0},
         {"AB", ""}},
        // a fraction makes the typed reading fail; the object list truncates it
        {R"([{"relative_path":"a","size":10.9,"hash":"h"}])", {"a"}, {10}, {"h"}},
        // object list: path preference, first present hash key decides
        {R"([{"path":"a.txt","sha256":"AB"},{"file":"b","hash":5,"sha256":"x"},{"name":"","path":"c"}])",
         {"a.txt", "b", "c"},
         {0, 0, 0},
         {"AB", "", ""}},
        // typed reading wins for objects of the right types: every path empty
        {R"([{"path":"a.txt","size":1,"hash":"x"}])", {""}, {1}, {"x"}},
        // wrapper shape; non-object elements and entries without a path dropped
        {R"({"files":[{"relativePath":"w/x","size":2},3,{"size":1}]})", {"w/x"}, {2}, {""}},
        // wrapper yields nothing: read as a path map, the array member passed over
        {R"({"files":[],"meta":{"size":1}})", {"meta"}, {1}, {""}},
        // path map: member name stands in for a missing path
        {R"({"cars/x.kn5":{"size":3}})", {"cars/x.kn5"}, {3}, {""}},
        // only the first JSON value counts
        {R"([{"relative_path":"a","size":1,"hash":"h"}] trailing garbage)", {"a"}, {1}, {"h"}},
    };
    for (const auto& c : cases) {
        auto got = entries(c.body);
        ASSERT_EQ(got.size(), c.paths.size()) << c.body;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].RelativePath, c.paths[i]) << c.body;
            EXPECT_EQ(got[i].Size, c.sizes[i]) << c.body;
            EXPECT_EQ(got[i].Hash, c.hashes[i]) << c.body;
        }
    }
}

TEST(ManifestShapes, UnknownShapesFailWithTheManifestURL) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    for (std::string body : {std::string("[]"), std::string("{}"), std::string("null"), std::string(""),
                             std::string("42"), std::string("\"text\""), std::string("[1,2]"),
                             std::string(R"([{"size":"1"}])"), std::string(R"({"a":{"size":1},"b":null})"),
                             std::string(R"({"a":"x"})"), std::string(R"({"files":[]})"), deep}) {
        auto r = protocol::readManifest(body, kURL);
        ASSERT_FALSE(r.has_value()) << body.substr(0, 40);
        EXPECT_EQ(r.error().text(), "unbekanntes JSON-Format von " + kURL);
    }
}

TEST(FileInfoList, StrictReadingOfDownloadBodies) {
    using util::parseFirstValue;
    auto list = [](const char* text) { return protocol::fileInfoListFromJson(*parseFirstValue(text)); };
    EXPECT_TRUE(list("null")->empty());
    EXPECT_TRUE(list("[]")->empty());
    EXPECT_EQ(list("[null]")->size(), 1u);
    auto one = list(R"([{"relative_path":"a","size":5,"mtime":59.9,"hash":"h","extra":[1]}])");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[0].MTime, 59.9);
    for (const char* bad : {"{}", "\"x\"", "[1]", R"([{"size":"5"}])", R"([{"size":1.5}])", R"([{"size":1e3}])",
                            R"([{"hash":5}])", R"([{"relative_path":1}])", R"([{"mtime":"0"}])",
                            R"([{"size":18446744073709551615}])", R"([{"mtime":1e400}])", R"([{"mtime":-1e400}])"})
        EXPECT_FALSE(list(bad).has_value()) << bad;
}

// A number out of range reads exactly like a value of the wrong type: it
// never comes through as 0 or a clamped value of its own.
TEST(ManifestShapes, OutOfRangeNumbersAreWrongTypes) {
    struct Case {
        const char* outOfRange;
        const char* wrongType;
    };
    const Case cases[] = {
        {R"([{"relative_path":"a","size":1,"mtime":1e400,"hash":"h"}])",
         R"([{"relative_path":"a","size":1,"mtime":"t","hash":"h"}])"},
        {R"([{"path":"a","size":1e400,"mtime":5}])", R"([{"path":"a","size":"s","mtime":5}])"},
        {R"([{"path":"a","size":9223372036854775808,"mtime":-1e400}])", R"([{"path":"a","size":"s","mtime":"t"}])"},
        {R"([{"path":"a","size":-1e19}])", R"([{"path":"a","size":"s"}])"},
        {R"({"a":{"mtime":1e999}})", R"({"a":{"mtime":"t"}})"},
    };
    for (const auto& c : cases) {
        auto got = entries(c.outOfRange), want = entries(c.wrongType);
        ASSERT_EQ(got.size(), 1u) << c.outOfRange;
        ASSERT_EQ(want.size(), 1u) << c.wrongType;
        EXPECT_EQ(got[0].RelativePath, want[0].RelativePath) << c.outOfRange;
        EXPECT_EQ(got[0].Size, want[0].Size) << c.outOfRange;
        EXPECT_EQ(got[0].MTime, want[0].MTime) << c.outOfRange;
        EXPECT_EQ(got[0].Hash, want[0].Hash) << c.outOfRange;
    }
    // The largest values that fit are still taken.
    auto edge = entries(R"([{"path":"a","size":9223372036854775807,"mtime":1e300}])");
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0].Size, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(edge[0].MTime, 1e300);
}

TEST(FileInfoJson, WritesRecordOrder) {
    EXPECT_EQ(util::toJson(protocol::toJson(FileInfo{"a<b", 3, 1700000000, "ff"})),
              R"({"relative_path":"a\u003cb","size":3,"mtime":1700000000,"hash":"ff"})");
}

TEST(EntryPaths, NormalisationAndTheInsideTest) {
    struct Case {
        std::string_view rel;
        std::string_view display;  // "" when blank
        bool inside;
    };
    const Case cases[] = {
        {"cars/x.kn5", "cars\\x.kn5", true},
        {" cars/x.kn5 ", "cars\\x.kn5", true},
        {"a/./b/../c", "a\\c", true},
        {"/etc/passwd", "etc\\passwd", true},
        {"\\\\server\\share\\x", "server\\share\\x", true},
        {"../outside.txt", "..\\outside.txt", false},
        {"..\\x", "..\\x", false},
        {"a/../../x", "..\\x", false},
        {"C:\\x", "C:\\x", false},
        {"c:", "c:", false},
        {".", ".", false},
        {"a/..", ".", false},
        {"", "", false},
        {"   ", "", false},
        // A NUL would cut the name short at the system call: another file.
        {"a.txt\0x"sv, "a.txt\0x"sv, false},
        {"\0"sv, "\0"sv, false},
        {"cars/\0/x"sv, "cars\\\0\\x"sv, false},
    };
    for (const auto& c : cases) {
        std::string rel = protocol::normalizeEntryPath(c.rel);
        EXPECT_EQ(rel.empty() ? std::string() : protocol::displayForm(rel), c.display) << c.rel;
        EXPECT_EQ(!rel.empty() && protocol::staysInsideRoot(rel), c.inside) << c.rel;
        auto abs = FileInfo{std::string(c.rel), 0, 0, ""}.Abs("/root/ac");
        EXPECT_EQ(abs.has_value(), c.inside) << c.rel;
        if (abs) {
            EXPECT_TRUE(abs->starts_with("/root/ac/")) << *abs;
        }
    }
    EXPECT_FALSE((FileInfo{"x", 0, 0, ""}.Abs("/root\0/ac"sv)));  // a root that names another folder
    FileInfo mixed{"a\\b/c.txt", 0, 0, ""};
    EXPECT_EQ(mixed.Abs("/r/"), std::optional<std::string>("/r/a/b/c.txt"));
    EXPECT_EQ(util::baseName("./build/debug/velkar"), "velkar");
    EXPECT_EQ(util::baseName(R"(C:\Games\velkar.exe)"), "velkar.exe");
}
