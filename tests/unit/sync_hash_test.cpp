#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"
#include "sync/detail/digest.hpp"
#include "sync/detail/digest_beside.hpp"

using namespace velkar;

TEST(Sha256File, DigestsAndErrors) {
    test::TempDir tmp;
    const std::string dir = tmp.path();
    std::string small = dir + "/abc", big = dir + "/big";
    // The temporary stream closes at the semicolon, so the bytes are written out before hashing.
    std::ofstream(small, std::ios::binary) << "abc";
    {
        // Larger than one read, not a multiple of it.
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) out << block;
        // Total length: 3 * 1048576 + 4 = 3145732 bytes.
        out << "tail";
    }
    EXPECT_EQ(*sync::sha256File(small), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto d = sync::sha256File(big);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->size(), 64u);

    auto missing = sync::sha256File(dir + "/nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("no such file"), std::string::npos) << missing.error().text();
    EXPECT_FALSE(sync::sha256File(dir).has_value());  // a directory can't be read
}

// Hashed on a thread of its own, in pieces of any size (across its buffers'
// edges, empty ones too): the digest of the bytes in order.
TEST(DigestBeside, GivesTheDigestOfTheBytesInOrder) {
    const std::string data = test::noise(3 * 512 * 1024 + 333, 7);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{512} * 1024, std::size_t{100000}, std::size_t{4096},
                              std::size_t{0}}) {
        sync::DigestBeside d;
        if (piece == 0) {
            d.feed(data.data(), 0);
            d.feed(data.data(), data.size());
        } else {
            for (std::size_t at = 0; at < data.size(); at += piece)
                d.feed(data.data() + at, std::min(piece, data.size() - at));
        }
        EXPECT_EQ(d.finish(), platform::Sha256::of(data.data(), data.size())) << piece;
    }
    sync::DigestBeside none;
    EXPECT_EQ(none.finish(), platform::Sha256::of("", 0));
    sync::DigestBeside dropped;  // ended without finish: joins, nothing else
    dropped.feed(data.data(), data.size());
}
