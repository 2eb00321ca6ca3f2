#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "api/run_board.hpp"
#include "support/recording_page.hpp"
#include "support/sandbox.hpp"
#include "util/json.hpp"

namespace velkar {
namespace {

using Page = test::RecordingPage;

const util::json::object& seriesEntry(const util::json::object& board, std::string_view name) {
    for (const auto& e : board.at("series").as_array())
        if (e.at("series").as_string() == name && e.at("server").as_string().empty()) return e.as_object();
    throw std::runtime_error("no entry for " + std::string(name));
}

// A series' last run and its last change outlive the process; a later check
// that finds nothing to do replaces the first, never the second.
TEST(RunBoard, KeepsEachSeriesLastRunAndLastChangeAcrossARestart) {
    test::TempDir dir;
    const std::string file = dir / "runs.json";
    api::EventHub hub;
    auto page = std::make_shared<Page>();
    hub.add(page);
    {
        api::RunBoard board(file, hub);
        board.record({.series = "GT 3", .mode = "page", .result = "updated", .filesUpdated = 52, .bytesFetched = 5 << 20,
                      .bytesTotal = 143 << 20, .removed = 2});
        board.record({.series = "GT 3", .mode = "auto", .result = "up_to_date"});
        board.record({.series = "Drift", .mode = "auto", .result = "failed", .errorKind = "unreachable"});
        // Another community's series of the same name is a series of its own.
        board.record({.series = "GT 3", .mode = "auto", .result = "failed", .server = "https://other.example"});
    }
    ASSERT_EQ(page->got.size(), 4u);
    EXPECT_NE(page->got[0].find(R"("State":"ended")"), std::string::npos) << page->got[0];
    EXPECT_NE(page->got[0].find(R"("files_updated":52)"), std::string::npos) << page->got[0];

    api::RunBoard again(file, hub);
    const auto o = again.toJson();
    ASSERT_EQ(o.at("series").as_array().size(), 3u);
    EXPECT_EQ(o.at("series").as_array().back().at("server"), "https://other.example");
    EXPECT_EQ(o.at("series").as_array().back().at("last").at("result"), "failed");
    const auto& gt3 = seriesEntry(o, "GT 3");
    EXPECT_EQ(gt3.at("last").at("result"), "up_to_date");
    EXPECT_EQ(gt3.at("last").at("mode"), "auto");
    EXPECT_GT(gt3.at("last").at("at").as_int64(), 0);
    EXPECT_EQ(gt3.at("last_change").at("files_updated").as_int64(), 52);
    EXPECT_EQ(gt3.at("last_change").at("bytes_fetched").as_int64(), 5 << 20);
    EXPECT_EQ(gt3.at("last_change").at("bytes_total").as_int64(), 143 << 20);
    EXPECT_EQ(gt3.at("last_change").at("removed").as_int64(), 2);
    EXPECT_EQ(seriesEntry(o, "Drift").at("last").at("error_kind"), "unreachable");
    EXPECT_TRUE(seriesEntry(o, "Drift").at("last_change").is_null());

    // A damaged file is a board with nothing on it, not a failed start.
    for (std::string_view bad : {"{", "[1,2]", R"({"series":[{"last":{"series":7}}]})"}) {
        std::ofstream(file, std::ios::trunc) << bad;
        api::RunBoard damaged(file, hub);
        EXPECT_TRUE(damaged.toJson().at("series").as_array().empty()) << bad;
    }
}

// One synchronisation at a time, whoever starts it: a second is refused with
// the first's series, cancel ends the running one's context, and its end
// frees the slot.
TEST(RunBoard, OneRunAtATimeAndCancelEndsIt) {
    api::EventHub hub;
    auto page = std::make_shared<Page>();
    hub.add(page);
    api::RunBoard board("", hub);
    EXPECT_FALSE(board.cancel());
    auto parent = util::Context::background().withCancel();
    auto first = board.begin("GT 3", "", 9, 66996, parent);
    ASSERT_TRUE(first);
    ASSERT_EQ(page->got.size(), 1u);
    EXPECT_EQ(page->got[0],
              R"({"Bytes":66996,"Files":9,"Series":"GT 3","Server":"","State":"started","phase":"run","started_by":"page"})");
    EXPECT_EQ(board.toJson().at("running").at("series"), "GT 3");
    EXPECT_EQ(board.toJson().at("running").at("started_by"), "page");

    std::string busy;
    EXPECT_FALSE(board.begin("Drift", "", 1, 1, parent, &busy, "auto"));
    EXPECT_EQ(busy, "GT 3");
    EXPECT_FALSE(first->ctx().done());
    EXPECT_TRUE(board.cancel());
    EXPECT_TRUE(first->ctx().done());
    EXPECT_FALSE(parent.done());  // the request's own context is not the page's to end

    first.reset();
    EXPECT_TRUE(board.toJson().at("running").is_null());
    auto second = board.begin("Drift", "", 1, 1, parent, nullptr, "auto");
    ASSERT_TRUE(second);
    EXPECT_EQ(board.toJson().at("running").at("started_by"), "auto");
    EXPECT_FALSE(board.begin("Drift", "", 1, 1, parent, &busy));  // a page meets auto-sync's run
}

}  // namespace
}  // namespace velkar
