// Parts kept for resuming are bounded: once a series no longer lists a
// file, the next analysis of that series removes what was kept for it, and
// nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.hpp"
#include "support/special_entries.hpp"
#include "sync/detail/partial_downloads.hpp"
#include "sync/detail/part_lock.hpp"

using namespace velkar;
namespace fs = std::filesystem;
using velkar::test::TempDir;

namespace {

class PartialDownloads : public ::testing::Test {
protected:
    // A part with its record, as an interrupted download keeps it.
    void keep(const std::string& rel) {
        box_.write("root/" + rel + ".part", "first half");
        box_.write("root/" + rel + ".part.meta", "velkar-part 1\n10\n1\nab\n\"e\"\n\n");
    }
    bool kept(const std::string& rel) const { return fs::exists(root_ + "/" + rel + ".part"); }
    bool recordKept(const std::string& rel) const { return fs::exists(root_ + "/" + rel + ".part.meta"); }
    int analyse(std::string_view series, std::vector<std::string> targets) {
        return sync::dropPartialDownloadsOfLeftEntries(notes_, root_, series, std::move(targets));
    }

    TempDir box_;
    std::string root_ = box_ / "root";
    std::string notes_ = box_ / "config/series";
};

TEST_F(PartialDownloads, PartsOfFilesTheSeriesDroppedGoAtItsNextAnalysis) {
    const std::vector<std::string> all = {"cars/a/a.kn5", "cars/b/b.kn5", "cars/c/c.kn5", "tracks/t/t.kn5",
                                          "linked/x.kn5"};
    for (const auto& rel : all) keep(rel);
    // An attempt that ended while reading a part set aside leaves only that.
    box_.write("root/cars/d/d.kn5.part.old", "set aside");
    box_.mkdir("elsewhere");
    box_.write("elsewhere/y.kn5.part", "not the installation's");
    // Another series keeps a part in the same folders.
    keep("cars/a/other.kn5");

    // The first analysis only takes note.
    auto withD = all;
    withD.push_back("cars/d/d.kn5");
    EXPECT_EQ(analyse("S", withD), 0);
    analyse("T", {"cars/a/other.kn5"});
    for (const auto& rel : all) EXPECT_TRUE(kept(rel)) << rel;

    // The folder turns into a link out of the installation (where no link
    // can be made, the folder is just gone); a download holds c.
    fs::remove_all(root_ + "/linked");
    test::makeSymlink(box_ / "elsewhere", root_ + "/linked");
    box_.write("elsewhere/x.kn5.part", "not the installation's");
    auto held = sync::openLockedPart(util::Context::background(), root_ + "/cars/c/c.kn5.part", nullptr, true);
    ASSERT_TRUE(held.has_value());

    // S now lists only a; b, c, d, t and x have left it.
    EXPECT_EQ(analyse("S", {"cars/a/a.kn5"}), 3);
    EXPECT_FALSE(fs::exists(root_ + "/cars/d/d.kn5.part.old"));
    struct Case {
        const char* rel;
        bool stays;
    } cases[] = {
        {"cars/a/a.kn5", true},      // still listed
        {"cars/b/b.kn5", false},     // dropped
        {"tracks/t/t.kn5", false},   // dropped, with its whole folder
        {"cars/c/c.kn5", true},      // held by a download
        {"cars/a/other.kn5", true},  // another series' part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kept(c.rel), c.stays) << c.rel;
        EXPECT_EQ(recordKept(c.rel), c.stays) << c.rel;
    }
    EXPECT_TRUE(fs::exists(box_ / "elsewhere/x.kn5.part"));
    EXPECT_TRUE(fs::exists(box_ / "elsewhere/y.kn5.part"));

    // Once the download let go, the next analysis removes the held part too.
    held->close();
    EXPECT_EQ(analyse("S", {"cars/a/a.kn5"}), 1);
    EXPECT_FALSE(kept("cars/c/c.kn5"));
    EXPECT_TRUE(kept("cars/a/a.kn5"));
}

// The note belongs to one root and one series: a root given for a single
// request, or a series' namesake in another installation, removes nothing
// here.
TEST_F(PartialDownloads, AnotherRootOrSeriesHasANoteOfItsOwn) {
    keep("cars/a/a.kn5");
    analyse("S", {"cars/a/a.kn5"});
    EXPECT_EQ(sync::dropPartialDownloadsOfLeftEntries(notes_, box_ / "other", "S", {}), 0);
    EXPECT_EQ(analyse("S2", {}), 0);
    EXPECT_TRUE(kept("cars/a/a.kn5"));
    // Without a notes folder nothing is noted or removed.
    EXPECT_EQ(sync::dropPartialDownloadsOfLeftEntries("", root_, "S", {}), 0);
    EXPECT_TRUE(kept("cars/a/a.kn5"));
    EXPECT_EQ(analyse("S", {}), 1);
}

// Two series synchronised into one installation may list the same file: the
// part stays while either still lists it, whichever analysis comes first.
TEST_F(PartialDownloads, AFileAnotherSeriesStillListsKeepsItsPart) {
    keep("cars/shared/shared.kn5");
    analyse("S", {"cars/shared/shared.kn5"});
    analyse("T", {"cars/shared/shared.kn5", "cars/t/t.kn5"});
    // T in another installation does not count here.
    EXPECT_EQ(sync::dropPartialDownloadsOfLeftEntries(notes_, box_ / "other", "U", {"cars/shared/shared.kn5"}), 0);

    EXPECT_EQ(analyse("S", {}), 0);
    EXPECT_TRUE(kept("cars/shared/shared.kn5"));
    EXPECT_EQ(analyse("T", {"cars/t/t.kn5"}), 1);
    EXPECT_FALSE(kept("cars/shared/shared.kn5"));
    EXPECT_FALSE(recordKept("cars/shared/shared.kn5"));
}

}  // namespace
