// Block indexes: the sums the publisher writes and the downloader rolls, and
// a reader that refuses anything it can't trust the shape of.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "support/test_bytes.hpp"
#include "protocol/block_index.hpp"

using namespace velkar::protocol;
using velkar::test::noise;

namespace {

// The pointer reads the string's own storage, so it holds only while that string lives and is not
// changed. The tests therefore keep the content in a named variable and never pass a temporary.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const std::string kDigest(64, 'a');

// Cuts the content into pieces of `chunk` bytes, the last one shorter if need be, to imitate bytes
// arriving from a stream. `chunk` must not be 0, or the loop would never advance. Empty content
// feeds nothing and goes straight to finish.
BlockIndex indexOf(const std::string& content, std::uint32_t blockSize, std::size_t chunk) {
    BlockIndexBuilder b(blockSize);
    for (std::size_t i = 0; i < content.size(); i += chunk)
        b.feed(bytes(content) + i, std::min(chunk, content.size() - i));
    return b.finish(kDigest);
}

// Overwrites eight bytes in place, lowest byte first: the value 5 becomes 05 followed by seven
// zero bytes. The string must already reach `at + 8`, since nothing here makes it longer.
void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

TEST(BlockIndex, TheRollingSumEqualsTheSumOfEveryWindow) {
    // After the noise come runs of the largest and the smallest byte value, so the rolled sum is
    // also checked where whole windows are 0xff or 0.
    const std::string data = noise(3000, 1) + std::string(600, '\xff') + std::string(600, '\0');
    for (std::size_t window : {1u, 7u, 512u, 4096u}) {
        RollingSum r;
        r.init(bytes(data), window);
        // The loop has no condition because the last window must be compared but not rolled. With
        // 4200 bytes and a window of 4096, `at` runs from 0 to 104; there 104 + 4096 reaches the
        // size, and a further roll would read past the end.
        for (std::size_t at = 0;; ++at) {
            ASSERT_EQ(r.value(), weakSum(bytes(data) + at, window)) << window << " at " << at;
            if (at + window >= data.size()) break;
            // Takes the byte that leaves on the left and the one that enters on the right. The
            // window length was fixed by init.
            r.roll(bytes(data)[at], bytes(data)[at + window]);
        }
    }
}

// An index made on one machine is read on another: every way of computing
// the sums must give the same values, over every length of tail.
TEST(BlockIndex, EverySumPathGivesTheSameValues) {
    const std::string data = noise(70000, 5) + std::string(5000, '\xff');
    const auto paths = sumPaths();
    ASSERT_EQ(paths.front(), SumPath::Portable);
    // `n` is both the start offset and the length, so alignment and tail length change together,
    // and n = 0 covers an empty input.
    for (std::size_t n = 0; n <= 300; ++n)
        for (auto path : paths) {
            ASSERT_EQ(weakSum(path, bytes(data) + n, n), weakSum(SumPath::Portable, bytes(data) + n, n)) << n;
            ASSERT_EQ(strongSum(path, bytes(data) + n, n), strongSum(SumPath::Portable, bytes(data) + n, n)) << n;
        }
    // The short inputs above stop at 300 bytes. This one has 75000 and ends in a long run of 0xff,
    // so the main loop of each path runs many times.
    for (auto path : paths) {
        EXPECT_EQ(weakSum(path, bytes(data), data.size()), weakSum(SumPath::Portable, bytes(data), data.size()));
        EXPECT_EQ(strongSum(path, bytes(data), data.size()), strongSum(SumPath::Portable, bytes(data), data.size()));
    }
    // Pinned values: a change here makes every published index unreadable.
    EXPECT_EQ(weakSum(bytes(data), 4096), 4588111312307348486ULL);
    // 4113 is odd, so any stripe of even width leaves a tail and the pinned value covers that code
    // too. The pinned numbers also rest on what noise returns for seed 5.
    const StrongSum s = strongSum(bytes(data), 4096 + 17);
    EXPECT_EQ(s.lo, 1472361476149750783ULL);
    EXPECT_EQ(s.hi, 17211313396772903841ULL);
}

TEST(BlockIndex, SumsTellBlocksApartAndDoNotDependOnHowTheBytesArrive) {
    const std::string a = noise(4096, 2);
    std::string b = a;
    b[2000] ^= 1;
    EXPECT_NE(weakSum(bytes(a), a.size()), weakSum(bytes(b), b.size()));
    EXPECT_NE(strongSum(bytes(a), a.size()), strongSum(bytes(b), b.size()));
    // Two bytes swapped keep a plain sum: the weighted half and the strong hash see it.
    std::string c = a;
    // If both positions happen to hold the same byte, the swap changes nothing and equal sums are
    // correct, hence the check before comparing.
    std::swap(c[10], c[3000]);
    if (c != a) {
        EXPECT_NE(weakSum(bytes(a), a.size()), weakSum(bytes(c), c.size()));
        EXPECT_NE(strongSum(bytes(a), a.size()), strongSum(bytes(c), c.size()));
    }
    // The tail of a block that is not a multiple of the stripe counts too.
    EXPECT_NE(strongSum(bytes(a), 4095), strongSum(bytes(b), 4095));
    // The two inputs differ only in length, by their last byte.
    EXPECT_NE(strongSum(bytes(a), 4095), strongSum(bytes(a), 4094));

    const std::string file = noise(10 * 4096 + 123, 3);
    // The builder accepts blocks of 4096 bytes, but parseBlockIndex refuses them, so these indexes
    // are compared directly and never read back. Ten full blocks and one of 123 bytes make the
    // eleven expected.
    const BlockIndex whole = indexOf(file, 4096, file.size());
    ASSERT_EQ(whole.blocks.size(), 11u);
    EXPECT_EQ(whole.fileSize, static_cast<std::int64_t>(file.size()));
    // The short last block is summed over its own 123 bytes, with no padding up to the block size.
    EXPECT_EQ(whole.blocks[10].strong, strongSum(bytes(file) + 40960, 123));
    // Single bytes, pieces that do not divide a block, exact blocks, and pieces of 5000 that cross
    // a block boundary within one feed.
    for (std::size_t chunk : {1u, 1000u, 4096u, 5000u}) {
        const BlockIndex part = indexOf(file, 4096, chunk);
        ASSERT_EQ(part.blocks.size(), whole.blocks.size()) << chunk;
        for (std::size_t i = 0; i < part.blocks.size(); ++i) {
            EXPECT_EQ(part.blocks[i].weak, whole.blocks[i].weak) << chunk << " block " << i;
            EXPECT_EQ(part.blocks[i].strong, whole.blocks[i].strong) << chunk << " block " << i;
        }
    }
}

// The smallest block size a reader takes.
constexpr std::uint32_t kB = kMinIndexBlockSize;

TEST(BlockIndex, WhatIsWrittenReadsBackTheSame) {
    // The sizes cover no content at all, less than one block, exactly one, one byte into a second,
    // and several full blocks.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kB}, std::size_t{kB} + 1, std::size_t{3} * kB}) {
        const std::string file = noise(size, 4);
        BlockIndex in = indexOf(file, kB, 777);
        // Starts with a zero byte and 0xff, which a hex conversion that drops leading zeros or
        // extends the sign would get wrong.
        in.sha256 = "00ff" + std::string(60, '7');
        auto out = parseBlockIndex(encodeBlockIndex(in));
        ASSERT_TRUE(out) << size << ": " << out.error().text();
        EXPECT_EQ(out->fileSize, in.fileSize);
        EXPECT_EQ(out->blockSize, kB);
        EXPECT_EQ(out->sha256, in.sha256);
        ASSERT_EQ(out->blocks.size(), in.blocks.size());
        for (std::size_t i = 0; i < in.blocks.size(); ++i) {
            EXPECT_EQ(out->blocks[i].weak, in.blocks[i].weak);
            EXPECT_EQ(out->blocks[i].strong, in.blocks[i].strong);
        }
    }
}

TEST(BlockIndex, AMalformedOrOutOfBoundsIndexIsRefused) {
    // Four blocks, the last of 5 bytes. The index must parse unspoiled, or the refusals below
    // would prove nothing about the spoiled field.
    const std::string good = encodeBlockIndex(indexOf(noise(3 * kB + 5, 5), kB, kB));
    ASSERT_TRUE(parseBlockIndex(good));
    // Offsets: 8 block size, 12 flags, 16 file size, 56 block count.
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
    };
    // The file size and the block count must agree both ways: 4 * kB + 1 bytes would need five
    // blocks and 2 * kB only two, while the count says four. The all-ones values check that the
    // arithmetic on sizes does not wrap round into something acceptable.
    const Case cases[] = {
        {"empty", [](std::string& s) { s.clear(); }},
        {"header cut", [](std::string& s) { s.resize(63); }},
        {"last block cut", [](std::string& s) { s.pop_back(); }},
        {"a byte too many", [](std::string& s) { s.push_back('\0'); }},
        {"other magic", [](std::string& s) { s[0] = 'X'; }},
        {"flags", [](std::string& s) { put32(s, 12, 1); }},
        {"block size not a power of two", [](std::string& s) { put32(s, 8, kB + 1); }},
        {"block size too small", [](std::string& s) { put32(s, 8, kB / 2); }},
        // Publishers write 256 KiB; 4 KiB blocks would let a 196 KB index
        // cost hundreds of megabytes once read.
        {"block size 4 KiB", [](std::string& s) { put32(s, 8, 4096); }},
        {"block size too large", [](std::string& s) { put32(s, 8, kMaxIndexBlockSize * 2); }},
        {"block size zero", [](std::string& s) { put32(s, 8, 0); }},
        {"file size beyond the blocks", [](std::string& s) { put64(s, 16, 4 * kB + 1); }},
        {"file size below the blocks", [](std::string& s) { put64(s, 16, 2 * kB); }},
        {"huge file size", [](std::string& s) { put64(s, 16, ~0ULL); }},
        {"block count beyond the bound", [](std::string& s) { put64(s, 56, kMaxIndexBlocks + 1); }},
        {"huge block count", [](std::string& s) { put64(s, 56, ~0ULL); }},
        {"block count the length can't hold", [](std::string& s) {
             // Both fields change together so that they agree: five blocks for 5 * kB bytes. Only
             // the length of the data, which has entries for four, gives the fault away.
             put64(s, 16, 5 * kB);
             put64(s, 56, 5);
         }},
    };
    for (const auto& c : cases) {
        std::string s = good;
        c.spoil(s);
        EXPECT_FALSE(parseBlockIndex(s)) << c.what;
    }
}

// The fine sums made beside an index, by any sum path and however the bytes
// arrive, are the sums of their slices; the index made with them is the one
// made without (older players read it unchanged).
TEST(FineSums, AreTheSumsOfTheirSlicesAndLeaveTheIndexAsItWas) {
    // The length is odd, so the last fine slice is shorter than the others, and the zeros at the
    // end give slices with no variety in them.
    const std::string file = noise(3 * kB + 4096 + 123, 6) + std::string(5000, '\0');
    const BlockIndex plain = indexOf(file, kB, file.size());
    for (auto path : sumPaths())
        for (std::size_t chunk : {std::size_t{1000}, std::size_t{kB}, file.size()}) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", chunk " << chunk);
            BlockIndexBuilder b(kB, kFineBlockSize, path);
            for (std::size_t i = 0; i < file.size(); i += chunk)
                b.feed(bytes(file) + i, std::min(chunk, file.size() - i));
            const BlockIndex with = b.finish(kDigest);
            // Comparing the encoded bytes covers the header and every block sum at once.
            EXPECT_EQ(encodeBlockIndex(with), encodeBlockIndex(plain));
            ASSERT_EQ(with.fineBlockSize, kFineBlockSize);
            // Rounds up, so a partial slice at the end gets a sum of its own: two full slices and
            // one more byte make three.
            ASSERT_EQ(with.fine.size(), (file.size() + kFineBlockSize - 1) / kFineBlockSize);
            for (std::size_t k = 0; k < with.fine.size(); ++k) {
                const std::size_t at = k * kFineBlockSize, len = std::min<std::size_t>(kFineBlockSize, file.size() - at);
                ASSERT_EQ(with.fine[k], fineSum(SumPath::Portable, bytes(file) + at, len)) << k;
            }
        }
    // What the downloader compares a rolled window with.
    RollingSum r;
    // Starts one byte into the file, where no published slice begins but a rolled window can.
    // fineWeak brings the rolling value to the form kept in a fine sum.
    r.init(bytes(file) + 1, kFineBlockSize);
    EXPECT_EQ(fineWeak(r.value()), fineSum(bytes(file) + 1, kFineBlockSize).weak);
    // Pinned: a change here makes every published fine sum useless.
    const FineSum pinned = fineSum(SumPath::Portable, bytes(file), kFineBlockSize);
    EXPECT_EQ(pinned.weak, 3349159937u);
    EXPECT_EQ(pinned.strong, 15119043654911379288ULL);
}

TEST(FineSums, ReadBackAndAMalformedHeadIsRefused) {
    const std::string file = noise(2 * kB + 77, 7);
    BlockIndexBuilder b(kB, kFineBlockSize);
    b.feed(bytes(file), file.size());
    const BlockIndex index = b.finish("00ff" + std::string(60, '7'));
    const std::string good = encodeFineSums(index);
    // The offset just past the last sum equals the whole size, so nothing follows the sums.
    ASSERT_EQ(good.size(), fineSumOffset(index.fine.size()));
    // Only the header bytes are passed: the head must be readable before any sum is there. The
    // second argument is the block size of the index the sums belong to, which bounds theirs.
    auto head = parseFineSumsHead(good.substr(0, kFineHeaderBytes), kB);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->blockSize, kFineBlockSize);
    EXPECT_EQ(head->fileSize, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(head->sha256, index.sha256);
    EXPECT_EQ(head->count, index.fine.size());
    // Each sum is found by its offset and read alone, without going through those before it.
    for (std::size_t k = 0; k < index.fine.size(); ++k)
        EXPECT_EQ(parseFineSum(bytes(good) + fineSumOffset(k)), index.fine[k]) << k;
    // Offsets as in the index: 8 block size, 12 flags, 16 file size, 56 count.
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        std::uint32_t indexBlockSize = kB;
    };
    // The case that spoils nothing passes a smaller index block size instead: the head is well
    // formed, but its slices would be larger than the blocks they divide.
    const Case cases[] = {
        {"cut", [](std::string& s) { s.resize(kFineHeaderBytes - 1); }},
        {"the index's magic", [](std::string& s) { s[4] = 'I'; }},
        {"flags", [](std::string& s) { put32(s, 12, 1); }},
        {"block size not a power of two", [](std::string& s) { put32(s, 8, 3000); }},
        {"block size too small", [](std::string& s) { put32(s, 8, kMinFineBlockSize / 2); }},
        {"block size too large", [](std::string& s) { put32(s, 8, kMaxFineBlockSize * 2); }},
        {"larger than the index's blocks", [](std::string&) {}, kFineBlockSize / 2},
        {"count below the file size", [&](std::string& s) { put64(s, 56, index.fine.size() - 1); }},
        {"huge count", [](std::string& s) { put64(s, 56, ~0ULL); }},
        {"huge file size", [](std::string& s) { put64(s, 16, ~0ULL); }},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh copy of the header alone, so no fault carries over into the next
        // one.
        std::string s = good.substr(0, kFineHeaderBytes);
        c.spoil(s);
        EXPECT_FALSE(parseFineSumsHead(s, c.indexBlockSize)) << c.what;
    }
}
