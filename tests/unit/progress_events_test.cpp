#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/progress_events.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_page.hpp"

namespace velkar {
namespace {

using Page = test::RecordingPage;

// Files in flight reach the pages as one message for the batch, at most
// every half second however many transfers report, each with what was
// here before it began (a resumed beginning, blocks of local copies), and a
// finished file leaves it.
TEST(TransfersToHub, OneMessageForTheBatchAtMostEveryHalfSecond) {
    api::EventHub hub;
    auto page = std::make_shared<Page>();
    hub.add(page);
    test::ManualClock clock;
    api::TransfersToHub feed(hub, clock);
    protocol::FileInfo a, b;
    a.RelativePath = "content/tracks/big/a.kn5";
    a.Size = 440401920;
    b.RelativePath = "content/cars/x/b.acd";
    b.Size = 1000;

    feed.transfer({a, 1048576, 1000, 0});
    // Eight transfers each reporting four times a second for 10 s.
    for (int i = 1; i <= 40; ++i) {
        clock.advance(std::chrono::milliseconds(250));
        for (int k = 0; k < 8; ++k)
            feed.transfer(k % 2 ? sync::TransferReport{b, 1048576 * i, 0, 700} : sync::TransferReport{a, 1048576 * i, 1000, 0});
    }
    ASSERT_EQ(page->got.size(), 21u);  // the first, then one per 500 ms
    EXPECT_EQ(page->got.front(),
              R"({"Transfers":[{"Bytes":1048576,"File":"content/tracks/big/a.kn5","Size":440401920,"blocks":0,"resumed":1000}],)"
              R"("phase":"transfer"})");
    EXPECT_EQ(page->got.back(),
              R"({"Transfers":[{"Bytes":41943040,"File":"content/tracks/big/a.kn5","Size":440401920,"blocks":0,)"
              R"("resumed":1000},{"Bytes":40894464,"File":"content/cars/x/b.acd","Size":1000,"blocks":700,)"
              R"("resumed":0}],"phase":"transfer"})");

    sync::FileReport done{b, sync::FileOutcome::Installed, nullptr, false, 1000, 1, 2, 1.0, std::chrono::seconds(0)};
    feed.finished(done);
    clock.advance(std::chrono::seconds(1));
    feed.transfer({a, 5});
    EXPECT_EQ(page->got.back(),
              R"({"Transfers":[{"Bytes":5,"File":"content/tracks/big/a.kn5","Size":440401920,"blocks":0,"resumed":0}],)"
              R"("phase":"transfer"})");
}

}  // namespace
}  // namespace velkar
