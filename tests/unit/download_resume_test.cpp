// One file through the download client (curl on Linux, WinHTTP on Windows)
// against the in-process file server: installed whole and checked, a cut
// transfer kept and continued with a range, and every answer that must not
// continue it (another validator, a server ignoring ranges, a rest that
// gives another digest) ending with the right file or none; and a large
// file whose older copy is installed fetched by blocks, with every doubt
// ending in one whole download.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "platform/sha256.hpp"
#include "support/file_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"
#include "protocol/block_index.hpp"
#include "sync/detail/delta.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "sync/rate_limit.hpp"
#include "util/hex.hpp"

using namespace velkar;
using velkar::test::noise;
using velkar::test::sha256Hex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 256 * 1024;
constexpr std::int64_t kCut = 100000;
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";

std::int64_t sizeOf(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

sync::EngineSettings settings(const test::FileServer& server, const util::Clock* clock = nullptr) {
    sync::EngineSettings s;
    s.baseURL = server.url("");
    s.programName = "velkar.exe";
    if (clock) s.clock = clock;
    return s;
}

// Each look at it is a report interval after the one before, so every write
// of a transfer is reported; waits are the real clock's.
class TickingClock final : public util::Clock {
public:
    TimePoint now() const override {
        return TimePoint(std::chrono::nanoseconds(ns_ += sync::kTransferReportInterval / std::chrono::nanoseconds(1)));
    }
    std::int64_t wallNs() const override { return util::Clock::system().wallNs(); }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                   const std::function<bool()>& pred) const override {
        return util::Clock::system().waitUntil(cv, lk, deadline, pred);
    }

private:
    mutable std::atomic<std::int64_t> ns_{0};
};

// What the transfer reports of one fetch said: the beginnings continued
// after, and what local copies gave (each as told, in order).
struct Reports {
    std::vector<std::int64_t> resumedFrom, fromLocalCopies;
    sync::TransferReporter reporter() {
        return [this](const sync::TransferReport& r) {
            resumedFrom.push_back(r.resumedFrom);
            fromLocalCopies.push_back(r.fromLocalCopies);
        };
    }
};

class DownloadResume : public ::testing::Test {
protected:
    DownloadResume() : body_(noise(kSize, 1)), entry_{"cars/big.bin", kSize, 1700000000, sha256Hex(body_)} {
        server_.put("/big.bin", {body_, "\"v1\"", kDate});
    }

    util::Status fetch(sync::FetchStats* stats = nullptr, bool signedSeries = false) {
        return sync::fetchFile(util::Context::background(), engine_, entry_, box_.path(),
                               {.url = server_.url("/big.bin"), .signedSeries = signedSeries}, stats);
    }
    fs::path target() const { return box_.root() / "cars" / "big.bin"; }
    fs::path part() const { return box_.root() / "cars" / "big.bin.part"; }
    fs::path record() const { return box_.root() / "cars" / "big.bin.part.meta"; }

    // A first attempt cut after kCut body bytes: what it leaves for the next.
    void cutFirstAttempt() {
        server_.cutNextBodyAfter(kCut);
        auto st = fetch();
        ASSERT_FALSE(st.has_value()) << "a cut body must not count as a download";
        EXPECT_FALSE(test::exists(target()));
        EXPECT_EQ(sizeOf(part()), kCut);
        EXPECT_TRUE(test::exists(record()));
    }

    test::TempDir box_;
    test::FileServer server_;
    sync::Engine engine_{settings(server_)};
    std::string body_;
    protocol::FileInfo entry_;
};

}  // namespace

TEST_F(DownloadResume, AWholeDownloadIsCheckedAndInstalled) {
    sync::FetchStats stats;
    ASSERT_TRUE(fetch(&stats)) << "fetch";
    EXPECT_EQ(test::readFile(target()), body_);
    EXPECT_FALSE(test::exists(part()));
    EXPECT_FALSE(test::exists(record()));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(fs::last_write_time(target())))
                  .time_since_epoch()
                  .count(),
              1700000000);
    EXPECT_EQ(stats.fetched, static_cast<std::int64_t>(kSize));
    EXPECT_FALSE(stats.resumed);
    const auto served = server_.served();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].status, 200);
    EXPECT_EQ(served[0].range, "");

    // Installed already: nothing is asked for again.
    ASSERT_TRUE(fetch(&stats));
    EXPECT_TRUE(stats.alreadyInstalled);
    EXPECT_EQ(server_.served().size(), 1u);
}

// The validator kept is the server's strong ETag, else its date (a weak
// ETag can't stand in If-Range).
TEST_F(DownloadResume, ACutTransferIsContinuedWithOnlyTheRest) {
    struct Case {
        const char* name;
        std::string etag, lastModified, ifRange;
    } cases[] = {
        {"strong ETag", "\"v1\"", kDate, "\"v1\""},
        {"weak ETag and a date", "W/\"v1\"", kDate, kDate},
        {"date only", "", kDate, kDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.root() / "cars");
        server_.put("/big.bin", {body_, c.etag, c.lastModified});
        const std::size_t before = server_.served().size();
        cutFirstAttempt();

        sync::FetchStats stats;
        ASSERT_TRUE(fetch(&stats));
        EXPECT_EQ(test::readFile(target()), body_);
        EXPECT_FALSE(test::exists(part()));
        EXPECT_FALSE(test::exists(record()));
        EXPECT_EQ(stats.resumeOffset, kCut);
        EXPECT_TRUE(stats.resumed);
        EXPECT_EQ(stats.fetched, static_cast<std::int64_t>(kSize) - kCut);
        const auto served = server_.served();
        ASSERT_EQ(served.size(), before + 2);
        EXPECT_EQ(served.back().status, 206);
        EXPECT_EQ(served.back().range, "bytes=" + std::to_string(kCut) + "-");
        EXPECT_EQ(served.back().ifRange, c.ifRange);
        EXPECT_EQ(served.back().bodyBytes, static_cast<std::int64_t>(kSize) - kCut);
    }

    // While the rest streams, each report says where it was continued.
    fs::remove_all(box_.root() / "cars");
    cutFirstAttempt();
    TickingClock ticking;
    const sync::Engine engine{settings(server_, &ticking)};
    Reports told;
    ASSERT_TRUE(sync::fetchFile(util::Context::background(), engine, entry_, box_.path(),
                                {.url = server_.url("/big.bin"), .onTransfer = told.reporter()}));
    ASSERT_FALSE(told.resumedFrom.empty());
    EXPECT_EQ(told.resumedFrom, std::vector<std::int64_t>(told.resumedFrom.size(), kCut));
    EXPECT_EQ(told.fromLocalCopies, std::vector<std::int64_t>(told.fromLocalCopies.size(), 0));
}

// Answers that must not continue the partial download: the whole file follows
// once, and the installed file is never a splice.
TEST_F(DownloadResume, WhatCannotBeContinuedStartsOverCleanly) {
    const std::string changed = noise(kSize, 2);
    struct Case {
        const char* name;
        std::function<void(test::FileServer&)> change;
        std::string installed;
        std::vector<int> statuses;  // of the requests after the cut one
    } cases[] = {
        // Republished with the same bytes: the validator no longer matches.
        {"another validator",
         [&](test::FileServer& s) {
             s.put("/big.bin", {body_, "\"v2\"", ""});
         },
         body_,
         {200}},
        {"ranges ignored", [](test::FileServer& s) { s.ignoreRanges(true); }, body_, {200}},
        // The rest belongs to other content under the old validator: the
        // splice has the wrong digest, the whole file is fetched again (and,
        // outside a signed series, installed with a warning).
        {"a rest of other content",
         [&](test::FileServer& s) {
             s.put("/big.bin", {changed, "\"v1\"", kDate});
         },
         changed,
         {206, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.root() / "cars");
        server_.ignoreRanges(false);
        server_.put("/big.bin", {body_, "\"v1\"", kDate});
        const std::size_t before = server_.served().size();
        cutFirstAttempt();
        c.change(server_);

        sync::FetchStats stats;
        ASSERT_TRUE(fetch(&stats));
        EXPECT_EQ(sha256Hex(test::readFile(target())), sha256Hex(c.installed));
        EXPECT_FALSE(test::exists(part()));
        EXPECT_FALSE(test::exists(record()));
        EXPECT_FALSE(stats.resumed);
        const auto served = server_.served();
        ASSERT_EQ(served.size(), before + 1 + c.statuses.size());
        for (std::size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(served[before + 1 + i].status, c.statuses[i]);
        EXPECT_EQ(served.back().bodyBytes, static_cast<std::int64_t>(kSize));
    }
}

// In a signed series content with another digest is never installed,
// whether it came whole or as the rest of a partial download.
TEST_F(DownloadResume, AWrongDigestNeverInstallsInASignedSeries) {
    test::writeFile(target(), "the old file");
    const std::string other = noise(kSize, 3);
    for (bool afterCut : {false, true}) {
        SCOPED_TRACE(afterCut ? "after a cut" : "whole");
        server_.put("/big.bin", {body_, "\"v1\"", kDate});
        if (afterCut) {
            server_.cutNextBodyAfter(kCut);
            ASSERT_FALSE(fetch(nullptr, true));
            ASSERT_EQ(sizeOf(part()), kCut);
        }
        server_.put("/big.bin", {other, "\"v1\"", kDate});
        auto st = fetch(nullptr, true);
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().text().find("weicht vom signierten Manifest ab"), std::string::npos) << st.error().text();
        EXPECT_EQ(test::readFile(target()), "the old file");
        EXPECT_FALSE(test::exists(part()));
        EXPECT_FALSE(test::exists(record()));
    }
}

namespace {

std::string gzipOf(std::string_view raw) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The stored, gzipped index of content, claiming the file has `sha256`.
std::string indexOf(std::string_view content, const std::string& sha256) {
    protocol::BlockIndexBuilder b;
    b.feed(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    return gzipOf(protocol::encodeBlockIndex(b.finish(sha256)));
}

}  // namespace

// A file of eight blocks or more with 4 KiB changed in its middle: only the
// block around the change comes from the server, read from the old copy
// without changing it until the checked new file replaces it. Two changes
// far apart come as two ranges of one request, answered in one
// multipart/byteranges body. An index that lies about the blocks, or a
// server that ignores ranges, costs one whole download and never a wrong
// file.
TEST(DownloadByBlocks, OnlyTheChangedBlocksAreFetchedAndEveryDoubtEndsWithTheWholeFile) {
    constexpr std::size_t B = protocol::kIndexBlockSize;
    constexpr std::size_t kBig = std::max<std::size_t>(2 * 1024 * 1024, 8 * B);
    const std::string old = noise(kBig, 5);
    auto changedAt = [&](std::initializer_list<std::size_t> offsets) {
        std::string s = old;
        for (std::size_t at : offsets)
            for (std::size_t i = 0; i < 4096; ++i) s[at + i] = static_cast<char>(~s[at + i]);
        return s;
    };
    const std::string middle = changedAt({kBig / 2 + 100});
    const std::string ends = changedAt({B / 2, kBig - B / 2});

    struct Case {
        const char* name;
        std::string fresh;
        std::string index;  // "" for the true one
        bool ignoreRanges;
        std::size_t spans;  // expected: assembled from the old copy and one request for these spans; 0: whole
    };
    const Case cases[] = {
        {"a change in the middle", middle, "", false, 1},
        {"two changes far apart", ends, "", false, 2},
        {"an index whose blocks lie", middle, indexOf(noise(kBig, 9), sha256Hex(middle)), false, 0},
        {"a server that ignores ranges", middle, "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const protocol::FileInfo entry{"tracks/ring/ring.kn5", static_cast<std::int64_t>(kBig), 1700000000,
                                       sha256Hex(c.fresh)};
        test::TempDir box;
        test::FileServer server;
        server.put("/ring.kn5", {c.fresh, "\"v2\"", kDate});
        server.put("/ring.vbi.gz", {c.index.empty() ? indexOf(c.fresh, entry.Hash) : c.index, "", ""});
        server.ignoreRanges(c.ignoreRanges);
        TickingClock ticking;
        const sync::Engine engine{settings(server, &ticking)};
        const fs::path target = box.root() / "tracks" / "ring" / "ring.kn5";
        test::writeFile(target, old);

        sync::FetchStats stats;
        Reports told;
        auto st = sync::fetchFile(util::Context::background(), engine, entry, box.path(),
                                  {.url = server.url("/ring.kn5"),
                                   .indexURL = server.url("/ring.vbi.gz"),
                                   .onTransfer = told.reporter()},
                                  &stats);
        ASSERT_TRUE(st.has_value()) << st.error().text();
        EXPECT_TRUE(test::readFile(target) == c.fresh);
        EXPECT_FALSE(test::exists(target.string() + ".part"));

        std::vector<test::FileServer::Served> fileAnswers;
        for (const auto& s : server.served())
            if (s.target == "/ring.kn5") fileAnswers.push_back(s);
        if (c.spans > 0) {
            ASSERT_EQ(fileAnswers.size(), 1u);
            EXPECT_EQ(fileAnswers[0].status, 206);
            EXPECT_EQ(
                static_cast<std::size_t>(std::count(fileAnswers[0].range.begin(), fileAnswers[0].range.end(), ',')),
                c.spans - 1)
                << fileAnswers[0].range;
            // Each change may straddle two blocks; a multipart body adds a
            // few hundred bytes of framing.
            EXPECT_LE(fileAnswers[0].bodyBytes, static_cast<std::int64_t>(2 * c.spans * B + 1024));
            EXPECT_GE(stats.reused, static_cast<std::int64_t>(kBig - 2 * c.spans * B));
            // What was counted as fetched: those ranges and the small index.
            EXPECT_LE(stats.fetched, fileAnswers[0].bodyBytes + 4096);
            // The transfer said from the start what the old copy gives.
            ASSERT_FALSE(told.fromLocalCopies.empty());
            EXPECT_EQ(told.fromLocalCopies, std::vector<std::int64_t>(told.fromLocalCopies.size(), stats.reused));
            EXPECT_EQ(told.resumedFrom, std::vector<std::int64_t>(told.resumedFrom.size(), 0));
        } else {
            ASSERT_FALSE(fileAnswers.empty());
            EXPECT_EQ(fileAnswers.back().status, 200);
            EXPECT_EQ(fileAnswers.back().bodyBytes, static_cast<std::int64_t>(kBig));
        }
    }
}

// A cache or object store in front of the server answers a request for
// several ranges with 416 (Varnish) or the whole file (nginx's slice, S3):
// the spans are then asked for one per request, and every later file of the
// server goes that way at once.
TEST(DownloadByBlocks, ServersThatSendNoSeveralRangesAtOnceGetOneRangePerRequest) {
    constexpr std::size_t B = protocol::kIndexBlockSize;
    constexpr std::size_t kBig = std::max<std::size_t>(2 * 1024 * 1024, 8 * B);
    const std::string old = noise(kBig, 5);
    std::string fresh = old;
    for (std::size_t at : {B / 2, kBig - B / 2})
        for (std::size_t i = 0; i < 4096; ++i) fresh[at + i] = static_cast<char>(~fresh[at + i]);
    for (int answer : {416, 200}) {
        SCOPED_TRACE(answer);
        const protocol::FileInfo entry{"ring.kn5", static_cast<std::int64_t>(kBig), 1700000000, sha256Hex(fresh)};
        test::TempDir box;
        test::FileServer server;
        server.put("/ring.kn5", {fresh, "\"v2\"", kDate});
        server.put("/ring.vbi.gz", {indexOf(fresh, entry.Hash), "", ""});
        server.answerSeveralRanges(answer);
        const sync::Engine engine{settings(server)};
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::size_t seen = server.served().size();
            test::writeFile(box.root() / "ring.kn5", old);
            sync::FetchStats stats;
            auto st = sync::fetchFile(util::Context::background(), engine, entry, box.path(),
                                      {.url = server.url("/ring.kn5"), .indexURL = server.url("/ring.vbi.gz")},
                                      &stats);
            ASSERT_TRUE(st.has_value()) << st.error().text();
            EXPECT_TRUE(test::readFile(box.root() / "ring.kn5") == fresh);
            std::vector<test::FileServer::Served> asked;
            const auto all = server.served();
            for (std::size_t i = seen; i < all.size(); ++i)
                if (all[i].target == "/ring.kn5") asked.push_back(all[i]);
            // The first file asks once for both spans; after that answer, and
            // for every later file, one range per request.
            const std::size_t several = round == 0 ? 1 : 0;
            ASSERT_EQ(asked.size(), several + 2);
            if (several) {
                EXPECT_EQ(asked[0].status, answer);
            }
            std::int64_t ranged = 0;
            for (std::size_t i = several; i < asked.size(); ++i) {
                EXPECT_EQ(asked[i].status, 206);
                EXPECT_EQ(asked[i].range.find(','), std::string::npos) << asked[i].range;
                ranged += asked[i].bodyBytes;
            }
            EXPECT_LE(ranged, static_cast<std::int64_t>(4 * B));
            EXPECT_GE(stats.reused, static_cast<std::int64_t>(kBig - 4 * B));
        }
    }
}

// Fine sums behind such a server: more spans than single requests allowed
// (one per changed block) are joined, and both the sums and the 4 KiB
// pieces still come by single ranges.
TEST(DownloadByBlocks, FineSumsComeByOneRangePerRequestToo) {
    constexpr std::size_t B = protocol::kIndexBlockSize;
    constexpr std::size_t kBig = 80 * B;
    const std::string old = noise(kBig, 6);
    std::string fresh = old;
    for (std::size_t block = 0; block < 80; block += 2) fresh[block * B + 1000] ^= 1;  // 40 runs
    const protocol::FileInfo entry{"ring.kn5", static_cast<std::int64_t>(kBig), 1700000000, sha256Hex(fresh)};
    protocol::BlockIndexBuilder b(B, protocol::kFineBlockSize);
    b.feed(reinterpret_cast<const unsigned char*>(fresh.data()), fresh.size());
    const protocol::BlockIndex index = b.finish(entry.Hash);
    test::TempDir box;
    test::FileServer server;
    server.put("/ring.kn5", {fresh, "\"v2\"", kDate});
    server.put("/ring.vbi2.gz", {gzipOf(protocol::encodeBlockIndex(index)), "", ""});
    server.put("/ring.vbf1", {protocol::encodeFineSums(index), "", ""});
    server.answerSeveralRanges(416);
    const sync::Engine engine{settings(server)};
    test::writeFile(box.root() / "ring.kn5", old);
    sync::FetchStats stats;
    auto st = sync::fetchFile(util::Context::background(), engine, entry, box.path(),
                              {.url = server.url("/ring.kn5"), .indexURL = server.url("/ring.vbi2.gz")}, &stats);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(test::readFile(box.root() / "ring.kn5") == fresh);
    std::size_t sums = 0, pieces = 0;
    std::int64_t ranged = 0;
    for (const auto& s : server.served()) {
        if (s.status != 206) continue;
        EXPECT_EQ(s.range.find(','), std::string::npos) << s.range;
        (s.target == "/ring.vbf1" ? sums : pieces)++;
        if (s.target == "/ring.kn5") ranged += s.bodyBytes;
    }
    EXPECT_GT(sums, 0u);
    EXPECT_LE(sums, sync::kMaxSingleRanges);
    EXPECT_LE(pieces, sync::kMaxSingleRanges);
    // By the index's blocks alone: 40 blocks; 40 pieces of 4 KiB joined to
    // 32 take 8 gaps of 2 blocks with them.
    EXPECT_LT(ranged, static_cast<std::int64_t>(20 * B));
    EXPECT_GE(stats.reused, static_cast<std::int64_t>(kBig - 20 * B));
}

// The beginning of another version, kept from a transfer cut before this
// one was published, holds most of its blocks: it serves as a source beside
// the target, or alone, and only what neither has is fetched. A part of
// garbage costs one whole download. Nothing is left beside the file.
TEST(DownloadByBlocks, AKeptBeginningOfAnotherVersionIsASourceOfBlocks) {
    constexpr std::size_t B = protocol::kIndexBlockSize;
    constexpr std::size_t kBig = std::max<std::size_t>(2 * 1024 * 1024, 8 * B);
    constexpr std::int64_t kKept = 4 * B + B / 2;
    auto changedAt = [](std::string s, std::size_t at) {
        for (std::size_t i = 0; i < 4096; ++i) s[at + i] = static_cast<char>(~s[at + i]);
        return s;
    };
    const std::string v1 = noise(kBig, 11);
    const std::string v2 = changedAt(v1, B + B / 2);
    const std::string v3 = changedAt(v2, kBig - B / 2);
    auto entryOf = [&](const std::string& content) {
        return protocol::FileInfo{"tracks/ring/ring.kn5", static_cast<std::int64_t>(kBig), 1700000000,
                                  sha256Hex(content)};
    };

    struct Case {
        const char* name;
        std::string installed;  // "" for no target
        std::string partOf;     // the version whose cut beginning is kept; "" for garbage
        std::string fresh;
        std::size_t blocks;  // fetched at most, by ranges; 0: the whole file
    };
    const Case cases[] = {
        // v2's changed block and everything after the partial download.
        {"an earlier version's beginning and no target", "", v1, v2, kBig / B - 3},
        // v3's block of v2 from the part, its changed last block from the server.
        {"a target and the beginning of a version between", v1, v2, v3, 1},
        {"a part of garbage and no target", "", "", v2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir box;
        test::FileServer server;
        const sync::Engine engine{settings(server)};
        const fs::path target = box.root() / "tracks" / "ring" / "ring.kn5";
        const std::string part = target.string() + ".part";
        auto fetch = [&](const protocol::FileInfo& entry, const std::string& index, sync::FetchStats* stats) {
            return sync::fetchFile(util::Context::background(), engine, entry, box.path(),
                                   {.url = server.url("/ring.kn5"), .indexURL = index}, stats);
        };
        if (!c.installed.empty()) test::writeFile(target, c.installed);
        if (c.partOf.empty()) {
            test::writeFile(part, noise(kKept, 12));
        } else {
            server.put("/ring.kn5", {c.partOf, "\"v1\"", kDate});
            server.cutNextBodyAfter(kKept);
            ASSERT_FALSE(fetch(entryOf(c.partOf), "", nullptr));
            ASSERT_EQ(sizeOf(part), kKept);
        }
        const std::size_t before = server.served().size();

        const protocol::FileInfo entry = entryOf(c.fresh);
        server.put("/ring.kn5", {c.fresh, "\"v2\"", kDate});
        server.put("/ring.vbi.gz", {indexOf(c.fresh, entry.Hash), "", ""});
        sync::FetchStats stats;
        auto st = fetch(entry, server.url("/ring.vbi.gz"), &stats);
        ASSERT_TRUE(st.has_value()) << st.error().text();
        EXPECT_TRUE(test::readFile(target) == c.fresh);
        for (const char* left : {"", ".meta", ".old"}) EXPECT_FALSE(test::exists(part + left)) << left;

        const auto served = server.served();
        std::int64_t fileBytes = 0;
        bool whole = false;
        for (std::size_t i = before; i < served.size(); ++i) {
            if (served[i].target != "/ring.kn5") continue;
            fileBytes += served[i].bodyBytes;
            whole = whole || served[i].status == 200;
        }
        if (c.blocks > 0) {
            EXPECT_FALSE(whole);
            EXPECT_LE(fileBytes, static_cast<std::int64_t>(c.blocks * B + 1024));
            EXPECT_GE(stats.reused, static_cast<std::int64_t>(kBig - c.blocks * B));
        } else {
            EXPECT_TRUE(whole);
            EXPECT_EQ(fileBytes, static_cast<std::int64_t>(kBig));
        }
    }
}

// A fetch by blocks that ends early (Quit, the file's deadline) keeps the
// larger of the new file's beginning and the part it set aside, and the
// next attempt fetches only what that does not hold.
TEST(DownloadByBlocks, AnAttemptEndedEarlyKeepsWhatItAssembledForTheNext) {
    constexpr std::size_t B = protocol::kIndexBlockSize;
    constexpr std::size_t kBig = std::max<std::size_t>(2 * 1024 * 1024, 8 * B);
    const std::string v1 = noise(kBig, 21);
    std::string v2 = v1;
    for (std::size_t i = 0; i < 4096; ++i) v2[B / 2 + i] = static_cast<char>(~v2[B / 2 + i]);
    const protocol::FileInfo entry{"tracks/ring/ring.kn5", static_cast<std::int64_t>(kBig), 1700000000, sha256Hex(v2)};
    test::TempDir box;
    test::FileServer server;
    server.put("/ring.kn5", {v2, "\"v2\"", kDate});
    server.put("/ring.vbi.gz", {indexOf(v2, entry.Hash), "", ""});
    const sync::Engine engine{settings(server)};
    const fs::path target = box.root() / "tracks" / "ring" / "ring.kn5";
    const std::string part = target.string() + ".part";
    const std::string aside = part + ".old";
    test::writeFile(part, v1.substr(0, 3 * B + 77));  // blocks 1 and 2 of the new version

    // Slowed down, and ended once the new file's beginning outgrew the old part.
    {
        sync::RateLimiter limit;
        limit.setRate(1024 * 1024);
        const auto ctx = util::Context::background().withCancel();
        std::atomic<bool> done{false};
        std::thread ender([&] {
            while (!done && sizeOf(part) < static_cast<std::int64_t>(5 * B))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ctx.cancel();
        });
        auto st =
            sync::fetchFile(ctx, engine, entry, box.path(),
                            {.url = server.url("/ring.kn5"), .indexURL = server.url("/ring.vbi.gz"), .limit = &limit});
        done = true;
        ender.join();
        ASSERT_FALSE(st.has_value());
    }
    EXPECT_FALSE(test::exists(target));
    EXPECT_FALSE(test::exists(part));
    const std::string kept = test::readFile(aside);
    ASSERT_GE(kept.size(), 5 * B);
    ASSERT_LT(kept.size(), kBig);
    EXPECT_TRUE(kept == v2.substr(0, kept.size()));

    const std::size_t before = server.served().size();
    sync::FetchStats stats;
    auto st = sync::fetchFile(util::Context::background(), engine, entry, box.path(),
                              {.url = server.url("/ring.kn5"), .indexURL = server.url("/ring.vbi.gz")}, &stats);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(test::readFile(target) == v2);
    EXPECT_FALSE(test::exists(part));
    EXPECT_FALSE(test::exists(aside));
    const auto served = server.served();
    ASSERT_EQ(served.size(), before + 2);  // the index and one range
    EXPECT_EQ(served.back().status, 206);
    EXPECT_LE(served.back().bodyBytes, static_cast<std::int64_t>(kBig - kept.size() / B * B));
    EXPECT_GE(stats.reused, static_cast<std::int64_t>(kept.size() / B * B));
}

// What block indexes may take is shared by every transfer of the process: a
// hostile index claiming a huge file finds no room, and the file is fetched
// whole; ordinary ones fit by the dozen.
TEST(DownloadByBlocks, IndexMemoryIsBudgetedForTheWholeProcess) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    sync::IndexMemoryBudget budget(64u << 20);
    // A 2 GiB track: its index can't take more than a few MB.
    EXPECT_LT(sync::indexMemoryFor(2 * GiB), 4u << 20);
    // Bounded whatever the size claims.
    EXPECT_EQ(sync::indexMemoryFor(INT64_MAX), sync::indexMemoryFor(std::int64_t{1} << 50));
    std::vector<sync::IndexMemoryBudget::Share> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(budget.take(sync::indexMemoryFor(2 * GiB)));
        EXPECT_TRUE(held.back()) << i;
    }
    // Eight transfers of hostile indexes at once get no room at all.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(budget.take(sync::indexMemoryFor(INT64_MAX))) << i;
    held.clear();  // every share given back
    sync::IndexMemoryBudget::Share whole = budget.take(64u << 20);
    EXPECT_TRUE(whole);
    EXPECT_FALSE(budget.take(1));
}
