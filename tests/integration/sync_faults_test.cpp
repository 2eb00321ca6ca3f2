// The sync engine against a server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sync_fixture.hpp"
#include "protocol/layout.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"

using namespace velkar;
using namespace velkar::test;
using Clock = std::chrono::steady_clock;

namespace {

// Checks how the sync engine's requests for a series list, a manifest and a file end when the
// server's reply is cut short, oversized, redirected or never finished. One table serves both
// sides: the server's handler finds the row for a requested path and writes its reply, and the
// first test walks the rows, makes the matching calls and compares the errors. Rows that hang are
// left out of that walk and used by name in the tests for deadlines, cancelling and stalls. Each
// test has its own server and root, so request counts and files start from nothing.
const std::string kManifest = R"([{"relative_path":"a.txt","size":5,"mtime":1,"hash":"x"}])";

using R = FaultServer;

// What the sync engine is asked for, by name: a series list below base URL
// "<server>/<name>", the manifest of series <name>, or file <name> of series s.
enum class Call { SeriesList, Manifest, File };

// A series list has no name in its own path, so the name goes in front as part of the base URL:
// "br" becomes "/br/list_projects". That lets one server hold several lists, and lets "bomb" stand
// for a list and a manifest without a clash.
std::string pathOf(Call call, const std::string& name) {
    switch (call) {
        case Call::SeriesList: return "/" + name + "/list_projects";
        case Call::Manifest: return "/file_list/" + name + ".json";
        case Call::File: return "/download_file/s/" + name;
    }
    return {};
}

// A request, the raw reply the server writes before it closes, and the error
// the engine must give ("" when it must succeed; a trailing '*' compares only
// what stands before it). Files are fetched with the manifest size `size`.
struct Fault {
    Call call;
    std::string name;
    std::string reply;
    std::string error;
    // At 0 the size sets no limit: gz.txt succeeds with its 10 decoded bytes. With 10, exact.txt
    // just fits and longer.txt is one byte over.
    std::int64_t size = 0;
};

const std::string kHang = "<hang>";  // a reply that never comes

// A gzip member ends with four bytes of checksum and four of length; the third byte from the end
// lies in the length. Header and data stay intact, so the error comes while the body is read
// ("read body:") and not when the reader is opened.
std::string gzipWithDamagedTrailer() {
    std::string gz = gzipBytes(kManifest);
    gz[gz.size() - 3] ^= 0x55;
    return gz;
}

const std::vector<Fault>& faultTable() {
    // Built on the first call and constant from then on, so handler and test can read it at the
    // same time. The two files of zeros mark both sides of the inflation rule: 512 KiB and 8 MiB
    // both pack far more than 100-fold, yet only the larger may fail.
    static const std::vector<Fault> table = {
        {Call::SeriesList, "nope", R::response(404, "Not Found", "nope"),
         "server <base>/nope: 404 Not Found \u2013 nope"},
        {Call::SeriesList, "br", R::response(200, "OK", brotliBytes(R"(["X"])"), {"Content-Encoding: BR"}), ""},
        {Call::SeriesList, "early404", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n",
         "server <base>/early404: 404 Not Found \u2013 "},

        {Call::Manifest, "big500", R::response(500, "Internal Server Error", std::string(3000, 'e')),
         "server returned 500 Internal Server Error: " + std::string(2048, 'e')},
        {Call::Manifest, "badgz", R::response(200, "OK", "definitely not gzip", {"Content-Encoding: gzip"}),
         "gzip new reader: *"},
        {Call::Manifest, "corruptgz", R::response(200, "OK", gzipWithDamagedTrailer(), {"Content-Encoding: Gzip"}),
         "read body: *"},
        // Bytes after a complete gzip member belong to the body.
        {Call::Manifest, "trailinggz",
         R::response(200, "OK", gzipBytes(kManifest) + "0123456789abcdef", {"Content-Encoding: gzip"}),
         "read body: gzip: invalid header"},
        {Call::Manifest, "cut", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"relative_path\":", "read body: *"},
        // The connection closes before the first body byte.
        {Call::Manifest, "early200", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "read body: *"},
        {Call::Manifest, "early404", "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n",
         "server returned 404 Not Found: "},
        {Call::Manifest, "missing", R::response(404, "Not Found", "missing /file_list/missing.json"),
         "server returned 404 Not Found: missing /file_list/missing.json"},
        {Call::Manifest, "brotli", R::response(200, "OK", brotliBytes(kManifest), {"Content-Encoding: Br"}), ""},
        {Call::Manifest, "moved", R::response(302, "Found", "", {"Location: /file_list/brotli.json"}), ""},
        // Small bodies that inflate past any real list or manifest.
        {Call::Manifest, "bomb",
         R::response(200, "OK", gzipBytes(std::string(sync::kMaxMetadataBytes + 1, ' ')), {"Content-Encoding: gzip"}),
         "read body: body larger than 64 MiB once decoded"},
        {Call::SeriesList, "bomb",
         R::response(200, "OK", brotliBytes(std::string(sync::kMaxMetadataBytes + 1, ' ')), {"Content-Encoding: br"}),
         "body larger than 64 MiB once decoded"},

        {Call::File, "cut.txt", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'n'), "*"},
        {Call::File, "badgz.txt", R::response(200, "OK", "not gzip at all", {"Content-Encoding: gzip"}),
         "gzip: invalid header"},
        {Call::File, "empty404.txt", R::response(404, "Not Found", ""), "404 Not Found"},
        {Call::File, "early404.txt", "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n", "404 Not Found"},
        {Call::File, "long404.txt", R::response(404, "Not Found", std::string(4000, 'z')),
         "404 Not Found: " + std::string(512, 'z')},
        {Call::File, "created.txt", R::response(201, "Created", "body"), "201 Created: body"},
        {Call::File, "missing.txt", R::response(404, "Not Found", "missing /download_file/s/missing.txt"),
         "404 Not Found: missing /download_file/s/missing.txt"},
        {Call::File, "gz.txt", R::response(200, "OK", gzipBytes("plain text"), {"Content-Encoding: gzip"}), ""},
        {Call::File, "GZ.txt", R::response(200, "OK", gzipBytes("plain text"), {"Content-Encoding: GZIP"}), ""},
        // Dot segments go out as built: the bytes come from where the
        // file is written ("b.txt"), not from "dots/b.txt".
        {Call::File, "dots//../b.txt", R::response(200, "OK", "as built"), ""},
        // A file may not outgrow its manifest size, however it is sent; a
        // compressed one of unknown size may not inflate without bound.
        {Call::File, "exact.txt", R::response(200, "OK", "0123456789"), "", 10},
        {Call::File, "longer.txt", R::response(200, "OK", "0123456789!"),
         "body larger than the manifest's size of 10 bytes", 10},
        {Call::File, "inflated.txt",
         R::response(200, "OK", gzipBytes(std::string(1 << 20, 'a')), {"Content-Encoding: gzip"}),
         "body larger than the manifest's size of 10 bytes", 10},
        {Call::File, "bomb.txt",
         R::response(200, "OK", gzipBytes(std::string(8 << 20, '\0')), {"Content-Encoding: gzip"}),
         "gzip body inflates more than 100-fold"},
        {Call::File, "zeros.txt",
         R::response(200, "OK", gzipBytes(std::string(512 << 10, '\0')), {"Content-Encoding: gzip"}), ""},
        // Redirects lead only back to the sync server (or to https): not to
        // another port or another name of the same machine.
        {Call::File, "away.txt", R::response(302, "Found", "", {"Location: http://127.0.0.1:1/secret"}),
         "redirect to http://127.0.0.1:1/secret refused: only the sync server itself or an https address is followed"},
        {Call::File, "byname.txt",
         R::response(307, "Temporary Redirect", "", {"Location: http://localhost:<port>/download_file/s/gz.txt"}),
         "redirect to http://localhost:<port>/download_file/s/gz.txt refused: *"},
        {Call::Manifest, "away", R::response(301, "Moved Permanently", "", {"Location: http://127.0.0.1:1/m.json"}),
         "http request failed: redirect to http://127.0.0.1:1/m.json refused: *"},
        {Call::File, "loop.txt", R::response(302, "Found", "", {"Location: loop.txt"}), "stopped after 10 redirects"},
        {Call::File, "redirect.txt", R::response(301, "Moved Permanently", "", {"Location: /download_file/s/gz.txt"}),
         ""},

        // Part of the body, then nothing more.
        {Call::File, "stall.txt", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 's') + kHang,
         "Operation too slow*"},
        {Call::Manifest, "hang", kHang, "http request failed: context deadline exceeded"},
        {Call::File, "hang1", kHang, "context canceled"},
        {Call::File, "hang2", kHang, "context canceled"},
        {Call::File, "hang3", kHang, "context canceled"},
    };
    return table;
}

std::string portOf(const std::string& base) { return base.substr(base.rfind(':') + 1); }

// Answers every path of the table with its reply; anything else is a 404
// whose body names the path (which shows what path was really sent).

void faults(const std::string& path, const std::string&, const FaultServer::Conn& c) {
    // The first row with the path answers, so paths must be unique in the table. The comparison is
    // exact: had the client resolved "dots//../b.txt" to "dots/b.txt", no row would match and the
    // 404 below would fail the test.
    for (const auto& f : faultTable()) {
        if (pathOf(f.call, f.name) != path) continue;
        std::string reply = f.reply;
        // What stands before the marker is still sent: stall.txt gets its headers and 500 of the
        // 100000 promised bytes, a plain kHang gets nothing. Returning right after hang() keeps
        // the marker text itself from going out.
        if (reply.ends_with(kHang)) {
            c.write(reply.substr(0, reply.size() - kHang.size()));
            return c.hang();
        }
        // The port is known only once the server runs, so the table holds a placeholder that is
        // filled in on a copy of the reply. Only the first one is replaced.
        if (auto at = reply.find("<port>"); at != std::string::npos) reply.replace(at, 6, portOf(c.server->baseURL()));
        return c.write(reply);
    }
    c.write(R::response(404, "Not Found", "missing " + path));
}

bool errorMatches(const std::string& got, std::string want, const std::string& base) {
    if (auto at = want.find("<base>"); at != std::string::npos) want.replace(at, 6, base);
    if (auto at = want.find("<port>"); at != std::string::npos) want.replace(at, 6, portOf(base));
    if (!want.empty() && want.back() == '*') return got.starts_with(want.substr(0, want.size() - 1));
    return got == want;
}

class SyncFaults : public ::testing::Test {
protected:
    // Must stay above engine_, whose initializer asks it for the base URL; members are initialised
    // in the order they are declared.
    FaultServer server_{faults};
    TempDir root_;
    sync::Engine engine_{{server_.baseURL(), "velkar"}};
    static sync::Engine engineAt(std::string base) { return sync::Engine({std::move(base), "velkar"}); }
    util::Result<sync::SyncAnalysisResult> analyse(const std::string& series,
                                                   util::Context ctx = util::Context::background()) {
        return sync::analyse(ctx, engine_, root_.path(), series);
    }
    // Calls fetchFile directly, without a batch, so the file's own error comes back. The URL is
    // built for series "s" to match pathOf(), and the same name serves as URL part and as local
    // path.
    util::Status fetch(const std::string& name, const util::Context& ctx = util::Context::background(),
                       std::int64_t size = 0) {
        return sync::fetchFile(ctx, engine_, protocol::FileInfo{name, size, 0, ""}, root_.path(),
                               {.url = protocol::layout::fileURL(server_.baseURL(), "s", name)});
    }
};

}  // namespace

// Every non-hanging case of the table: the call gives the expected error or
// succeeds; a failed file keeps the old target and leaves no ".part".
TEST_F(SyncFaults, EveryReplyGivesItsError) {
    for (const auto& f : faultTable()) {
        if (f.reply.ends_with(kHang)) continue;
        const std::string what = pathOf(f.call, f.name);
        std::optional<util::Error> err;
        switch (f.call) {
            case Call::SeriesList: {
                // The row's name goes into the base URL, which the engine extends to the path
                // pathOf() gives. Its errors quote that base, hence "<base>" in the table.
                auto r = sync::fetchSeriesList(util::Context::background(), engineAt(server_.baseURL() + "/" + f.name));
                if (!r) {
                    err = r.error();
                } else if (f.name == "br") {
                    EXPECT_EQ(*r, std::vector<std::string>{"X"});
                }
                break;
            }
            case Call::Manifest: {
                auto r = analyse(f.name);
                if (!r) {
                    err = r.error();
                } else {
                    // Each manifest that succeeds is kManifest, "moved" included, as it redirects
                    // to the "brotli" row. Its one entry, a.txt, is never written to the root, so
                    // it counts as missing each time.
                    EXPECT_EQ(r->MissingFiles, 1) << what;
                }
                break;
            }
            case Call::File: {
                // Only rows that must fail get an earlier file, to show that it survives. Rows
                // that succeed start without a target, so the contents checked after the loop come
                // from the download.
                if (!f.error.empty()) writeFile(root_ / f.name, "previous");
                auto st = fetch(f.name, util::Context::background(), f.size);
                if (!st) err = st.error();
                if (!f.error.empty()) {
                    EXPECT_EQ(readFile(root_ / f.name), "previous") << what;
                }
                EXPECT_FALSE(exists(root_ / (f.name + ".part"))) << what;
                break;
            }
        }
        if (f.error.empty()) {
            // The message is built only when the check fails, and then err holds a value; reading
            // err->text() here is no access to an empty optional.
            EXPECT_FALSE(err.has_value()) << what << ": " << err->text();
        } else {
            // ASSERT, as the next line reads the error. The other checks are EXPECTs, so one wrong
            // row does not hide those after it.
            ASSERT_TRUE(err.has_value()) << what;
            EXPECT_TRUE(errorMatches(err->text(), f.error, server_.baseURL())) << what << ": " << err->text();
        }
    }
    EXPECT_EQ(readFile(root_ / "gz.txt"), "plain text");
    // For files only the lower-case "gzip" is decoded: with "GZIP" the compressed bytes are stored
    // as they came, whereas manifests accept "Gzip" and "Br". The comparison relies on gzipBytes()
    // giving the same bytes for the same input.
    EXPECT_EQ(readFile(root_ / "GZ.txt"), gzipBytes("plain text"));
    // The redirect leads to the gz.txt row; the content is decoded but stored under the name that
    // was asked for.
    EXPECT_EQ(readFile(root_ / "redirect.txt"), "plain text");
    EXPECT_EQ(readFile(root_ / "b.txt"), "as built");
}

TEST_F(SyncFaults, RequestsThatNeverLeave) {
    auto bad = sync::fetchSeriesList(util::Context::background(), engineAt("http://[::1"));
    EXPECT_FALSE(bad.has_value());
    // Relies on nothing listening on port 1 of the loopback address.
    auto refused = sync::fetchSeriesList(util::Context::background(), engineAt("http://127.0.0.1:1"));
    EXPECT_FALSE(refused.has_value());
    auto badURL = sync::analyse(util::Context::background(), engineAt("ftp://x"), root_.path(), "s");
    ASSERT_FALSE(badURL.has_value());
    // The prefix differs from "http request failed: ", which stands for a request that was begun:
    // an ftp address is turned down while the request is still being built.
    EXPECT_TRUE(badURL.error().text().starts_with("http new request: ")) << badURL.error().text();
}

TEST_F(SyncFaults, SilentServerHoldsOnlyUntilTheContextEnds) {
    auto start = Clock::now();
    auto r = analyse("hang", util::Context::background().withTimeout(std::chrono::milliseconds(300)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "http request failed: context deadline exceeded");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

    // An explicit cancel wakes running transfers at once: it comes when both
    // workers' requests have reached the server.
    auto ctx = util::Context::background().withCancel();
    // Taken before the download starts, because the "hang" request above has already been counted.
    const int before = server_.requests();
    std::thread canceller([&] {
        // Waits at most 2000 times 5 ms, ten seconds, and then cancels anyway. If the requests
        // never arrive, the test fails on the three-second limit below and does not hang.
        for (int i = 0; i < 2000 && server_.requests() < before + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ctx.cancel();
    });
    start = Clock::now();
    // Three files for two workers: when the cancel comes, the third is still waiting for its turn
    // and must not be started.
    std::vector<protocol::FileInfo> list = {{"hang1", 1, 0, ""}, {"hang2", 1, 0, ""}, {"hang3", 1, 0, ""}};
    auto st = sync::download(ctx, engine_, root_.path(), "s", list, 2);
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable ends the whole program.
    canceller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
}

// A server that stops sending, before the answer or in the middle of the
// body, fails the transfer once it falls below the low-speed limit, with no
// deadline of the caller's own.
TEST_F(SyncFaults, StalledTransfersFailOnTheLowSpeedLimit) {
    // A window of one second lets both stalls end quickly. The contexts below have no deadline, so
    // nothing but this limit can end the transfers.
    sync::Engine slow({server_.baseURL(), "velkar"}, sync::EngineClients::standard({1024, std::chrono::seconds(1)}));
    auto r = sync::analyse(util::Context::background(), slow, root_.path(), "hang");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("http request failed: Operation too slow")) << r.error().text();

    writeFile(root_ / "stall.txt", "previous");
    // Called directly because fetch() always uses engine_. Unlike the manifest above, this
    // transfer has already received 500 bytes when it stalls, so there is a partial body to
    // discard.
    auto st = sync::fetchFile(util::Context::background(), slow, protocol::FileInfo{"stall.txt", 0, 0, ""},
                              root_.path(), {.url = protocol::layout::fileURL(server_.baseURL(), "s", "stall.txt")});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("Operation too slow")) << st.error().text();
    EXPECT_EQ(readFile(root_ / "stall.txt"), "previous");
    EXPECT_FALSE(exists(root_ / "stall.txt.part"));
}

TEST_F(SyncFaults, RefusedEntryTouchesNothing) {
    // The root is a folder that does not exist yet, inside the temporary one. An escaping file
    // would land in root_, where the test can see it, and a folder created too early would show as
    // "inner".
    auto st = sync::fetchFile(util::Context::background(), engine_, protocol::FileInfo{"../outside.txt", 1, 0, ""},
                              root_ / "inner", {.url = server_.baseURL() + "/x"});
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(exists(root_ / "inner"));
    EXPECT_FALSE(exists(root_ / "outside.txt"));
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(SyncFaults, EndedContextFetchesNothing) {
    auto ctx = util::Context::background().withCancel();
    ctx.cancel();
    // This row would succeed, so only the ended context can explain the failure.
    writeFile(root_ / "gz.txt", "previous");
    auto st = fetch("gz.txt", ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_EQ(readFile(root_ / "gz.txt"), "previous");
    EXPECT_FALSE(exists(root_ / "gz.txt.part"));
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(SyncFaults, FolderInPlaceOfTheTargetFailsCleanly) {
    // The reply is good, so the failure has to come from the target. The folder has content, which
    // shows that it was not cleared away to make room for the file.
    std::filesystem::create_directories(root_ / "gz.txt/inner");
    auto st = fetch("gz.txt");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "gz.txt/inner"));
    EXPECT_FALSE(exists(root_ / "gz.txt.part"));
}
