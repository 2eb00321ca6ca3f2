// The file fetch's stages one at a time, against the in-process file
// server: what each leaves for the next, and that verify and install are
// apart (a verified file can wait for its install, or never get it).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"
#include "sync/detail/file_fetch.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"

using namespace velkar;
using velkar::test::noise;
using velkar::test::sha256Hex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 200 * 1024;

class FileFetchStages : public ::testing::Test {
protected:
    FileFetchStages() : body_(noise(kSize, 7)), entry_{"cars/a.bin", kSize, 1700000000, sha256Hex(body_)} {
        server_.put("/a.bin", {body_, "\"v1\"", ""});
        options_.url = server_.url("/a.bin");
    }
    sync::EngineSettings settings() {
        sync::EngineSettings s;
        s.baseURL = server_.url("");
        s.programName = "velkar";
        return s;
    }
    fs::path target() const { return box_.root() / "cars" / "a.bin"; }
    fs::path part() const { return box_.root() / "cars" / "a.bin.part"; }

    test::TempDir box_;
    test::FileServer server_;
    sync::Engine engine_{settings()};
    std::string body_;
    protocol::FileInfo entry_;
    sync::FetchOptions options_;
};

TEST_F(FileFetchStages, TakeLocksRefusesWhatItMustNotTouch) {
    const auto ctx = util::Context::background();
    {
        const protocol::FileInfo outside{"../outside.bin", 1, 0, ""};
        sync::FileFetch f(engine_, outside, (box_.root() / "inner").string(), options_);
        EXPECT_FALSE(f.takeLocks(ctx).has_value());
        EXPECT_FALSE(fs::exists(box_.root() / "inner"));
    }
    {
        const protocol::FileInfo noDigest{"cars/a.bin", kSize, 0, ""};
        sync::FetchOptions signedOptions = options_;
        signedOptions.signedSeries = true;
        sync::FileFetch f(engine_, noDigest, box_.path(), signedOptions);
        EXPECT_FALSE(f.takeLocks(ctx).has_value());
        EXPECT_FALSE(fs::exists(box_.root() / "cars"));
    }
    // A second fetch of the same target waits for the first one's locks
    // until its context ends.
    sync::FileFetch first(engine_, entry_, box_.path(), options_);
    ASSERT_TRUE(first.takeLocks(ctx).has_value());
    EXPECT_TRUE(fs::exists(part()));
    sync::FileFetch second(engine_, entry_, box_.path(), options_);
    auto st = second.takeLocks(ctx.withTimeout(std::chrono::milliseconds(50)));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
    EXPECT_TRUE(server_.served().empty());
}

// Look again finds a target written meanwhile and asks nothing of the server.
TEST_F(FileFetchStages, LookAgainFindsTheFileInstalled) {
    test::writeFile(target(), body_);
    sync::FileFetch f(engine_, entry_, box_.path(), options_);
    ASSERT_TRUE(f.takeLocks(util::Context::background()).has_value());
    EXPECT_TRUE(f.lookAgain());
    EXPECT_TRUE(f.stats().alreadyInstalled);
    EXPECT_TRUE(server_.served().empty());
}

// A cut transfer leaves a partial download that the next fetch resumes
// from; verify checks the whole file; nothing changes on the target until
// install, and a fetch that never installs leaves the old target alone.
TEST_F(FileFetchStages, ResumeVerifyAndADeferredInstall) {
    test::writeFile(target(), "old");
    server_.cutNextBodyAfter(1000);
    ASSERT_FALSE(sync::fetchFile(util::Context::background(), engine_, entry_, box_.path(), options_).has_value());
    ASSERT_EQ(fs::file_size(part()), 1000u);

    const auto ctx = util::Context::background();
    {
        sync::FileFetch f(engine_, entry_, box_.path(), options_);
        ASSERT_TRUE(f.takeLocks(ctx).has_value());
        ASSERT_FALSE(f.lookAgain());
        ASSERT_TRUE(f.resumeOrKeepAsDeltaSource(ctx).has_value());
        EXPECT_EQ(f.resumeOffset(), 1000);
        ASSERT_EQ(f.byBlocks(ctx).value_or(true), false);  // no index named: never by blocks
        ASSERT_TRUE(f.whole(ctx).has_value());
        EXPECT_TRUE(f.stats().resumed);
        EXPECT_EQ(f.stats().fetched, static_cast<std::int64_t>(kSize) - 1000);
        ASSERT_TRUE(f.verify().has_value());
        EXPECT_FALSE(f.stats().digestDiffers);
        EXPECT_EQ(test::readFile(target()), "old");
        EXPECT_EQ(test::readFile(part()), body_);
    }
    // Verified but never installed: gone, and the old target stays.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(test::readFile(target()), "old");

    sync::FileFetch f(engine_, entry_, box_.path(), options_);
    ASSERT_TRUE(f.takeLocks(ctx).has_value());
    ASSERT_TRUE(f.resumeOrKeepAsDeltaSource(ctx).has_value());
    EXPECT_EQ(f.resumeOffset(), 0);
    ASSERT_TRUE(f.whole(ctx).has_value());
    ASSERT_TRUE(f.verify().has_value());
    ASSERT_TRUE(f.install().has_value());
    EXPECT_EQ(test::readFile(target()), body_);
    EXPECT_FALSE(fs::exists(part()));
}

// In a signed series verify refuses content with another digest; the part
// goes with the fetch and the old target stays.
TEST_F(FileFetchStages, VerifyRefusesOtherContentInASignedSeries) {
    test::writeFile(target(), "old");
    server_.put("/a.bin", {noise(kSize, 8), "\"v2\"", ""});
    options_.signedSeries = true;
    const auto ctx = util::Context::background();
    {
        sync::FileFetch f(engine_, entry_, box_.path(), options_);
        ASSERT_TRUE(f.takeLocks(ctx).has_value());
        ASSERT_TRUE(f.resumeOrKeepAsDeltaSource(ctx).has_value());
        ASSERT_TRUE(f.whole(ctx).has_value());
        auto st = f.verify();
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().text().find("nicht installiert"), std::string::npos) << st.error().text();
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(test::readFile(target()), "old");
}

}  // namespace
