// Velkar's own updates below the process: a feed made at test time with a
// key made at test time (velkar-publish's release code), served on loopback,
// and the update task driven by a hand-moved clock. A release is installed
// only when the release key signed it for this platform and a newer
// version, and its file has the signed size and digest; the task never
// delays its owner, never asks while a sync runs, and never installs while
// the game runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "protocol/release_feed.hpp"
#include "release.hpp"
#include "signing.hpp"
#include "support/file_server.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "support/sync_fixture.hpp"
#include "update/updater.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

// The feed names a statement after its channel and platform, so this text also decides the path
// stable/windows-x64.release used below.
constexpr std::string_view kPlatform = "windows-x64";
// 204800 equal bytes: long enough that changing byte 1000 damages the content and leaves the size
// as signed.
const std::string kInstaller(200 * 1024, 'v');

// Waits (in real time) for what a test asserts; false after the limit.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Real time, not the ManualClock: the task works on its own thread, and the hand-moved clock
    // says nothing about how far that thread has come.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Keys, source files and the feed lie in three separate folders, and serve() walks only the
// feed's, so a server never hands out a signing key. Two key pairs are made: "release", whose
// public half is kept in key for the task to check against, and "other", for statements that are
// well signed by the wrong key.
class Feed {
public:
    Feed() {
        auto k = publish::generateKey(keys_ / "release");
        auto other = publish::generateKey(keys_ / "other");
        EXPECT_TRUE(k && other);
        key = *k;
    }
    // Signs a release of the file with this content into the feed folder.
    protocol::ReleaseStatement release(const std::string& version, std::string bytes = kInstaller,
                                       std::string_view platform = kPlatform, const std::string& keyName = "release",
                                       const std::string& channel = "stable") {
        const std::string file = files_ / ("velkar-setup-" + version + ".exe");
        writeFile(file, bytes);
        auto r = publish::publishRelease({.keyFile = keys_ / keyName,
                                          .file = file,
                                          .feed = dir.path(),
                                          .version = version,
                                          .platform = std::string(platform),
                                          .channel = channel,
                                          .notes = "",
                                          .published = 1800000000});
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        // A failure is recorded by the EXPECT above and an empty statement returned, because
        // gtest's ASSERT macros can't be used in a function that returns a value.
        return r ? *r : protocol::ReleaseStatement{};
    }
    // Serves everything in the feed folder under prefix.
    void serve(FileServer& server, const std::string& prefix = "") const {
        // Reads every file now, so a test must finish changing the feed folder before it calls
        // this; later changes don't reach the server. generic_string() gives '/' separators, as a
        // URL path needs.
        for (const auto& e : fs::recursive_directory_iterator(dir.root()))
            if (e.is_regular_file())
                server.put(prefix + "/" + fs::relative(e.path(), dir.root()).generic_string(),
                           {.body = readFile(e.path()), .etag = "\"1\"", .lastModified = ""});
    }
    std::string path(const std::string& rel) const { return dir / rel; }

    platform::P256PublicKey key{};
    TempDir dir, keys_, files_;
};

// The update task with a fake installer and hand-moved time.
struct Task {
    // Wires the updater to plain members a test can set and read. The callbacks capture this and
    // run on the updater's thread, hence the mutex around strings and vectors and the atomics for
    // flags and counters.
    Task(std::string feedURL, const platform::P256PublicKey& key, update::UpdateMode mode = update::UpdateMode::Install) {
        update::UpdaterDeps d;
        d.engine = std::make_shared<const sync::Engine>(sync::EngineSettings{"http://127.0.0.1:9", "velkar"});
        d.source = {.currentVersion = "1.0.0", .platform = std::string(kPlatform), .releaseKey = key,
                    .feeds = {std::move(feedURL)}};
        // Asked at call time, so a test may set mirror after building the Task, as long as it does
        // so before start().
        d.mirrorFeed = [this] {
            std::lock_guard lk(mu);
            return mirror;
        };
        d.readSettings = [mode] { return update::UpdateSettings{.mode = mode}; };
        d.syncRunning = [this] {
            ++syncAsked;
            return syncRuns.load();
        };
        d.gameRunning = [this] { return gameRuns.load(); };
        d.downloadFolder = downloads.path();
        // Keeps the file's bytes, not its path, so a test can compare what would have been run
        // even if the file is gone later. The completion callback is never called, so the
        // installer counts as started but not ended.
        d.startInstaller = [this](const std::string& path, std::function<void(const util::Status&)>) {
            std::lock_guard lk(mu);
            installed.push_back(readFile(path));
            return util::Status{};
        };
        d.onAvailable = [this](const update::Release& r) {
            std::lock_guard lk(mu);
            announced.push_back(r.statement.version);
        };
        updater = std::make_unique<update::Updater>(std::move(d), clock);
    }
    // Returns a copy taken under the lock, since the updater's thread may still append.
    std::vector<std::string> installedFiles() {
        std::lock_guard lk(mu);
        return installed;
    }
    // The first check, and what follows it, done.
    void runFirstCheck() {
        // Moving the clock by exactly the first delay makes the check due; its end is then awaited
        // in real time. A failing ASSERT_TRUE leaves only this helper, and the calling test goes
        // on.
        updater->start();
        clock.advance(update::kFirstCheckDelay);
        ASSERT_TRUE(waitFor([&] { return updater->passesDone() == 1; }));
    }
    bool downloadsEmpty() const { return fs::is_empty(downloads.path()); }

    ManualClock clock;
    TempDir downloads;
    std::mutex mu;
    std::string mirror;
    std::vector<std::string> installed, announced;
    std::atomic<bool> syncRuns{false}, gameRuns{false};
    std::atomic<int> syncAsked{0};
    // Declared last so that it is destroyed first, while the clock, the mutex and the vectors its
    // callbacks use still exist.
    std::unique_ptr<update::Updater> updater;
};

TEST(Updater, ANewReleaseIsFetchedVerifiedAndItsInstallerStartedOnce) {
    Feed feed;
    feed.release("1.2.0");
    FileServer server;
    feed.serve(server);
    Task t(server.url(""), feed.key);
    // Planted before the check to show that a new release clears an older installer out of the
    // download folder.
    writeFile(t.downloads / "velkar-setup-1.1.0.exe", "an earlier release");
    t.runFirstCheck();
    const auto st = t.updater->status();
    EXPECT_EQ(st.state, update::UpdateState::Installing) << st.error;
    EXPECT_FALSE(fs::exists(t.downloads / "velkar-setup-1.1.0.exe")) << "an earlier release stays behind";
    EXPECT_EQ(st.available, "1.2.0");
    ASSERT_EQ(t.installedFiles().size(), 1u);
    EXPECT_EQ(t.installedFiles()[0], kInstaller);
    EXPECT_EQ(t.announced, std::vector<std::string>{"1.2.0"});
}

// Each case: what the feed serves, and that nothing was run (and nothing
// kept) for it.
TEST(Updater, WhatTheReleaseKeyDidNotSignForThisPlatformAndANewerVersionIsNeverRun) {
    struct Case {
        const char* name;
        std::function<void(Feed&, FileServer&)> prepare;
        update::UpdateState state;
        const char* error;  // a part of the reason given
    };
    const std::string statement = "stable/windows-x64.release";
    const Case cases[] = {
        {"tampered statement",
         [&](Feed& f, FileServer& s) {
             f.release("1.2.0");
             std::string text = readFile(f.path(statement));
             // Both texts are 13 characters long, so only one digit differs. 1.3.0 is still newer
             // than the running 1.0.0, which leaves the signature as the reason for refusal.
             text.replace(text.find("version 1.2.0"), 13, "version 1.3.0");
             writeFile(f.path(statement), text);
             f.serve(s);
         },
         update::UpdateState::Failed, "not signed with Velkar's release key"},
        {"tampered installer",
         [&](Feed& f, FileServer& s) {
             auto r = f.release("1.2.0");
             std::string bytes = kInstaller;
             // The size stays 204800 and the signed statement is untouched, so only the digest can
             // reveal the change.
             bytes[1000] = 'X';
             writeFile(f.path("files/" + r.file), bytes);
             f.serve(s);
         },
         update::UpdateState::Failed, "Prüfsumme"},
        {"another platform's release",
         [&](Feed& f, FileServer& s) {
             f.release("1.2.0", kInstaller, "linux-x64");
             // The copied statement keeps its valid signature; only the platform named inside it
             // contradicts the path it is served under.
             fs::copy_file(f.path("stable/linux-x64.release"), f.path(statement));
             f.serve(s);
         },
         update::UpdateState::Failed, "is for linux-x64, not for windows-x64"},
        {"an older version",
         [&](Feed& f, FileServer& s) {
             // Rightly signed, but below the 1.0.0 the Task claims to run: nothing to do, not a
             // failure.
             f.release("0.9.0");
             f.serve(s);
         },
         update::UpdateState::UpToDate, ""},
        {"a foreign key",
         [&](Feed& f, FileServer& s) {
             // Version, platform and content are all acceptable here; the signing key alone is
             // wrong.
             f.release("1.2.0", kInstaller, kPlatform, "other");
             f.serve(s);
         },
         update::UpdateState::Failed, "not signed with Velkar's release key"},
        {"a body larger than stated",
         [&](Feed& f, FileServer& s) {
             auto r = f.release("1.2.0");
             // Four bytes beyond the signed 204800. The reason expected is the size, not the
             // digest.
             writeFile(f.path("files/" + r.file), kInstaller + "more");
             f.serve(s);
         },
         update::UpdateState::Failed, "larger"},
    };
    // Each case gets a new feed, server and task, so no key, served file or download carries over
    // from the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        FileServer server;
        c.prepare(feed, server);
        Task t(server.url(""), feed.key);
        t.runFirstCheck();
        const auto st = t.updater->status();
        EXPECT_EQ(st.state, c.state) << st.error;
        EXPECT_NE(st.error.find(c.error), std::string::npos) << st.error;
        EXPECT_TRUE(t.installedFiles().empty());
        EXPECT_TRUE(t.downloadsEmpty()) << "a refused file stays behind";
    }
}

TEST(Updater, AnOlderVersionIsTakenOnlyWhenAskedForByName) {
    Feed feed;
    feed.release("0.9.0");
    FileServer server;
    feed.serve(server);
    sync::Engine engine(sync::EngineSettings{"http://127.0.0.1:9", "velkar"});
    // findRelease is called directly here, without an Updater, so no thread, clock or installer
    // takes part.
    const update::UpdateSource src{.currentVersion = "1.0.0", .platform = std::string(kPlatform),
                                   .releaseKey = feed.key, .feeds = {server.url("")}};
    std::string note;
    auto newest = update::findRelease(util::Context::background(), engine, src, {}, &note);
    ASSERT_TRUE(newest) << newest.error().text();
    // An older release is no error: the call succeeds with an empty result, and the note tells
    // why.
    EXPECT_FALSE(*newest);
    EXPECT_NE(note.find("older than the running 1.0.0"), std::string::npos) << note;
    // The same feed and the same running version as before; naming 0.9.0 is the only difference,
    // and it lifts the rule against older releases.
    auto named = update::findRelease(util::Context::background(), engine, src, {.version = "0.9.0"});
    ASSERT_TRUE(named && *named) << (named ? "none" : named.error().text());
    EXPECT_EQ((*named)->statement.version, "0.9.0");
}

TEST(Updater, TheCommunitysMirrorIsAskedFirstAndTheSignatureNotTheHostDecides) {
    Feed good, foreign;
    good.release("1.2.0");
    foreign.release("1.3.0", kInstaller, kPlatform, "other");
    FileServer server;
    // One server holds both feeds under different prefixes. The mirror offers the higher version,
    // 1.3.0, so ending at 1.2.0 shows that a refused signature outweighs a newer number.
    foreign.serve(server, "/mirror");
    good.serve(server, "/feed");
    {
        // A mirror that serves what the release key did not sign: the build's feed answers.
        Task t(server.url("/feed"), good.key);
        t.mirror = server.url("/mirror");
        t.runFirstCheck();
        EXPECT_EQ(t.updater->status().available, "1.2.0");
        ASSERT_EQ(t.installedFiles().size(), 1u);
    }
    {
        // The build's feed unreachable: a good mirror serves the release and its file.
        FileServer mirror;
        good.serve(mirror, "/m");
        Task t("http://127.0.0.1:9", good.key);
        t.mirror = mirror.url("/m");
        t.runFirstCheck();
        EXPECT_EQ(t.updater->status().available, "1.2.0") << t.updater->status().error;
        EXPECT_EQ(t.installedFiles().size(), 1u);
        // Checks each request's path, so the installer too must have come from below the mirror's
        // prefix, not just the statement.
        for (const auto& s : mirror.served()) EXPECT_TRUE(s.target.starts_with("/m/")) << s.target;
    }
}

TEST(Updater, StartNeverWaitsForTheFeedAndStopEndsAHangingCheck) {
    // Declared before the server, whose handler captures it by reference, so that it outlives the
    // server.
    std::atomic<int> asked{0};
    FaultServer hanging([&](const std::string&, const std::string&, const FaultServer::Conn& c) {
        ++asked;
        c.hang();
    });
    Feed feed;
    Task t(hanging.baseURL(), feed.key);
    t.updater->start();  // returns at once: the check comes a minute later, on the task
    // No race: the check can't become due until the clock is moved by hand on the next line.
    EXPECT_EQ(asked.load(), 0);
    t.clock.advance(update::kFirstCheckDelay);
    // Waits until the request has arrived, so that stop() meets a check in flight and not one yet
    // to begin.
    ASSERT_TRUE(waitFor([&] { return asked.load() > 0; }));
    EXPECT_EQ(t.updater->status().state, update::UpdateState::Checking);
    t.updater->stop();  // cancels the hanging request and joins
    // Needs no waiting, since stop() has joined the task. A cancelled check counts as done.
    EXPECT_EQ(t.updater->checksDone(), 1);
}

TEST(Updater, NoCheckWhileASyncRunsAndNoInstallWhileTheGameRuns) {
    Feed feed;
    feed.release("1.2.0");
    FileServer server;
    feed.serve(server);
    Task t(server.url(""), feed.key);
    // Set before start(), so the first pass already finds a sync running.
    t.syncRuns = true;
    t.updater->start();
    t.clock.advance(update::kFirstCheckDelay);
    // The task looked, saw the sync and went back to waiting: nothing asked.
    ASSERT_TRUE(waitFor([&] { return t.updater->passesDone() == 1; }));
    // Together these show why nothing was fetched: the task did ask about the sync, and no request
    // reached the server.
    EXPECT_GT(t.syncAsked.load(), 0);
    EXPECT_TRUE(server.served().empty());

    t.syncRuns = false;
    t.gameRuns = true;
    // A check put off by a sync is tried again after the recheck interval; this one gets as far as
    // the game and waits there.
    t.clock.advance(update::kUpdateRecheck);
    ASSERT_TRUE(waitFor([&] { return t.updater->status().state == update::UpdateState::WaitingForGame; }));
    EXPECT_TRUE(t.installedFiles().empty());
    EXPECT_FALSE(t.downloadsEmpty()) << "fetched and verified while waiting";

    t.gameRuns = false;
    // The next recheck finds the game ended and starts the installer.
    t.clock.advance(update::kUpdateRecheck);
    ASSERT_TRUE(waitFor([&] { return t.installedFiles().size() == 1; }));
    EXPECT_EQ(t.updater->status().state, update::UpdateState::Installing);
}

TEST(Updater, NotifyTellsOnceAndInstallsOnlyWhenAsked) {
    Feed feed;
    feed.release("1.2.0");
    FileServer server;
    feed.serve(server);
    Task t(server.url(""), feed.key, update::UpdateMode::Notify);
    t.runFirstCheck();
    EXPECT_EQ(t.updater->status().state, update::UpdateState::Available);
    EXPECT_TRUE(t.installedFiles().empty());
    // Starts a second pass without moving the clock; it finds the same 1.2.0 and must not announce
    // it again.
    t.updater->checkNow();
    ASSERT_TRUE(waitFor([&] { return t.updater->passesDone() == 2; }));
    EXPECT_EQ(t.updater->status().state, update::UpdateState::Available);
    EXPECT_EQ(t.announced.size(), 1u) << "the same release is told once";
    ASSERT_TRUE(t.updater->installNow());
    // Polled for, so the test doesn't depend on the installer having been started when
    // installNow() returns.
    ASSERT_TRUE(waitFor([&] { return t.installedFiles().size() == 1; }));
}

}  // namespace
