// The installation Velkar keeps: what a series dropped goes (or is kept
// aside, or gives its original back) only when the ledger says Velkar put it
// there and nothing is in doubt; two series with one path don't flip it; a
// series switches whole, also across a kill in the middle of its switch; and
// a batch that can't fit is refused before any byte is fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/files.hpp"
#include "support/file_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"
#include "sync/analyse.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "sync/installation.hpp"
#include "sync/ledger.hpp"
#include "util/json.hpp"

using namespace velkar;
using velkar::test::sha256Hex;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // '/'-path → content

// Builds the listing a series serves, with size and hash taken from the content itself, so it
// matches the bytes unless a test replaces a body afterwards. The mtime is the same for every
// file: going from "v1" to "v2" leaves size 2 and mtime alone and changes only the hash.
std::string typedManifest(const Files& files) {
    util::json::array a;
    for (const auto& [rel, content] : files) {
        util::json::object o;
        o["relative_path"] = rel;
        o["size"] = static_cast<std::int64_t>(content.size());
        o["mtime"] = 1700000000;
        o["hash"] = sha256Hex(content);
        a.push_back(std::move(o));
    }
    return util::toJson(a);
}

// One game folder, one file server and one engine per test. A test publishes a series, runs
// analyse and download through sync(), then looks at the disk with local() and at the server's
// request log with downloadsOf().
class Installation : public ::testing::Test {
protected:
    // The game's executable has to be there for removals to go ahead; NothingIsRemovedOnDoubt
    // deletes it to show that they then don't.
    Installation() {
        box_.write("game/AssettoCorsa.exe", "the game");
    }

    // Tests also call this to set up further engines. Those share installationsFolder, and so the
    // ledgers, with engine_ unless they change it. The freeSpace callback captures this, so such
    // an engine must not outlive the fixture.
    sync::EngineSettings settings() {
        sync::EngineSettings s;
        s.baseURL = server_.url("");
        s.programName = "velkar.exe";
        s.installationsFolder = box_ / "data/installations";
        // A negative free_ stands for "free space not known" and gives nullopt; a test that sets
        // 500 makes the engine see 500 bytes free.
        s.freeSpace = [this](const std::string&) { return free_.load() < 0 ? std::nullopt : std::optional(free_.load()); };
        return s;
    }

    // Publishing again replaces the listing and the bodies it names, but doesn't withdraw the body
    // of a file that was dropped. A dropped file is therefore gone from the listing only.
    void publish(const std::string& series, const Files& files) {
        server_.put("/file_list/" + series + ".json", {typedManifest(files), "", ""});
        for (const auto& [rel, content] : files) server_.put("/download_file/" + series + "/" + rel, {content, "", ""});
    }

    util::Result<sync::SyncAnalysisResult> analyse(const std::string& series) {
        return sync::analyse(util::Context::background(), engine_, root_, series);
    }

    // Analysis and download, applying the planned removals when asked.
    util::Result<sync::SwitchReport> sync(const std::string& series, bool remove = true, bool allowMany = false) {
        auto a = analyse(series);
        if (!a) return std::unexpected(a.error());
        sync::DownloadOptions c;
        // Removals are passed on only if the analysis holds none of them back, or if the reason is
        // "many" and the test confirms it with allowMany. With any other reason the download runs
        // without removals.
        if (remove && (a->RemovalsHeld.empty() || (allowMany && a->RemovalsHeld == "many"))) c.removals = a->Removals;
        sync::SwitchReport report;
        // The report is filled by the callback while download runs, so it stays empty if no switch
        // is reported.
        c.onSwitch = [&](const sync::SwitchReport& r) { report = r; };
        auto st = sync::download(util::Context::background(), engine_, root_, series, a->FilesToUpdate, 4, c);
        if (!st) return std::unexpected(st.error());
        return report;
    }

    // A missing file gives nullopt and an empty one gives "", so a test can tell removed from
    // emptied.
    std::optional<std::string> local(const std::string& rel) const {
        if (!test::exists(root_ + "/" + rel)) return std::nullopt;
        return test::readFile(root_ + "/" + rel);
    }

    // Counts the requests whose target is exactly this one. Tests compare the count before and
    // after, or with 0, to show that a file was not fetched.
    int downloadsOf(const std::string& target) const {
        int n = 0;
        for (const auto& s : server_.served()) n += s.target == target;
        return n;
    }

    // The order of these members matters: engine_ is initialised from settings(), which reads box_
    // and server_ and captures free_ through this, so all three have to be declared before it.
    test::TempDir box_;
    test::FileServer server_;
    std::atomic<std::int64_t> free_{-1};
    sync::Engine engine_{settings()};
    std::string root_ = box_ / "game";
};

// Files of a series that stay through every version below.
Files stable() {
    Files f;
    // These eight files keep the dropped share small. In the next test 3 planned removals out of
    // 12 listed files are not held, while 3 out of 4 in ManyRemovalsWaitForAConfirmation are held
    // as "many".
    for (int i = 0; i < 8; ++i) f["cars/keep/file" + std::to_string(i) + ".kn5"] = "stable " + std::to_string(i);
    return f;
}

TEST_F(Installation, WhatTheSeriesDroppedGoesAsTheLedgerSays) {
    // Before Velkar: a base-game file the series will overwrite, and the
    // player's own file in a folder the series uses.
    box_.write("game/content/base/data.acd", "base game original");
    box_.write("game/cars/a/mine.dds", "the player's own");
    Files v1 = stable();
    v1["cars/a/skins/team/livery.dds"] = "livery v1";
    v1["cars/b/body.kn5"] = "body v1";
    v1["shared/both.ini"] = "both";
    v1["content/base/data.acd"] = "series data";
    publish("S", v1);
    // T lists shared/both.ini with the same content as S, so the two agree on the file, and S
    // dropping it later must not take it from T.
    publish("T", {{"shared/both.ini", "both"}});
    auto first = sync("S");
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // Only data.acd existed before the sync and was overwritten, so it is the one original
    // reported as set aside.
    EXPECT_EQ(first->originals, std::vector<std::string>{"content/base/data.acd"});
    ASSERT_TRUE(sync("T").has_value());

    // The player edits a file of the series; the series then drops all four.
    box_.write("game/cars/b/body.kn5", "body edited by the player");
    publish("S", stable());
    auto plan = analyse("S");
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(plan->RemovalsHeld, "");
    // Keyed by path, so the comparison doesn't depend on the order in which the analysis lists the
    // removals.
    std::map<std::string, std::pair<std::string, bool>> planned;
    for (const auto& r : plan->Removals) planned[r.relativePath] = {r.action, r.restoresOriginal};
    // S drops four files but only three are planned: shared/both.ini is missing because T still
    // lists it. The edited body.kn5 gets "backup" instead of "remove", and data.acd is marked to
    // get its original back.
    EXPECT_EQ(planned, (std::map<std::string, std::pair<std::string, bool>>{
                           {"cars/a/skins/team/livery.dds", {"remove", false}},
                           {"cars/b/body.kn5", {"backup", false}},
                           {"content/base/data.acd", {"remove", true}}}));

    auto done = sync("S");
    ASSERT_TRUE(done.has_value()) << done.error().text();
    const std::string backup = engine_.ledgers().backupFolder(root_);
    struct Case {
        const char* what;
        std::string rel;
        std::optional<std::string> content;
    } cases[] = {
        {"dropped and untouched: removed", "cars/a/skins/team/livery.dds", std::nullopt},
        {"dropped and edited: moved to backup", "cars/b/body.kn5", std::nullopt},
        {"added by the player: kept", "cars/a/mine.dds", "the player's own"},
        {"listed by another series: kept", "shared/both.ini", "both"},
        {"original overwritten, then dropped: restored", "content/base/data.acd", "base game original"},
        {"still listed: kept", "cars/keep/file0.kn5", "stable 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(local(c.rel), c.content) << c.what;
    // The backup folder keeps the file's path relative to the game folder.
    EXPECT_EQ(test::readFile(backup + "/cars/b/body.kn5"), "body edited by the player");
    // Folders Velkar created and left empty go; one that holds the player's file stays.
    EXPECT_FALSE(test::exists(root_ + "/cars/a/skins"));
    // mine.dds still lies in cars/a, so only the skins folder below it was empty and could go.
    EXPECT_TRUE(test::exists(root_ + "/cars/a"));
    EXPECT_TRUE(test::exists(root_ + "/AssettoCorsa.exe"));
    // The next analysis has nothing left to remove.
    auto after = analyse("S");
    ASSERT_TRUE(after.has_value());
    // Holds only if the ledger forgot the removed files; otherwise they would be planned again at
    // each analysis.
    EXPECT_TRUE(after->Removals.empty());
}

TEST_F(Installation, NothingIsRemovedOnDoubt) {
    Files v1 = stable();
    v1["cars/x/x.kn5"] = "x";
    publish("S", v1);
    ASSERT_TRUE(sync("S").has_value());
    // The contents are read from disk after the sync; the dereference relies on every file of v1
    // having been installed.
    const Files before = [&] {
        Files f;
        for (const auto& [rel, content] : v1) f[rel] = *local(rel);
        return f;
    }();

    // Another engine on the same data folder: a sync server that is not
    // there, or one whose series must be signed and is not.
    auto engineWith = [&](std::string base, std::string key) {
        // Only the server address and, if given, the key differ from engine_. The data folder is
        // the same, so this engine sees the ledger that the sync above wrote.
        auto st = settings();
        st.baseURL = std::move(base);
        if (!key.empty()) st.trust.configuredKey = [key] { return key; };
        return std::make_unique<sync::Engine>(st);
    };
    const std::string kKey =
        "04d0c0b1da3b4b9be1e6a5b8c7bd3ff2c1a0b0b9a0a6ee4bc0e7a6b1c8c3b2e1d0"
        "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    // box_.write takes paths relative to the sandbox, hence the conversion. It is worked out once,
    // before a case moves the game folder away.
    const std::string ledgerRel = fs::relative(engine_.ledgers().ledgerFile(root_), box_.root()).string();
    // The cases run in order on the same folder and build on each other, so they can't be
    // reordered freely: "root gone" renames the game folder, and "ledger damaged" renames it back.
    // A null engine means the fixture's own.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::unique_ptr<sync::Engine> engine;
    } cases[] = {
        {"manifest unreachable", [&] { publish("S", stable()); }, engineWith("http://127.0.0.1:9", "")},
        {"manifest unverifiable", [&] {}, engineWith(server_.url(""), kKey)},
        {"manifest unreadable", [&] { server_.put("/file_list/S.json", {"{not json", "", ""}); }, nullptr},
        {"manifest lists nothing usable",
         [&] { server_.put("/file_list/S.json", {R"([{"relative_path":"","size":1}])", "", ""}); }, nullptr},
        {"game folder without the game",
         [&] {
             // The new listing drops cars/x/x.kn5, so there is something to remove, and only the
             // missing executable speaks against it.
             publish("S", stable());
             fs::remove(root_ + "/AssettoCorsa.exe");
         },
         nullptr},
        {"root gone", [&] { fs::rename(root_, root_ + ".moved"); }, nullptr},
        {"ledger damaged",
         [&] {
             // Undoes the two cases before it, the moved folder and the deleted executable, so
             // that the ledger is the only thing wrong. The ledger written here breaks off in the
             // middle of a file record.
             fs::rename(root_ + ".moved", root_);
             box_.write("game/AssettoCorsa.exe", "the game");
             box_.write(ledgerRel, "velkar-ledger 1\nroot\t" + root_ + "\nfile\t0\t");
         },
         nullptr},
        {"ledger of a newer format", [&] { box_.write(ledgerRel, "velkar-ledger 2\nroot\t" + root_ + "\nend\n"); },
         nullptr},
    };
    for (auto& c : cases) {
        c.arrange();
        const sync::Engine& engine = c.engine ? *c.engine : engine_;
        auto a = sync::analyse(util::Context::background(), engine, root_, "S");
        // A failed analysis is a fine outcome too, as it plans nothing. One that succeeds must
        // either plan no removals or give a reason for holding them.
        if (a) {
            EXPECT_TRUE(a->Removals.empty() || !a->RemovalsHeld.empty()) << c.what;
            sync::DownloadOptions all;
            all.removals = a->Removals;  // even when asked to
            if (test::exists(root_))
                (void)sync::download(util::Context::background(), engine, root_, "S", a->FilesToUpdate, 4,
                                     a->RemovalsHeld.empty() ? all : sync::DownloadOptions{});
        }
        // In the "root gone" case the files lie under the new name and must be unharmed there.
        const std::string at = test::exists(root_) ? root_ : root_ + ".moved";
        // Every file of v1 is compared after each case, including x.kn5, which some of the
        // listings no longer name.
        for (const auto& [rel, content] : before)
            EXPECT_EQ(test::readFile(at + "/" + rel), content) << c.what << ": " << rel;
    }
}

TEST_F(Installation, ManyRemovalsWaitForAConfirmation) {
    Files v1{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
    publish("S", v1);
    ASSERT_TRUE(sync("S").has_value());
    publish("S", {{"a", "1"}});
    auto a = analyse("S");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->RemovalsHeld, "many");
    // Three of the four files are dropped. The analysis still lists all three, so that they can be
    // shown and confirmed; only the reason beside them holds them back.
    EXPECT_EQ(a->Removals.size(), 3u);
    // Without the confirmation the sync succeeds and b stays. The dropped files remain in the
    // ledger, so the confirmed sync that follows can still remove them.
    ASSERT_TRUE(sync("S").has_value());
    EXPECT_EQ(local("b"), "2");
    ASSERT_TRUE(sync("S", true, true).has_value());
    EXPECT_EQ(local("b"), std::nullopt);
    EXPECT_EQ(local("a"), "1");
}

TEST_F(Installation, ALocalEditIsKeptBeforeItIsOverwritten) {
    publish("S", {{"cars/a/livery.dds", "v1"}});
    ASSERT_TRUE(sync("S").has_value());
    box_.write("game/cars/a/livery.dds", "painted by the player");
    publish("S", {{"cars/a/livery.dds", "v2"}});
    auto a = analyse("S");
    ASSERT_TRUE(a.has_value());
    // Three contents are in play: "v1" was installed, "painted by the player" is on disk and "v2"
    // is listed. The file counts as edited because the disk no longer matches what was installed.
    EXPECT_EQ(a->LocalEdits, std::vector<std::string>{"cars/a/livery.dds"});
    auto r = sync("S");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(local("cars/a/livery.dds"), "v2");
    EXPECT_EQ(test::readFile(engine_.ledgers().backupFolder(root_) + "/cars/a/livery.dds"), "painted by the player");
}

TEST_F(Installation, TwoSeriesWithOnePathAreReportedAndNothingFlips) {
    const std::string shared = "cars/c/skins/02_team_blue/livery.dds";
    publish("S", {{shared, "blue of S"}, {"s.txt", "s"}});
    publish("T", {{shared, "blue of T"}, {"t.txt", "t"}});
    ASSERT_TRUE(sync("S").has_value());
    auto t = analyse("T");
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->Conflicts.size(), 1u);
    EXPECT_EQ(t->Conflicts[0].relativePath, shared);
    EXPECT_EQ(t->Conflicts[0].otherSeries, "S");
    // keptOther tells whose file is on disk. T's analysis finds the one from S there, so it is
    // true; in the analysis of S below it is false, because S's own file is the one that stays.
    EXPECT_TRUE(t->Conflicts[0].keptOther);
    // A path in conflict is left out of the update list, so an ordinary download of T can't
    // overwrite it.
    for (const auto& f : t->FilesToUpdate) EXPECT_NE(f.RelativePath, shared);
    auto s = analyse("S");
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->Conflicts.size(), 1u);
    EXPECT_EQ(s->Conflicts[0].otherSeries, "T");
    EXPECT_FALSE(s->Conflicts[0].keptOther);

    // Three auto-sync cycles over both series: the file is fetched by nobody.
    const int fetchedBefore = downloadsOf("/download_file/S/" + shared) + downloadsOf("/download_file/T/" + shared);
    // The engine belongs to the fixture, so the shared pointer gets a deleter that does nothing;
    // the default one would delete a member.
    std::shared_ptr<const sync::Engine> engine(&engine_, [](const sync::Engine*) {});
    sync::AutoSyncDeps deps;
    deps.engine = engine;
    deps.readSettings = [&] {
        sync::AutoSyncSettings st{true, {"S", "T"}, root_};
        st.removeDropped = true;
        return st;
    };
    std::atomic<int> running{0};
    for (int cycle = 0; cycle < 3; ++cycle) {
        sync::runAutoSyncCycle(deps, running);
        EXPECT_EQ(local(shared), "blue of S") << "cycle " << cycle;
        // t.txt was not installed before the first cycle, so this shows that the rest of T is
        // synced in spite of the conflict.
        EXPECT_EQ(local("t.txt"), "t");
    }
    EXPECT_EQ(downloadsOf("/download_file/S/" + shared) + downloadsOf("/download_file/T/" + shared), fetchedBefore);

    // The player lets T's file win: from then on it is T's that stays.
    t = analyse("T");
    ASSERT_TRUE(t.has_value());
    auto withTheirs = t->FilesToUpdate;
    // The choice is made by adding the conflict's entry to the list of files to download; no other
    // setting is needed.
    withTheirs.push_back(t->Conflicts.at(0).entry);
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root_, "T", withTheirs, 4).has_value());
    // These cycles still sync S as well, which must now leave the path to T just as T left it to S
    // before.
    for (int cycle = 0; cycle < 2; ++cycle) {
        sync::runAutoSyncCycle(deps, running);
        EXPECT_EQ(local(shared), "blue of T") << "cycle " << cycle;
    }
}

TEST_F(Installation, ASeriesThatMovedToAnotherServerIsNoConflict) {
    publish("S", {{"a.kn5", "a1"}, {"b.kn5", "b1"}, {"c.kn5", "c1"}});
    ASSERT_TRUE(sync("S").has_value());
    // The same series at a new address, with a file changed and one dropped.
    auto moved = settings();
    // Only the address differs; series name, game folder and data folder stay the same. The
    // ledger's entries still name the old address, and that alone must not make S conflict with
    // itself.
    moved.baseURL = server_.url("/moved");
    const sync::Engine there(moved);
    server_.put("/moved/file_list/S.json", {typedManifest({{"a.kn5", "a2"}, {"b.kn5", "b1"}}), "", ""});
    // Only a.kn5 has a body at the new address. b.kn5 has the same hash as before and must be
    // taken as current, not fetched again.
    server_.put("/moved/download_file/S/a.kn5", {"a2", "", ""});
    auto a = sync::analyse(util::Context::background(), there, root_, "S");
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->Conflicts.empty());
    ASSERT_EQ(a->FilesToUpdate.size(), 1u);
    sync::DownloadOptions o;
    o.removals = a->Removals;
    ASSERT_TRUE(sync::download(util::Context::background(), there, root_, "S", a->FilesToUpdate, 4, o).has_value());
    EXPECT_EQ(local("a.kn5"), "a2");
    EXPECT_EQ(local("b.kn5"), "b1");
}

TEST_F(Installation, NotEnoughRoomIsRefusedBeforeAnyByteIsFetched) {
    Files v1{{"big/a.bin", std::string(300, 'a')}, {"big/b.bin", std::string(300, 'b')}};
    publish("S", v1);
    // Each file of 300 bytes would fit by itself. Only the sum, 600 against 500, doesn't, so the
    // check has to cover the whole batch before the first request.
    free_ = 500;
    auto a = analyse("S");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->SpaceNeeded, 600);
    EXPECT_EQ(a->SpaceFree, 500);
    auto r = sync("S");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("600 B"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("500 B"), std::string::npos) << r.error().text();
    EXPECT_EQ(downloadsOf("/download_file/S/big/a.bin") + downloadsOf("/download_file/S/big/b.bin"), 0);
    // Not even the folder may be created for a batch that is refused.
    EXPECT_FALSE(test::exists(root_ + "/big"));
}

TEST_F(Installation, AFileThatFailedKeepsTheSeriesAsItWas) {
    publish("S", {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}});
    ASSERT_TRUE(sync("S").has_value());
    publish("S", {{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}});
    // b's content on the server is not what the manifest names.
    server_.put("/download_file/S/b.txt", {"corrupt", "", ""});
    auto r = sync("S");
    ASSERT_FALSE(r.has_value());
    // a and c arrived intact, but the series switches as a whole, so the one bad file keeps them
    // from being installed.
    EXPECT_EQ(local("a.txt"), "a1");
    EXPECT_EQ(local("c.txt"), "c1");
    EXPECT_FALSE(test::exists(root_ + "/a.txt.part"));

    // The player may have the rest installed all the same.
    auto a = analyse("S");
    ASSERT_TRUE(a.has_value());
    sync::DownloadOptions c;
    // With installPartial the download counts as a success although b fails again: a moves to its
    // new version and b keeps its old one.
    c.installPartial = true;
    auto st = sync::download(util::Context::background(), engine_, root_, "S", a->FilesToUpdate, 4, c);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(local("a.txt"), "a2");
    EXPECT_EQ(local("b.txt"), "b1");
}

TEST_F(Installation, AFileHeldOpenDuringTheSwitchLeavesTheSeriesConsistent) {
    Files v1, v2;
    for (int i = 0; i < 5; ++i) {
        v1["f" + std::to_string(i)] = "old " + std::to_string(i);
        v2["f" + std::to_string(i)] = "new " + std::to_string(i);
    }
    publish("S", v1);
    ASSERT_TRUE(sync("S").has_value());
    publish("S", v2);
    // Opened before the sync and kept open across it, so the switch meets a file in use in the
    // middle of the series.
    std::ifstream held(root_ + "/f2", std::ios::binary);
    ASSERT_TRUE(held.good());
    auto r = sync("S");
    // Where an open file can be replaced, the holder keeps reading the old
    // one; where it can't, the whole series stays as it was.
    const bool allNew = r.has_value();
    // The result decides which version to expect, but it must be the same one for all five files;
    // a mix fails either way.
    for (const auto& [rel, content] : allNew ? v2 : v1) EXPECT_EQ(local(rel), content) << rel;
    std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old 2");
}

// Enough files that the moves run on more than one thread: one that can't
// move (its target became a folder after it was fetched) puts back every
// file already moved, whichever thread moved it.
TEST_F(Installation, AMoveThatFailsMidwayPutsEveryMovedFileBack) {
    Files v1, v2;
    // i / 150 spreads the 600 files over the folders c0 to c3. File 100 is cars/c0/f1100.kn5, the
    // one blocked below.
    for (int i = 0; i < 600; ++i) {
        const std::string rel = "cars/c" + std::to_string(i / 150) + "/f" + std::to_string(1000 + i) + ".kn5";
        v1[rel] = "old " + std::to_string(i);
        v2[rel] = "new " + std::to_string(i);
    }
    publish("S", v1);
    ASSERT_TRUE(sync("S").has_value());
    publish("S", v2);
    const std::string blocked = "cars/c0/f1100.kn5";
    auto a = analyse("S");
    ASSERT_TRUE(a.has_value());
    sync::DownloadOptions c;
    c.onFile = [&](const sync::FileReport& r) {
        // Waits for a report whose done has reached its total, then puts a folder in the target's
        // place. The file inside keeps it from being an empty folder that could simply be
        // replaced.
        if (r.done != r.total) return;
        fs::remove(root_ + "/" + blocked);
        box_.write("game/" + blocked + "/inside", "a folder now");
    };
    auto st = sync::download(util::Context::background(), engine_, root_, "S", a->FilesToUpdate, 4, c);
    ASSERT_FALSE(st.has_value());
    for (const auto& [rel, content] : v1) {
        // The blocked path has no old content to come back, since the test itself deleted it. For
        // all others neither the staged .part nor the .part.prev may be left behind.
        if (rel == blocked) continue;
        EXPECT_EQ(local(rel), content) << rel;
        EXPECT_FALSE(test::exists(root_ + "/" + rel + ".part")) << rel;
        EXPECT_FALSE(test::exists(root_ + "/" + rel + ".part.prev")) << rel;
    }
    EXPECT_EQ(local(blocked + "/inside"), "a folder now");
    // True only if a journal is left somewhere below the data folder. A remaining journal would
    // mean a switch that still waits for recovery.
    EXPECT_FALSE(test::exists(box_ / "data/installations") && [&] {
        for (const auto& e : fs::recursive_directory_iterator(box_ / "data/installations"))
            if (e.path().filename() == "journal.json") return true;
        return false;
    }());
}

TEST(LedgerText, ReadsBackWhatItWroteAndRefusesWhatItCannotTake) {
    sync::Ledger l;
    l.root = "/games/ac";
    l.files["cars/a b/x.kn5"] = {"http://s", "GT3 \"Sprint\"", 5, std::string(64, 'a'), "cars/a b/x.kn5"};
    // Tab and newline also separate the fields and records of the ledger's text, so a path
    // containing them has to be escaped on writing and restored on reading.
    l.files["odd/tab\there%25\nline"] = {"http://s", "GT3", 1, std::string(64, 'b'), ""};
    l.addFolder("cars/a b");
    l.listingFor("http://s", "GT3").files["cars/a b/x.kn5"] = std::string(64, 'a');
    auto back = sync::parseLedger(sync::ledgerText(l));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Comparing the texts covers files, folders and listings at once.
    EXPECT_EQ(sync::ledgerText(*back), sync::ledgerText(l));
    // Kept in a named string because the views below point into it.
    const std::string text = sync::ledgerText(l);
    // Half a ledger, one without its closing "end" line (4 characters with the newline), one of
    // format 2, a malformed file record, JSON and nothing at all: each must be refused, not read
    // as a shorter ledger.
    for (std::string_view bad : {std::string_view(text).substr(0, text.size() / 2),
                                 std::string_view(text).substr(0, text.size() - 4), std::string_view("velkar-ledger 2\n"),
                                 std::string_view("velkar-ledger 1\nroot\t/a\nfile\t7\t1\tab\t\tx\nend\n"),
                                 std::string_view("[]"), std::string_view("")})
        EXPECT_FALSE(sync::parseLedger(bad).has_value()) << bad;
}

#ifndef _WIN32
// A kill at any moment of the switch: after the next start, every file of
// the series is old, or every one is new, and the ledger says which.
TEST(SeriesSwitch, AKillAtAnyMomentLeavesEveryFileOldOrEveryFileNew) {
    test::TempDir box;
    const std::string root = box / "game";
    box.write("game/AssettoCorsa.exe", "the game");
    sync::EngineSettings s;
    s.baseURL = "http://127.0.0.1:9";  // never asked
    s.programName = "velkar.exe";
    s.installationsFolder = box / "data";
    const sync::Engine engine(s);
    constexpr int kFiles = 40;
    auto rel = [](int i) { return "cars/c" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".kn5"; };
    auto content = [](int i, int version) { return "version " + std::to_string(version) + " of " + std::to_string(i); };

    // The seed is fixed, but where a kill lands still depends on how the child is scheduled, so
    // runs differ.
    std::mt19937 rng(36);
    std::chrono::nanoseconds stepTime{0};
    int sawOld = 0, sawNew = 0, sawMixedBeforeRecovery = 0;
    for (int round = 0; round < 60; ++round) {
        // Old content installed and recorded; new content staged beside it.
        fs::remove_all(box / "data");
        sync::Ledger ledger;
        ledger.root = root;
        std::vector<sync::StagedFile> staged;
        for (int i = 0; i < kFiles; ++i) {
            box.write("game/" + rel(i), content(i, 1));
            ledger.files[rel(i)] = {s.baseURL, "S", 1, sha256Hex(content(i, 1)), ""};
            box.write("game/" + rel(i) + ".part", content(i, 2));
            protocol::FileInfo e{rel(i), static_cast<std::int64_t>(content(i, 2).size()), 1700000000,
                             sha256Hex(content(i, 2))};
            // The stamp is taken after the staged file is written and is handed to the switch
            // together with the digest, so the file must not be touched in between.
            auto stamp = platform::regularFileStamp(root + "/" + rel(i) + ".part");
            ASSERT_TRUE(stamp.has_value());
            staged.push_back({e, e.Hash, *stamp});
        }
        ledger.listingFor(s.baseURL, "S");
        ASSERT_TRUE(engine.ledgers().save(ledger).has_value());

        // The child writes one byte just before it starts the switch, so the clock below measures
        // the switch and not the fork.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            (void)!write(ready[1], "g", 1);
            auto r = sync::switchSeries(util::Context::background(), engine, root, "S", staged, {}, {}, {});
            // _exit skips destructors and gtest's own ending. A normal return would let the child
            // delete the sandbox that the parent still needs.
            _exit(r ? 0 : 1);
        }
        // With the parent's write end closed, read returns 0 if the child dies early, and the test
        // fails instead of hanging.
        close(ready[1]);
        char go;
        ASSERT_EQ(read(ready[0], &go, 1), 1);
        close(ready[0]);
        const auto started = std::chrono::steady_clock::now();
        // The first round runs to its end and times the step; the others are
        // killed somewhere within it (and some just after).
        if (round > 0) {
            // Up to a quarter past the measured time: for a step of 8 ms the kill comes between 0
            // and 10 ms after the start.
            const auto at = std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
                0, stepTime.count() * 5 / 4)(rng));
            // Spins because a sleep may wake later than asked, which would blur the chosen moment.
            while (std::chrono::steady_clock::now() - started < at) {
            }
            // The child may have finished already, but it has not been waited for yet, so its pid
            // can't belong to another process.
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (round == 0) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            stepTime = std::chrono::steady_clock::now() - started;
        }
        int newBefore = 0;
        for (int i = 0; i < kFiles; ++i) newBefore += test::readFile(root + "/" + rel(i)) == content(i, 2);
        // A mix is allowed here, before recovery; it shows that the kill hit the middle of the
        // moves.
        sawMixedBeforeRecovery += newBefore > 0 && newBefore < kFiles;

        // The next start.
        sync::recoverSwitches(engine);
        int newer = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string now = test::readFile(root + "/" + rel(i));
            // Neither a missing nor a half-written file passes: the content has to be exactly one
            // of the two versions.
            ASSERT_TRUE(now == content(i, 1) || now == content(i, 2)) << rel(i);
            newer += now == content(i, 2);
            EXPECT_FALSE(test::exists(root + "/" + rel(i) + ".part.prev")) << "round " << round;
        }
        ASSERT_TRUE(newer == 0 || newer == kFiles) << "round " << round << ": " << newer << " of " << kFiles;
        EXPECT_FALSE(test::exists(engine.ledgers().journalFile(root)));
        auto after = engine.ledgers().load(root);
        ASSERT_TRUE(after.has_value());
        const int version = newer == kFiles ? 2 : 1;
        // The ledger has to match the files on disk; if it named the other version, the next
        // analysis would take the files for edited ones.
        for (int i = 0; i < kFiles; ++i) EXPECT_EQ(after->files[rel(i)].digest, sha256Hex(content(i, version)));
        (newer == kFiles ? sawNew : sawOld)++;
        // After a return to the old version staged files may remain. Removing one that doesn't
        // exist is no error.
        for (int i = 0; i < kFiles; ++i) fs::remove(root + "/" + rel(i) + ".part");
    }
    // The kills landed on both sides of the step.
    EXPECT_GT(sawNew, 0);
    // These counts depend on timing, so they are recorded with the test result and not checked.
    RecordProperty("old", sawOld);
    RecordProperty("mixed_before_recovery", sawMixedBeforeRecovery);
}
#endif

}  // namespace
