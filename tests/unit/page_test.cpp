// The file server over the web directory: compressed twins, validators and
// what it refuses to serve.
#include <gtest/gtest.h>

#include "api/page.hpp"

using namespace velkar::api;
using velkar::util::FileTree;

namespace {

// Built once on first use and returned by reference, so it outlives each handler made from it. A
// twin sits under .gz/ at the plain file's path; here app.js is the one file that has one.
const FileTree& tree() {
    static const FileTree t({
        {"app.js", "console.log('plain')"},
        {".gz/app.js", "\x1f\x8b gzipped app"},
        {"flags/gb.svg", "<svg/>"},
        {"index.html", "<html>"},
    });
    return t;
}

Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.headers = std::move(headers);
    Response res;
    staticFileHandler(tree())(req, res);
    return res;
}

}  // namespace

TEST(StaticFiles, AcceptEncodingAdmitsGzip) {
    // Codings match as whole tokens in any letter case, x-gzip counts as gzip, and "*" covers it
    // when it is not named. A weight of zero refuses however it is written: q=0.000 gives false,
    // q=0.001 gives true.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"deflate, gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"br, *;q=0", false},
        {"identity", false},
        {"x-gzip", true},
        {"gzipx", false},
    };
    for (auto [value, want] : cases) EXPECT_EQ(acceptsGzip(value), want) << value;
}

TEST(StaticFiles, SendsTheGzipTwinToThoseWhoTakeIt) {
    auto plain = get("/app.js");
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.body, "console.log('plain')");
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    // The plain answer names Vary too, or a cache could hand this copy to clients that asked for
    // gzip.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    // no-cache lets a browser keep the copy but makes it ask again before each use, which is where
    // the ETag and the 304 answer come in.
    EXPECT_EQ(plain.header("Cache-Control"), "no-cache");

    auto gz = get("/app.js", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(gz.status, 200u);
    EXPECT_EQ(gz.body, "\x1f\x8b gzipped app");
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header("Content-Type"), "text/javascript; charset=utf-8");
    // The two representations are told apart by their validators.
    EXPECT_FALSE(plain.header("ETag").empty());
    EXPECT_NE(plain.header("ETag"), gz.header("ETag"));

    // A file without a twin names no Vary; an earlier Vary (the origin's) is kept.
    EXPECT_EQ(get("/flags/gb.svg", {{"Accept-Encoding", "gzip"}}).header("Vary"), "");
    Request req;
    req.method = "GET";
    req.path = "/app.js";
    Response res;
    res.setHeader("Vary", "Origin");
    staticFileHandler(tree())(req, res);
    EXPECT_EQ(res.header("Vary"), "Origin, Accept-Encoding");
}

TEST(StaticFiles, AnswersNotModifiedForTheCurrentCopy) {
    const std::string tag(get("/").header("ETag"));  // "/" is index.html
    ASSERT_FALSE(tag.empty());
    // The tag starts with its quote, so it is a strong one and putting W/ before it below gives a
    // well-formed weak one.
    ASSERT_EQ(tag.front(), '"');
    // One match anywhere in the list is enough, and the weak form of the tag counts as equal.
    for (const std::string& inm : {tag, "\"other\", " + tag, "W/" + tag, std::string("*")}) {
        auto res = get("/", {{"If-None-Match", inm}});
        EXPECT_EQ(res.status, 304u) << inm;
        EXPECT_TRUE(res.body.empty()) << inm;
        EXPECT_EQ(res.header("ETag"), tag) << inm;
    }
    auto stale = get("/", {{"If-None-Match", "\"0000\""}});
    EXPECT_EQ(stale.status, 200u);
    EXPECT_EQ(stale.body, "<html>");
}

TEST(StaticFiles, TwinsAndDotSegmentsAreNotServed) {
    // The first path is a real key of the tree, so its 404 comes from the refusal of dot segments
    // and not from a failed lookup.
    for (const char* path : {"/.gz/app.js", "/.gz/", "/flags/.hidden", "/.env"}) {
        auto res = get(path);
        EXPECT_EQ(res.status, 404u) << path;
        EXPECT_EQ(res.body, "404 page not found\n") << path;
    }
}
