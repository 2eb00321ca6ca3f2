// The digest cache on its own: which stamps it trusts, what it refuses to
// remember, and what it does with a damaged or shared file.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/sandbox.hpp"
#include "sync/digest_cache.hpp"

using namespace velkar;
using sync::DigestCache;
using sync::FileStamp;

namespace {

const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kOther = "0000000000000000000000000000000000000000000000000000000000000001";
// Nanoseconds in a second, the unit of the stamps' times and of `wallNs()`.
constexpr std::int64_t kSec = 1'000'000'000;

// A file last changed an hour ago.
FileStamp oldStamp() {
    // The clock is read anew on each call, so two calls give different stamps. A test that wants a
    // hit has to keep one result and use it for both remembering and looking up.
    std::int64_t t = util::Clock::system().wallNs() - 3600 * kSec;
    return FileStamp{2049, 77, 1234, t - 5 * kSec, t};
}

}  // namespace

TEST(DigestCache, HitOnlyForTheVeryStampItWasHashedWith) {
    velkar::test::TempDir box;
    const std::string file = (box.root() / "cfg/hash_cache.bin").string();
    const FileStamp st = oldStamp();
    {
        // This cache ends with the block, so the lookups below can be answered only from what
        // `save()` wrote.
        DigestCache c(file);
        c.rememberRead("/ac/a.kn5", st, kDigest, util::Clock::system().wallNs());
        ASSERT_TRUE(c.save());
    }
    struct Change {
        const char* what;
        std::function<void(FileStamp&)> apply;
    };
    // Each entry alters a single field and leaves the other four equal, so a miss shows that this
    // field alone is enough to reject the digest. The size, for one, goes from 1234 to 1233.
    const Change changes[] = {
        {"device", [](FileStamp& s) { s.volume++; }},
        {"inode (replaced by rename)", [](FileStamp& s) { s.fileId++; }},
        {"size", [](FileStamp& s) { s.size--; }},
        {"mtime by a nanosecond", [](FileStamp& s) { s.modifiedNs++; }},
        {"ctime (content rewritten, mtime restored)", [](FileStamp& s) { s.changedNs += kSec; }},
    };
    for (const auto& ch : changes) {
        DigestCache c(file);  // a later process reads the saved file
        FileStamp now = st;
        ch.apply(now);
        EXPECT_FALSE(c.lookup("/ac/a.kn5", now).has_value()) << ch.what;
    }
    // The counterpart to the misses above: without a hit for the unchanged stamp, a cache that
    // lost everything would pass as well.
    DigestCache c(file);
    EXPECT_EQ(c.lookup("/ac/a.kn5", st), kDigest);
    EXPECT_FALSE(c.lookup("/other-root/a.kn5", st).has_value()) << "entries belong to their full path";
}

TEST(DigestCache, RefusesDigestsOfFilesChangedAroundTheHashing) {
    DigestCache c("");
    const std::int64_t start = util::Clock::system().wallNs();
    FileStamp st = oldStamp();

    // Half a second lies inside the racy window. Where file times are coarse, another write could
    // leave the very same stamp, and the digest would then vouch for content it was not made from.
    st.changedNs = start - kSec / 2;  // changed in the same second as the hashing began
    c.rememberRead("/a", st, kDigest, start);
    EXPECT_FALSE(c.lookup("/a", st).has_value());

    st = oldStamp();
    // The change time stays an hour old, so the refusal can come only from the modification time.
    st.modifiedNs = start + kSec;  // a modification time in the future
    c.rememberRead("/b", st, kDigest, start);
    EXPECT_FALSE(c.lookup("/b", st).has_value());

    st = oldStamp();
    // Exactly on the edge of the window, which still counts as old enough.
    st.changedNs = start - DigestCache::kRacyWindowNs;
    c.rememberRead("/c", st, kDigest, start);
    EXPECT_EQ(c.lookup("/c", st), kDigest);

    // What the process wrote itself is known content, however recent.
    st.changedNs = start;
    c.rememberWritten("/d", st, kOther);
    EXPECT_EQ(c.lookup("/d", st), kOther);
}

TEST(DigestCache, DamagedFileIsDiscardedAndReplaced) {
    velkar::test::TempDir box;
    const std::string file = (box.root() / "hash_cache.bin").string();
    const FileStamp st = oldStamp();
    std::string good;
    {
        DigestCache c(file);
        c.rememberWritten("/ac/a.kn5", st, kDigest);
        c.rememberWritten("/ac/b.kn5", st, kOther);
        ASSERT_TRUE(c.save());
        good = velkar::test::readFile(file);
    }
    struct Damage {
        const char* what;
        std::function<std::string(std::string)> apply;
    };
    // The flipped byte and the run of 'x' keep the file's length, so a check of the length alone
    // would miss them. The other three change it.
    const Damage damages[] = {
        {"one byte of a digest flipped",
         [](std::string s) { return s.replace(40, 1, 1, static_cast<char>(s.at(40) ^ 1)); }},
        {"cut short", [](std::string s) { return s.substr(0, s.size() / 2); }},
        {"empty", [](std::string) { return std::string(); }},
        {"other data", [](std::string s) { return std::string(s.size(), 'x'); }},
        {"trailing bytes", [](std::string s) { return s + "junk"; }},
    };
    for (const auto& d : damages) {
        {
            // The temporary stream is closed at the end of this statement, so the damaged bytes
            // are in the file before the cache looks at it.
            std::ofstream(file, std::ios::binary | std::ios::trunc) << d.apply(good);
            DigestCache c(file);
            EXPECT_FALSE(c.lookup("/ac/a.kn5", st).has_value()) << d.what;
            // One bad digest costs the sound entry too: the file is taken whole or not at all.
            EXPECT_FALSE(c.lookup("/ac/b.kn5", st).has_value()) << d.what;
            c.rememberWritten("/ac/c.kn5", st, kDigest);
            ASSERT_TRUE(c.save()) << d.what;
        }
        DigestCache again(file);
        EXPECT_EQ(again.lookup("/ac/c.kn5", st), kDigest) << d.what;
        // Only the new entry is left, so `save()` merged nothing from the damaged file.
        EXPECT_EQ(again.size(), 1u) << d.what;
    }
}

#ifndef _WIN32  // Windows has no FIFOs among files
TEST(DigestCache, SomethingElseThanAFileInItsPlaceIsPassedOver) {
    // Opening a FIFO for reading would wait for a writer for ever.
    velkar::test::TempDir box;
    const std::string file = (box.root() / "hash_cache.bin").string();
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const FileStamp st = oldStamp();
    {
        DigestCache c(file);
        EXPECT_FALSE(c.lookup("/ac/a.kn5", st).has_value());
        c.rememberWritten("/ac/a.kn5", st, kDigest);
        ASSERT_TRUE(c.save());
    }
    // `save()` put a regular file in the FIFO's place instead of writing into it.
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(DigestCache(file).lookup("/ac/a.kn5", st), kDigest);
}
#endif

TEST(DigestCache, SavesOfTwoProcessesKeepEachOthersEntries) {
    velkar::test::TempDir box;
    const std::string file = (box.root() / "hash_cache.bin").string();
    const FileStamp st = oldStamp();
    DigestCache a(file), b(file);
    EXPECT_FALSE(a.lookup("/x", st).has_value());  // both have read the (missing) file
    EXPECT_FALSE(b.lookup("/x", st).has_value());
    a.rememberWritten("/ac/a", st, kDigest);
    ASSERT_TRUE(a.save());
    b.rememberWritten("/ac/b", st, kOther);
    // `b` read the file before `/ac/a` was in it, so writing out only its own entries would lose
    // that one. `save()` has to take in what the file holds by now.
    ASSERT_TRUE(b.save());
    DigestCache c(file);
    EXPECT_EQ(c.lookup("/ac/a", st), kDigest);
    EXPECT_EQ(c.lookup("/ac/b", st), kOther);
}

TEST(DigestCache, SizeIsBounded) {
    velkar::test::TempDir box;
    const std::string file = (box.root() / "hash_cache.bin").string();
    FileStamp st = oldStamp();
    DigestCache c(file);
    // The bound is inclusive, which makes one distinct path more than the cache may hold. Which
    // entry gives way is left open.
    for (std::size_t i = 0; i <= DigestCache::kMaxEntries; ++i)
        c.rememberWritten("/p" + std::to_string(i), st, kDigest);
    ASSERT_TRUE(c.save());
    EXPECT_EQ(c.size(), DigestCache::kMaxEntries);
    // A fresh cache counts what reached the file, as the line above counts what stayed in memory.
    EXPECT_EQ(DigestCache(file).size(), DigestCache::kMaxEntries);
}
