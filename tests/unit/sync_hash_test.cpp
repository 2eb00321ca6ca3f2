#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/sandbox.hpp"
#include "sync/detail/digest.hpp"

using namespace velkar;

TEST(Sha256File, DigestsAndErrors) {
    test::TempDir tmp;
    const std::string dir = tmp.path();
    std::string small = dir + "/abc", big = dir + "/big";
    std::ofstream(small, std::ios::binary) << "abc";
    {
        // Larger than one read, not a multiple of it.
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) out << block;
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
