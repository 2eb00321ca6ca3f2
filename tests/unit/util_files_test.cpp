/*
 * Checks that platform::readWholeFile returns a file whole or fails, never a shortened text. The
 * limit is inclusive: 10 bytes pass a limit of 10, 11 bytes fail. Error texts name the path, so
 * each case compares against the path it has just written.
 */
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "util/path.hpp"
#include "support/sandbox.hpp"

namespace velkar {
namespace {

TEST(ReadWholeFile, SizesLimitsAndErrors) {
    test::TempDir dir;
    const std::string big(100000, 'b');
    struct Case {
        const char* name;
        std::string content;
        std::size_t limit;
        bool ok;
    } cases[] = {
        {"empty", "", 10, true},
        {"exactly the limit", "0123456789", 10, true},
        {"one byte over", "0123456789a", 10, false},
        {"large, no limit", big, std::numeric_limits<std::size_t>::max(), true},
        {"large, over the limit", big, 40000, false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.name, c.content).string();
        auto r = platform::readWholeFile(path, c.limit);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(*r, c.content) << c.name;
        else
            EXPECT_EQ(r.error().text(), "read " + path + ": file too large") << c.name;
    }

    // A file whose size the file system does not know beforehand.
    auto proc = platform::readWholeFile("/proc/self/status");
    // Files under /proc report a size of 0, so the text is complete only if reading goes on to the
    // end of the file.
    ASSERT_TRUE(proc.has_value());
    EXPECT_TRUE(proc->starts_with("Name:")) << *proc;
    EXPECT_TRUE(proc->ends_with("\n"));

    auto missing = platform::readWholeFile(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    // Named in the system's own separator.
    const std::string shown = util::utf8Of(util::pathFromUtf8(dir / "missing").make_preferred());
    // Only the start is compared, because the reason after the colon is left open here.
    EXPECT_TRUE(missing.error().text().starts_with("open " + shown + ": ")) << missing.error().text();
}

}  // namespace
}  // namespace velkar
