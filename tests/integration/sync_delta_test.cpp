// Files fetched by blocks: a tree written by velkar-publish, served by the
// shipped nginx site (its access log is the count of bytes served), and
// servers or indexes that answer badly. Whatever happens, the file in place
// at the end is the manifest's.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "protocol/layout.hpp"
#include "protocol/block_index.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBlock = protocol::kIndexBlockSize;

// One line of the nginx access log. The byte count is of the body alone, without headers, and the
// range is the request's Range header with the quotes of the log format taken off.
struct Served {
    int status = 0;
    std::int64_t bytes = 0;
    std::string range;
};

class SyncDelta : public ::testing::Test {
protected:
    void SetUp() override {
        // Twelve full blocks and a tail of 100 bytes, so whatever is derived from it also
        // exercises a last block shorter than the rest.
        old_ = noise(12 * kBlock + 100, 1);
        // The shipped site gets one addition, a log line after its root directive. The format goes
        // in front of the server block because nginx accepts log_format only at http level. If the
        // root text is not found, replace() throws, so a changed site cannot run here unlogged.
        nginx_ = std::make_unique<NginxServer>(out_.path(), [this](int port) {
            std::string conf = shippedSite(out_.path())(port);
            const std::string root = "root " + out_.path() + ";";
            conf.replace(conf.find(root), root.size(), root + "\n    access_log " + accessLog() + " served;");
            return "  log_format served '$status $body_bytes_sent \"$http_range\"';\n" + conf;
        });
        ASSERT_TRUE(nginx_->ok());
        // Needs the running server, since the base URL carries its port; the assertion above
        // leaves SetUp before a failed start gets this far.
        engine_ = std::make_unique<sync::Engine>(sync::EngineSettings{nginx_->baseURL(), "velkar"});
    }

    // Publishes the one file of series S with this content.
    void publish(const std::string& content) {
        writeFile(src_ / "S/track.kn5", content);
        VelkarProcess p(Launch{.args = {"--quiet", src_.path(), out_.path()}, .program = publisherBinary()});
        ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.log();
    }
    protocol::FileInfo entryFor(const std::string& content) const {
        return {"track.kn5", static_cast<std::int64_t>(content.size()), 1700000000, sha256Hex(content)};
    }
    std::string accessLog() const { return logs_ / "access.log"; }
    // The index players read: under its digest (the one under block_index/
    // is the same file, for players that fetch by path).
    std::string indexFile(const std::string& content) const {
        return out_ / protocol::layout::contentIndexPath(sha256Hex(content));
    }
    // The requests nginx logged since the last call (it logs each after its last byte).
    std::vector<Served> served(std::size_t atLeast) {
        std::vector<Served> out;
        for (int i = 0; i < 3000; ++i) {
            out.clear();
            std::istringstream in(fs::exists(accessLog()) ? readFile(accessLog()) : "");
            for (std::string line; std::getline(in, line);) {
                std::istringstream l(line);
                Served s;
                l >> s.status >> s.bytes;
                std::getline(l >> std::ws, s.range);
                if (s.range.size() >= 2) s.range = s.range.substr(1, s.range.size() - 2);
                // The question whether the server offers files by digest (an
                // empty file), asked once per batch: no file's bytes.
                if (s.status == 200 && s.bytes == 0 && s.range == "-") continue;
                out.push_back(s);
            }
            if (out.size() >= seen_ + atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<Served> fresh(out.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, out.size())), out.end());
        seen_ = out.size();
        return fresh;
    }
    static std::int64_t total(const std::vector<Served>& log) {
        std::int64_t n = 0;
        for (const auto& s : log) n += s.bytes;
        return n;
    }

    // Puts `local` in place and syncs the entry for `content` through the
    // downloader; returns the bytes it says it fetched.
    std::int64_t syncOver(const std::string& local, const std::string& content) {
        writeFile(root_ / "track.kn5", local);
        return syncNow(content);
    }
    // Syncs the entry for `content` with what is in place now.
    std::int64_t syncNow(const std::string& content) {
        std::int64_t fetched = -1;
        const std::vector<protocol::FileInfo> entries{entryFor(content)};
        auto st = sync::download(util::Context::background(), *engine_, root_.path(), "S", entries, 1,
                                 {.onFile = [&](const sync::FileReport& r) {
                                     EXPECT_EQ(r.error, nullptr) << r.error->text();
                                     fetched = r.fetchedBytes;
                                 }});
        EXPECT_TRUE(st.has_value());
        EXPECT_EQ(sha256Hex(readFile(root_ / "track.kn5")), sha256Hex(content));
        EXPECT_FALSE(fs::exists(root_ / "track.kn5.part"));
        EXPECT_FALSE(fs::exists(root_ / "track.kn5.part.old"));
        return fetched;
    }

    // Members are destroyed in reverse order, so the engine goes first, then nginx, and the
    // directories it serves from and logs to go last.
    TempDir src_, out_, logs_, root_;
    std::string old_;
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<sync::Engine> engine_;
    // How many log lines served() has already handed out.
    std::size_t seen_ = 0;
};

}  // namespace

TEST_F(SyncDelta, OnlyWhatChangedIsFetched) {
    const std::string ins = noise(64 * kKiB, 2);
    struct Case {
        const char* what;
        std::string content;
        std::int64_t mostRangeBytes;  // besides the index and its fine sums
        int rangeRequests;            // after the one for the fine sums, when any
    };
    const std::string mid =
        old_.substr(0, 5 * kBlock + 1000) + noise(100 * kKiB, 3) + old_.substr(5 * kBlock + 1000 + 100 * kKiB);
    std::string twoPlaces = old_;
    twoPlaces[kBlock + 5] ^= 1;
    twoPlaces[9 * kBlock + 5] ^= 1;
    constexpr std::int64_t F = protocol::kFineBlockSize;
    const Case cases[] = {
        {"a change in the middle", mid, 100 * kKiB + 2 * F, 1},
        {"an insert at the start", ins + old_, 64 * kKiB, 1},
        {"changes in two places, one request", twoPlaces, 2 * F, 1},
        {"truncated", old_.substr(0, 7 * kBlock + 50), 0, 0},
        {"extended", old_ + noise(300 * kKiB, 4), 300 * kKiB + F, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.content);
        served(0);
        const std::int64_t fetched = syncOver(old_, c.content);
        const std::size_t requests = c.rangeRequests == 0 ? 1 : 2 + c.rangeRequests;
        const auto log = served(requests);
        ASSERT_EQ(log.size(), requests);
        EXPECT_EQ(log[0].status, 200);  // the index
        EXPECT_LT(log[0].bytes, 2000);
        std::int64_t rangeBytes = 0;
        for (std::size_t i = 1; i < log.size(); ++i) {
            EXPECT_EQ(log[i].status, 206);
            EXPECT_NE(log[i].range, "");
            // The first: the fine sums of the blocks not found, 12 bytes per 4 KiB.
            if (i > 1) rangeBytes += log[i].bytes;
        }
        if (log.size() > 1) {
            EXPECT_LT(log[1].bytes, 3000);
        }
        EXPECT_LE(rangeBytes, c.mostRangeBytes + 1000);
        // What the downloader counts is what nginx sent.
        EXPECT_EQ(fetched, total(log));
    }
    // Two ranges came in one multipart answer: the two fine blocks changed.
    publish(twoPlaces);
    served(0);
    syncOver(old_, twoPlaces);
    const auto log = served(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].range, "bytes=" + std::to_string(kBlock) + "-" + std::to_string(kBlock + F - 1) + "," +
                                std::to_string(9 * kBlock) + "-" + std::to_string(9 * kBlock + F - 1));
}

// A download of an earlier version was cut (its beginning kept as the
// part) and nothing is in place: the new version takes the blocks that
// beginning holds, and only its changed fine block and what was never
// fetched come from the server, in one request.
TEST_F(SyncDelta, TheKeptBeginningOfAnEarlierVersionIsReused) {
    std::string fresh = old_;
    fresh[kBlock + 5] ^= 1;
    publish(fresh);
    served(0);
    constexpr std::size_t kKept = 6 * kBlock + 77;
    writeFile(root_ / "track.kn5.part", old_.substr(0, kKept));
    const std::int64_t fetched = syncNow(fresh);
    const auto log = served(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 200);  // the index
    EXPECT_EQ(log[1].status, 206);  // its fine sums
    EXPECT_EQ(log[2].status, 206);
    EXPECT_EQ(log[2].range, "bytes=" + std::to_string(kBlock) + "-" +
                                std::to_string(kBlock + protocol::kFineBlockSize - 1) + "," +
                                std::to_string(6 * kBlock) + "-" + std::to_string(fresh.size() - 1));
    EXPECT_LE(log[2].bytes, static_cast<std::int64_t>(fresh.size() - 6 * kBlock + protocol::kFineBlockSize + 1000));
    EXPECT_EQ(fetched, total(log));
}

TEST_F(SyncDelta, NothingToReuseOrNoIndexMeansOneWholeDownload) {
    const std::string other = noise(old_.size(), 9);
    publish(other);
    // The order matters: the file is published once, and the second round deletes the index the
    // first one used. syncOver() puts the old content back each time, so the second round does not
    // start from an already correct file.
    for (bool withIndex : {true, false}) {
        SCOPED_TRACE(withIndex);
        // Without one the server answers 404, then sends the file.
        if (!withIndex) fs::remove(indexFile(other));
        served(0);
        const std::int64_t fetched = syncOver(old_, other);
        const auto log = served(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].status, withIndex ? 200 : 404);
        EXPECT_EQ(log[1].status, 200);
        EXPECT_EQ(log[1].bytes, static_cast<std::int64_t>(other.size()));
        // An index that arrived counts as fetched even though it led to no reuse; the body of the
        // 404 page does not.
        EXPECT_EQ(fetched, withIndex ? total(log) : log[1].bytes);
    }
}

TEST_F(SyncDelta, AHostileIndexNeverInstallsAWrongFile) {
    std::string content = old_;
    content[3 * kBlock] ^= 1;
    publish(content);
    auto index = [&](const std::string& of) {
        protocol::BlockIndexBuilder b;
        b.feed(reinterpret_cast<const unsigned char*>(of.data()), of.size());
        return b.finish(sha256Hex(content));
    };
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
    };
    const Case cases[] = {
        // Sums of the old file under the new digest: everything "matches",
        // the assembled file is the old one, its digest tells.
        {"block sums that lie", [&] { return gzipBytes(protocol::encodeBlockIndex(index(old_))); }},
        {"another file's size",
         [&] {
             auto i = index(content + "x");
             return gzipBytes(protocol::encodeBlockIndex(i));
         }},
        {"another digest",
         [&] {
             auto i = index(content);
             i.sha256 = sha256Hex(old_);
             return gzipBytes(protocol::encodeBlockIndex(i));
         }},
        {"not gzip", [&] { return protocol::encodeBlockIndex(index(content)); }},
        {"garbage", [&] { return gzipBytes(noise(5000, 5)); }},
        {"a gzip bomb", [&] { return gzipBytes(std::string(200 << 20, '\0')); }},
        {"a header with a huge block count",
         [&] {
             std::string s = protocol::encodeBlockIndex(index(content)).substr(0, protocol::kIndexHeaderBytes);
             for (int i = 0; i < 8; ++i) s[56 + i] = '\xff';
             return gzipBytes(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(indexFile(content));
        writeFile(indexFile(content), c.bytes());
        served(0);
        const std::int64_t fetched = syncOver(old_, content);
        const auto log = served(2);
        // A body stopped early was sent further than it was read.
        EXPECT_LE(fetched, total(log));
        EXPECT_GE(fetched, static_cast<std::int64_t>(content.size()));
        // The whole file, once. Its line may come before the index's: an
        // index read only in part ends its connection, and the file's
        // request may go to nginx's other worker, which logs it first.
        EXPECT_EQ(std::ranges::count_if(log,
                                        [&](const Served& s) {
                                            return s.status == 200 &&
                                                   s.bytes == static_cast<std::int64_t>(content.size());
                                        }),
                  1);
    }
}

// Fine sums that lie, name another file or are malformed never put a wrong
// file in place; a tree of an older publisher (no fine sums, 404) is fetched
// by its index's blocks.
TEST_F(SyncDelta, HostileOrMissingFineSumsNeverInstallAWrongFile) {
    std::string content = old_;
    content[3 * kBlock + 5] ^= 1;
    publish(content);
    const std::string fineFile = out_ / protocol::layout::contentFineSumsPath(sha256Hex(content));
    ASSERT_TRUE(fs::exists(fineFile));
    auto sums = [&](const std::string& of, const std::string& digest) {
        protocol::BlockIndexBuilder b(kBlock, protocol::kFineBlockSize);
        b.feed(reinterpret_cast<const unsigned char*>(of.data()), of.size());
        return protocol::encodeFineSums(b.finish(digest));
    };
    const std::string want = sha256Hex(content);
    struct Case {
        const char* what;
        std::function<std::string()> bytes;  // "" for none
        bool whole;                          // the file comes whole in the end
    };
    const Case cases[] = {
        // The old file's sums under the new digest: the changed block
        // "matches" the old bytes, the digest of the whole tells.
        {"sums that lie", [&] { return sums(old_, want); }, true},
        {"another digest", [&] { return sums(content, sha256Hex(old_)); }, false},
        {"another file's size", [&] { return sums(content + "x", want); }, false},
        {"cut short", [&] { return sums(content, want).substr(0, 3000); }, false},
        {"garbage", [&] { return noise(sums(content, want).size(), 8); }, false},
        {"none (an older publisher)", [] { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(fineFile);
        const std::string bytes = c.bytes();
        if (!bytes.empty()) writeFile(fineFile, bytes);
        served(0);
        const std::int64_t fetched = syncOver(old_, content);
        const auto log = served(3);
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[1].status, bytes.empty() ? 404 : 206);
        if (c.whole) {
            EXPECT_EQ(log.back().status, 200);
            EXPECT_EQ(log.back().bytes, static_cast<std::int64_t>(content.size()));
        } else {
            // The changed block of the index, as an older player fetches it.
            ASSERT_EQ(log.size(), 3u);
            EXPECT_EQ(log[2].range,
                      "bytes=" + std::to_string(3 * kBlock) + "-" + std::to_string(4 * kBlock - 1));
            // A 404's page is not read, so not counted.
            EXPECT_EQ(fetched, total(log) - (bytes.empty() ? log[1].bytes : 0));
        }
    }
}

TEST_F(SyncDelta, ServersThatAnswerRangesBadlyGetTheWholeFileFetched) {
    std::string content = old_;
    content[3 * kBlock] ^= 1;
    publish(content);
    const std::string index = readFile(indexFile(content));
    struct Case {
        const char* what;
        std::function<std::string()> answer;
    };
    const auto whole = [&] { return FaultServer::response(200, "OK", content); };
    const Case cases[] = {
        {"ranges ignored", whole},
        {"416", [] { return FaultServer::response(416, "Range Not Satisfiable", ""); }},
        {"another range",
         [&] {
             return FaultServer::response(
                 206, "Partial Content", content.substr(0, kBlock),
                 {"Content-Range: bytes 0-" + std::to_string(kBlock - 1) + "/" + std::to_string(content.size())});
         }},
        {"the range cut short",
         [&] {
             const std::string range = "bytes " + std::to_string(3 * kBlock) + "-" + std::to_string(4 * kBlock - 1) +
                                       "/" + std::to_string(content.size());
             return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
                    "\r\nContent-Length: " + std::to_string(kBlock) + "\r\nConnection: close\r\n\r\n" +
                    content.substr(3 * kBlock, 1000);
         }},
        {"a multipart answer with the wrong part",
         [&] {
             const std::string body = "\r\n--b\r\nContent-Range: bytes 0-9/" + std::to_string(content.size()) +
                                      "\r\n\r\n" + content.substr(0, 10) + "\r\n--b--\r\n";
             return FaultServer::response(206, "Partial Content", body,
                                          {"Content-Type: multipart/byteranges; boundary=b"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ranges = 0;
        FaultServer server([&](const std::string& path, const std::string& request, const FaultServer::Conn& conn) {
            // An index without fine sums: the ranges asked are the index's blocks.
            if (path.ends_with(protocol::layout::kFineSumsExtension))
                return conn.write(FaultServer::response(404, "Not Found", ""));
            if (path.starts_with("/block_index/")) return conn.write(FaultServer::response(200, "OK", index));
            if (request.find("Range:") == std::string::npos) return conn.write(whole());
            ++ranges;
            conn.write(c.answer());
        });
        sync::Engine engine({server.baseURL(), "velkar"});
        writeFile(root_ / "track.kn5", old_);
        sync::FetchStats stats;
        const auto e = entryFor(content);
        ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine, e, root_.path(),
                                    {.url = protocol::layout::fileURL(server.baseURL(), "S", e.RelativePath),
                                     .indexURL = protocol::layout::blockIndexURL(server.baseURL(), "S", e.Hash)},
                                    &stats));
        EXPECT_EQ(ranges, 1);
        EXPECT_EQ(stats.reused, 0);
        EXPECT_EQ(readFile(root_ / "track.kn5"), content);
        EXPECT_FALSE(fs::exists(root_ / "track.kn5.part"));
    }
}

// Before anything is fetched, the analysis says what the blocks will cost:
// about what the download then fetches, for a change in place, an insert
// and a change in two places; nothing for a file without an index.
TEST_F(SyncDelta, TheAnalysisEstimatesWhatFetchingByBlocksTakes) {
    const std::string mid =
        old_.substr(0, 5 * kBlock + 1000) + noise(100 * kKiB, 3) + old_.substr(5 * kBlock + 1000 + 100 * kKiB);
    std::string twoPlaces = old_;
    twoPlaces[kBlock + 5] ^= 1;
    twoPlaces[9 * kBlock + 5] ^= 1;
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"a change in the middle", mid},
        {"an insert at the start", noise(64 * kKiB, 2) + old_},
        {"changes in two places", twoPlaces},
        {"a removal in the middle", old_.substr(0, 4 * kBlock) + old_.substr(5 * kBlock + 30)},
    };
    auto estimate = [&](const std::string& content) -> std::optional<std::int64_t> {
        writeFile(root_ / "track.kn5", old_);
        auto a = sync::analyse(util::Context::background(), *engine_, root_.path(), "S", {}, nullptr,
                               sync::BlockEstimates::Make);
        EXPECT_TRUE(a.has_value()) << a.error().text();
        if (!a || a->ByBlocks.empty()) return std::nullopt;
        EXPECT_EQ(a->ByBlocks.size(), 1u);
        EXPECT_EQ(a->ByBlocks[0].relativePath, "track.kn5");
        EXPECT_EQ(a->ByBlocks[0].size, static_cast<std::int64_t>(content.size()));
        return a->ByBlocks[0].fetch;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.content);
        const auto about = estimate(c.content);
        ASSERT_TRUE(about.has_value());
        // Unless asked for (a run that shows no plan), none is made.
        auto plain = sync::analyse(util::Context::background(), *engine_, root_.path(), "S");
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(plain->ByBlocks.empty());
        const std::int64_t fetched = syncOver(old_, c.content);
        EXPECT_NEAR(static_cast<double>(*about), static_cast<double>(fetched), 8.0 * kKiB) << fetched;
    }
    // Without an index, the file is not listed.
    publish(twoPlaces);
    const std::string want = sha256Hex(twoPlaces);
    fs::remove(out_ / protocol::layout::blockIndexPath("S", want));
    fs::remove(indexFile(twoPlaces));
    EXPECT_FALSE(estimate(twoPlaces).has_value());
}

// An index that lies, names another file or is oversized never makes the
// estimate larger than the whole file and its index, and the analysis ends.
TEST_F(SyncDelta, AHostileIndexKeepsTheEstimateBounded) {
    std::string content = old_;
    content[3 * kBlock] ^= 1;
    publish(content);
    const std::string want = sha256Hex(content);
    auto index = [&](const std::string& of) {
        protocol::BlockIndexBuilder b;
        b.feed(reinterpret_cast<const unsigned char*>(of.data()), of.size());
        return b.finish(want);
    };
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
    };
    const Case cases[] = {
        {"sums of other bytes", [&] { return gzipBytes(protocol::encodeBlockIndex(index(noise(content.size(), 6)))); }},
        {"sums that lie", [&] { return gzipBytes(protocol::encodeBlockIndex(index(old_))); }},
        {"another file's size", [&] { return gzipBytes(protocol::encodeBlockIndex(index(content + "x"))); }},
        {"a gzip bomb", [&] { return gzipBytes(std::string(200 << 20, '\0')); }},
        {"a header with a huge block count",
         [&] {
             std::string s = protocol::encodeBlockIndex(index(content)).substr(0, protocol::kIndexHeaderBytes);
             for (int i = 0; i < 8; ++i) s[56 + i] = '\xff';
             return gzipBytes(s);
         }},
    };
    writeFile(root_ / "track.kn5", old_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = out_ / protocol::layout::blockIndexPath("S", want);
        fs::remove(path);
        writeFile(path, c.bytes());
        auto a = sync::analyse(util::Context::background(), *engine_, root_.path(), "S", {}, nullptr,
                               sync::BlockEstimates::Make);
        ASSERT_TRUE(a.has_value()) << a.error().text();
        EXPECT_EQ(a->HashMismatches, 1);
        for (const auto& b : a->ByBlocks)
            EXPECT_LE(b.fetch, static_cast<std::int64_t>(content.size()) + 64 * static_cast<std::int64_t>(kKiB));
    }
}
