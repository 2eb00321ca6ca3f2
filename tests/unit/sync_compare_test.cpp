// The comparison of manifest entries with the installation: hashing many
// files at once, with or without the digest cache, gives exactly what the
// one-file-at-a-time loop gives (lists, counters, log lines, progress order).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/sha256.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "support/special_entries.hpp"
#include "support/test_bytes.hpp"
#include "sync/detail/compare.hpp"
#include "sync/digest_cache.hpp"
#include "sync/detail/part_lock.hpp"
#include "util/log.hpp"
#include "util/hex.hpp"

using namespace velkar;
namespace fs = std::filesystem;
using velkar::test::sha256Hex;
using velkar::test::TempDir;

namespace {

// Takes the process logger's lines meanwhile.
class LogCapture {
public:
    LogCapture() {
        util::setLogSink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            text_ += line;
        });
    }
    ~LogCapture() { util::setLogSink({}); }
    // Log lines without their date and time.
    std::vector<std::string> lines() {
        util::setLogSink({});
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
        return out;
    }

private:
    std::mutex mu_;
    std::string text_;
};

struct Outcome {
    sync::SyncAnalysisResult result;
    std::vector<std::string> progress;  // "done/total file"
    std::vector<std::string> log;
    sync::ScanStats stats;
};

std::vector<std::string> paths(const std::vector<protocol::FileInfo>& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f.RelativePath);
    return out;
}

class Compare : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = box_.mkdir("root").string();
        const std::string big(600 * 1024 + 7, 'b');  // several reads
        box_.write("root/ok.txt", "fine");
        box_.write("root/bad.txt", "changed");
        box_.write("root/nohash.txt", "x");
        box_.write("root/big.bin", big);
        box_.mkdir("root/folder.kn5");
        unreadable_.emplace(box_.root() / "root/unreadable.bin", 5);
        // Where there are no links, a copy reads the same, and an absent file is as missing as a broken link.
        if (!test::makeSymlink("ok.txt", box_.root() / "root/link.txt")) box_.write("root/link.txt", "fine");
        test::makeSymlink("nowhere", box_.root() / "root/broken.txt");
        entries_ = {
            {"ok.txt", 4, 0, sha256Hex("fine")},
            {"bad.txt", 3, 0, sha256Hex("old")},
            {"gone/missing.txt", 10, 0, "abc"},
            {"folder.kn5", 1, 0, "abc"},
            {"unreadable.bin", 5, 0, "abc"},
            {"nohash.txt", 1, 0, ""},
            {"   ", 1, 0, "abc"},
            {"../outside.txt", 1, 0, "abc"},
            {"sub/own.exe", 1, 0, "abc"},
            {" ok.txt", 99, 0, "  " + toUpper(sha256Hex("fine")) + " "},
            {"link.txt", 4, 0, sha256Hex("fine")},
            {"broken.txt", 4, 0, "abc"},
            {"big.bin", 1, 0, sha256Hex(big)},
            {"ok.txt", 4, 0, sha256Hex("fine")},
        };
        // Many more entries than findings may wait for the consumer.
        for (int i = 0; i < 700; ++i) {
            std::string rel = "many/" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".dat";
            std::string content = "content " + std::to_string(i);
            if (i % 7 != 0) box_.write("root/" + std::string(rel).replace(rel.find('\\'), 1, "/"), content);
            entries_.push_back({rel, static_cast<std::int64_t>(content.size()), 0,
                                i % 5 == 0 ? sha256Hex("other") : sha256Hex(content)});
        }
    }

    static std::string toUpper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    Outcome run(const sync::ScanOptions& opt) {
        Outcome r;
        LogCapture cap;
        auto res = sync::compareWithInstallation(
            util::Context::background(), entries_, root_, "own.exe",
            [&](int done, int total, std::string_view file) {
                r.progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + std::string(file));
            },
            opt, &r.stats);
        r.log = cap.lines();
        EXPECT_TRUE(res.has_value()) << res.error().text();
        if (res) r.result = *res;
        return r;
    }

    static void expectSame(const Outcome& want, const Outcome& got, const char* what) {
        EXPECT_EQ(paths(want.result.FilesToUpdate), paths(got.result.FilesToUpdate)) << what;
        EXPECT_EQ(paths(want.result.FilesSkipped), paths(got.result.FilesSkipped)) << what;
        EXPECT_EQ(want.result.TotalBytesNeed, got.result.TotalBytesNeed) << what;
        EXPECT_EQ(want.result.MissingFiles, got.result.MissingFiles) << what;
        EXPECT_EQ(want.result.HashMismatches, got.result.HashMismatches) << what;
        EXPECT_EQ(want.progress, got.progress) << what;
        EXPECT_EQ(want.log, got.log) << what;
    }

    TempDir box_;
    std::optional<test::UnreadableFile> unreadable_;
    std::string root_;
    std::vector<protocol::FileInfo> entries_;
};

}  // namespace

TEST_F(Compare, OneThreadGivesTheLoopsResults) {
    Outcome r = run({nullptr, 1});
    EXPECT_EQ(paths(r.result.FilesToUpdate).at(0), "bad.txt");
    EXPECT_EQ(r.result.MissingFiles, 3 + 100);                 // gone, folder, broken link; 100 never written
    EXPECT_EQ(r.result.HashMismatches, 3 + 120);               // bad, unreadable, nohash; every 5th of "many"
    EXPECT_EQ(paths(r.result.FilesSkipped).at(1), " ok.txt");  // listed as read, compared trimmed
    ASSERT_EQ(r.progress.size(), entries_.size());
    EXPECT_EQ(r.progress[6], "7/714 ");
    EXPECT_EQ(r.progress[7], "8/714 ..\\outside.txt");
    EXPECT_EQ(r.progress[8], "9/714 sub\\own.exe");
    EXPECT_EQ(r.log.at(0), "analyse: hash-mismatch bad.txt (localSize=7 remoteSize=3)");
    EXPECT_EQ(r.log.at(1), "analyse: missing gone\\missing.txt");
    EXPECT_TRUE(r.log.at(3).starts_with("analyse: hash-error for unreadable.bin: ")) << r.log.at(3);
    EXPECT_EQ(r.stats.fromCache, 0u);
}

TEST_F(Compare, ManyThreadsAndTheCacheChangeNothingButTheWork) {
    const Outcome seq = run({nullptr, 1});
    expectSame(seq, run({nullptr, 4}), "four threads");
    expectSame(seq, run({nullptr, 0}), "one thread per core");

    // Files this fresh are never remembered; once they are older (on a clock
    // moved past the racy window), the second analysis takes every present
    // digest from the cache.
    const test::ManualClock later(std::chrono::nanoseconds(sync::DigestCache::kRacyWindowNs) + std::chrono::seconds(1));
    sync::DigestCache cache((box_.root() / "hash_cache.bin").string(), later);
    const Outcome cold = run({&cache, 4});
    expectSame(seq, cold, "cache, first");
    const Outcome warm = run({&cache, 4});
    expectSame(seq, warm, "cache, second");
    EXPECT_EQ(warm.stats.filesRead, 0u);
    EXPECT_EQ(warm.stats.bytesRead, 0);
    EXPECT_EQ(warm.stats.fromCache, cold.stats.filesRead + cold.stats.fromCache);  // repeats hit at once
    EXPECT_GT(cold.stats.filesRead, 600u);
}

TEST_F(Compare, CancellationReturnsTheContextsErrorOnly) {
    for (int threads : {1, 4}) {
        auto ctx = util::Context::background().withCancel();
        int reports = 0;
        auto res = sync::compareWithInstallation(ctx, entries_, root_, "own.exe",
                                                 [&](int done, int, std::string_view) {
                                                     reports = done;
                                                     if (done == 20) ctx.cancel();
                                                 },
                                                 {nullptr, threads});
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().text(), "context canceled");
        EXPECT_EQ(reports, 20) << threads;
    }
}

// A download killed before its clean-up leaves "<target>.part". The next
// analysis removes it beside a file that is up to date (nothing would ever
// download that file again), but never one that a writer holds, and never
// beside a file that is still to be downloaded (the download reuses it).
TEST_F(Compare, LeftoverPartFilesBesideUpToDateFilesGo) {
    box_.write("root/ok.txt.part", "half of a new ok.txt");
    box_.write("root/bad.txt.part", "half of bad.txt");
    box_.write("root/many/1/f101.dat.part", "held");
    box_.write("root/many/1/f102.dat.part", "left by a killed download");
    auto held = sync::openLockedPart(util::Context::background(), root_ + "/many/1/f101.dat.part");
    ASSERT_TRUE(held.has_value());

    run({nullptr, 4});
    EXPECT_FALSE(fs::exists(root_ + "/ok.txt.part"));
    EXPECT_TRUE(fs::exists(root_ + "/bad.txt.part"));
    EXPECT_TRUE(fs::exists(root_ + "/many/1/f101.dat.part"));
    EXPECT_FALSE(fs::exists(root_ + "/many/1/f102.dat.part"));
    EXPECT_EQ(sha256Hex("fine"), sha256Hex([&] {
                  std::ifstream in(root_ + "/ok.txt");
                  return std::string(std::istreambuf_iterator<char>(in), {});
              }()));
}
