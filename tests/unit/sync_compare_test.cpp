// The comparison of manifest entries with the installation: hashing many
// files at once, with or without the digest cache, gives exactly what the
// one-file-at-a-time loop gives (lists, counters, log lines, progress order).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/sha256.hpp"
#include "support/sandbox.hpp"
#include "sync/compare.hpp"
#include "sync/digest_cache.hpp"
#include "util/log.hpp"

using namespace velkar;
namespace fs = std::filesystem;
using velkar::test::TempDir;

namespace {

std::string sha256Hex(std::string_view data) {
    platform::Sha256 h;
    h.update(data.data(), data.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : h.finish()) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

// Takes what the process logger writes meanwhile.
class LogCapture {
public:
    LogCapture() {
        util::setLogSink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            text_.append(line);
        });
    }
    ~LogCapture() { util::setLogSink({}); }
    // Log lines without their date and time.
    std::vector<std::string> lines() {
        util::setLogSink({});
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        std::size_t at = 0;
        for (auto nl = text_.find('\n'); nl != std::string::npos; at = nl + 1, nl = text_.find('\n', at)) {
            std::string l = text_.substr(at, nl - at);
            out.push_back(l.size() > 20 ? l.substr(20) : l);
        }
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

std::vector<std::string> paths(const std::vector<sync::FileInfo>& l) {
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
        // Links where the system lets a user make them (not on Windows
        // without developer mode): followed, or missing when broken; and one
        // that opens but can't be read.
        std::error_code ec;
        fs::create_symlink("ok.txt", box_.root() / "root/link.txt", ec);
        links_ = !ec;
        if (links_) fs::create_symlink("nowhere", box_.root() / "root/broken.txt");
        unreadable_ = links_ && fs::exists("/proc/self/mem");
        if (unreadable_) fs::create_symlink("/proc/self/mem", box_.root() / "root/unreadable.bin");
        const auto add = [&](bool when, sync::FileInfo f) {
            if (when) entries_.push_back(std::move(f));
        };
        add(true, {"ok.txt", 4, 0, sha256Hex("fine")});
        add(true, {"bad.txt", 3, 0, sha256Hex("old")});
        add(true, {"gone/missing.txt", 10, 0, "abc"});
        add(true, {"folder.kn5", 1, 0, "abc"});
        add(unreadable_, {"unreadable.bin", 5, 0, "abc"});
        add(true, {"nohash.txt", 1, 0, ""});
        add(true, {"   ", 1, 0, "abc"});
        add(true, {"../outside.txt", 1, 0, "abc"});
        add(true, {"sub/own.exe", 1, 0, "abc"});
        add(true, {" ok.txt", 99, 0, "  " + toUpper(sha256Hex("fine")) + " "});
        add(links_, {"link.txt", 4, 0, sha256Hex("fine")});
        add(links_, {"broken.txt", 4, 0, "abc"});
        add(true, {"big.bin", 1, 0, sha256Hex(big)});
        add(true, {"ok.txt", 4, 0, sha256Hex("fine")});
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
    std::string root_;
    std::vector<sync::FileInfo> entries_;
    bool links_ = false, unreadable_ = false;
};

}  // namespace

TEST_F(Compare, OneThreadGivesTheLoopsResults) {
    Outcome r = run({nullptr, 1});
    EXPECT_EQ(paths(r.result.FilesToUpdate).at(0), "bad.txt");
    // gone, folder, broken link; 100 never written
    EXPECT_EQ(r.result.MissingFiles, 2 + links_ + 100);
    // bad, unreadable, nohash; every 5th of "many"
    EXPECT_EQ(r.result.HashMismatches, 2 + unreadable_ + 120);
    EXPECT_EQ(paths(r.result.FilesSkipped).at(1), " ok.txt");  // listed as read, compared trimmed
    ASSERT_EQ(r.progress.size(), entries_.size());
    // Reported in order, with the name as the system writes it.
    const auto progressOf = [&](std::string_view rel, std::string_view shown) {
        std::size_t i = 0;
        while (i < entries_.size() && entries_[i].RelativePath != rel) ++i;
        return std::pair{r.progress.at(i),
                         std::to_string(i + 1) + "/" + std::to_string(entries_.size()) + " " + std::string(shown)};
    };
    for (const auto& [rel, shown] : std::vector<std::pair<std::string, std::string>>{
             {"   ", ""}, {"../outside.txt", "..\\outside.txt"}, {"sub/own.exe", "sub\\own.exe"}}) {
        auto [got, want] = progressOf(rel, shown);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(r.log.at(0), "analyse: hash-mismatch bad.txt (localSize=7 remoteSize=3)");
    EXPECT_EQ(r.log.at(1), "analyse: missing gone\\missing.txt");
    if (unreadable_) {
        EXPECT_TRUE(r.log.at(3).starts_with("analyse: hash-error for unreadable.bin: read ")) << r.log.at(3);
    }
    EXPECT_EQ(r.stats.fromCache, 0u);
}

TEST_F(Compare, ManyThreadsAndTheCacheChangeNothingButTheWork) {
    const Outcome seq = run({nullptr, 1});
    expectSame(seq, run({nullptr, 4}), "four threads");
    expectSame(seq, run({nullptr, 0}), "one thread per core");

    // Files this fresh are never remembered; once they are older, the second
    // analysis takes every present digest from the cache.
    std::this_thread::sleep_for(std::chrono::nanoseconds(sync::DigestCache::kRacyWindowNs) +
                                std::chrono::milliseconds(100));
    sync::DigestCache cache((box_.root() / "hash_cache.bin").string());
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
