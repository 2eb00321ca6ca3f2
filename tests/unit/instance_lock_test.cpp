/*
 * Tests the lock file by which a second start notices a running instance, using real processes and
 * a real temporary folder, and the two functions behind the tasklist query. A lock test puts some
 * content or entry at the lock path, has the lock asked for in this process or by a helper
 * program, then checks the answer together with what the path holds afterwards. Who asks matters,
 * because a live process number counts as an instance only for an asker of the same program. The
 * race test keeps its processes in step through small files in a meeting folder, so the order in
 * which those are written is part of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/executable.hpp"
#include "platform/tasklist.hpp"
#include "shell/instance_lock.hpp"
#include "support/helper_process.hpp"
#include "support/isolated_test.hpp"
#include "support/special_entries.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace velkar {
namespace {

using test::readFile;

class LockTest : public test::IsolatedTest {
protected:
    // Works the path out anew on each call, so it follows a test that moves the temporary folder.
    std::string lockText() const { return readFile(shell::lockFilePath(test::currentTempFolder())); }
    // Without the line feed that a lock file carries: comparisons with the file append it, the
    // error text in WayOut uses the bare number.
    const std::string own = std::to_string(platform::currentPid());
};

// The other tests write through sb but look through lockFilePath(), which only works while both
// name the same file.
TEST_F(LockTest, PathIsInTheTemporaryFolder) { EXPECT_EQ(shell::lockFilePath(test::currentTempFolder()), (sb.tmp() / "velkar.lock").string()); }

// A lock is refused here only when its content is one number, blanks and line ends around it
// allowed, of a running process of the asker's program. The other rows are taken over, so
// leftovers of a crash never block a start.
TEST_F(LockTest, ExistingLockContents) {
    // Has to run for the whole loop: the cases hold its number, and once it ended "live instance"
    // would be just another dead pid.
    test::LiveHelper other(sb.root());
    const std::string live = std::to_string(other.pid());
    // Asked by this process, the live helper is another program that got a
    // number left by a crash; asked by a second helper, it is an instance of
    // that helper's own program.
    enum Asker { Self, SameProgram };
    struct Case {
        std::string name, content;
        Asker asker;
        // Settles the expected file as well as the answer: a refused lock keeps its content, a
        // taken one is rewritten.
        bool acquired;
    } cases[] = {
        {"absent", "", Self, true},  // written below only when non-empty name differs
        {"live instance", live + "\n", SameProgram, false},
        {"live instance with CR LF", live + "\r\n", SameProgram, false},
        {"live instance without line feed, blanks", "  " + live + " ", SameProgram, false},
        {"number reused by another program", live + "\n", Self, true},
        {"dead pid", std::to_string(test::endedProcessPid()) + "\n", Self, true},
        {"empty", "", Self, true},
        {"letters", "abc\n", Self, true},
        {"number followed by letters", live + "x\n", SameProgram, true},
        {"own pid left by an earlier process", own + "\n", Self, true},
        {"negative number", "-1\n", Self, true},
        {"out of range", "99999999999999999999\n", Self, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a case would meet the lock that the one before it took.
        std::filesystem::remove(shell::lockFilePath(test::currentTempFolder()));
        // "absent" and "empty" have the same content, so only the name tells no file from a file
        // of zero bytes.
        if (c.name != "absent") sb.write("tmp/velkar.lock", c.content);
        if (c.asker == SameProgram) {
            auto r = test::runHelper({"ask", util::utf8Of(sb.tmp())});
            ASSERT_TRUE(r && r->exitStatus == 0);
            // The first character is the answer; the whole output is shown if it is the wrong one.
            EXPECT_EQ(r->output.substr(0, 1), c.acquired ? "Y" : "N") << r->output;
            // A lock the helper took names the helper, whose number isn't known here, so the
            // content is compared only after a refusal.
            if (!c.acquired) {
                EXPECT_EQ(lockText(), c.content);
            }
            continue;
        }
                auto r = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, c.acquired);
        // The whole file is compared: after the long "out of range" number, digits left behind the
        // shorter own pid would show.
        EXPECT_EQ(lockText(), c.acquired ? own + "\n" : c.content);
        // Where the system gives no permission bits the optional is empty and the check is passed
        // over. 0600 lets the owner read and write and nobody else do either.
        if (auto bits = test::permissionBits(shell::lockFilePath(test::currentTempFolder())); c.acquired && bits) {
            EXPECT_EQ(*bits, 0600u);
        }
    }
}

// Such an entry must not stop the program: the start goes ahead with a warning and without a lock,
// and the way out reports no error either.
TEST_F(LockTest, WhatIsNoOwnPlainFileNeitherHangsNorHoldsBackTheStart) {
    // In a shared /tmp anyone can put something at the lock path that this
    // user can neither read as a lock nor remove.
    test::LiveHelper other(sb.root());
    const std::filesystem::path lock = util::pathFromUtf8(shell::lockFilePath(test::currentTempFolder()));
    // Each places its entry, or says that this system (or user) can't.
    struct Case {
        const char* name;
        std::function<bool()> place;
    } cases[] = {
        {"FIFO", [&] { return test::makeFifo(lock); }},
        {"folder", [&] { return !sb.mkdir("tmp/velkar.lock/inside").empty(); }},
        {"link to a lock of a running process",
         [&] {
             // The target lies outside the temporary folder, because the check at the end of the
             // loop allows nothing there but the lock entry.
             sb.write("elsewhere", std::to_string(other.pid()) + "\n");
             return test::makeSymlink(sb.root() / "elsewhere", lock);
         }},
        {"another user's file naming a running process",
         [&] {
             sb.write("tmp/velkar.lock", std::to_string(other.pid()) + "\n");
             return test::giveAway(lock);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder case leaves a folder with something in it, which a plain remove() would
        // refuse. A link is removed itself, not its target.
        std::filesystem::remove_all(lock);
        if (!c.place()) continue;
        const std::string before = test::entryIdentity(lock);
        ASSERT_FALSE(before.empty());

        std::string logged;
        util::setLogSink([&](std::string_view line) { logged += line; });
        auto r = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
        auto out = shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder()));
        // Taken out before the first ASSERT, which may leave the function: the sink refers to
        // logged, and that ends with this round.
        util::setLogSink({});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(*r);
        EXPECT_TRUE(out.has_value());
        EXPECT_NE(logged.find("Warnung: " + lock.string() + " ist keine Lock-Datei dieses Benutzers"),
                  std::string::npos)
            << logged;
        // Left as it was, and nothing of ours beside it.
        EXPECT_EQ(test::entryIdentity(lock), before);
        // A temporary file left over from an attempt to write the lock would show up here.
        for (const auto& e : std::filesystem::directory_iterator(sb.tmp()))
            EXPECT_EQ(e.path().filename(), "velkar.lock");
    }
}

// Unlike a foreign entry at the path, a folder in which no file can be made gives an error, not a
// start without a lock.
TEST_F(LockTest, FolderThatCannotHoldTheLockIsAnError) {
    sb.setTempFolder((sb.root() / "missing" / "deeper").string());
    auto r = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("konnte Lock-Datei nicht anlegen: ")) << r.error().text();
}

// The steps build on one another, each starting from what the last one left at the path. The
// number in the file decides: the own one is removed, a foreign one is kept and reported, and text
// without a number is removed.
TEST_F(LockTest, WayOut) {
    // Own lock: removed.
    ASSERT_EQ(shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder())), true);
    EXPECT_TRUE(shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder())).has_value());
    EXPECT_FALSE(std::filesystem::exists(shell::lockFilePath(test::currentTempFolder())));

    // Deleted by hand meanwhile: nothing to do, no error.
    EXPECT_TRUE(shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder())).has_value());

    // Rewritten with a foreign number: left in place, both numbers reported.
    sb.write("tmp/velkar.lock", "4242\n");
    auto st = shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder()));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "lock gehört PID 4242 (nicht aktuelle PID " + own + ")");
    // A foreign number may belong to an instance that has taken the lock since, so cleaning up
    // must not delete it.
    EXPECT_EQ(lockText(), "4242\n");

    // Garbage: removed.
    sb.write("tmp/velkar.lock", "garbage");
    EXPECT_TRUE(shell::cleanupSingleInstance(shell::lockFilePath(test::currentTempFolder())).has_value());
    EXPECT_FALSE(std::filesystem::exists(shell::lockFilePath(test::currentTempFolder())));
}

// Two real processes asking at the same moment: exactly one owns the lock,
// whether the lock was absent, stale or empty before.
TEST_F(LockTest, TwoProcessesRacing) {
    const std::string lock = shell::lockFilePath(test::currentTempFolder());
    constexpr int kRounds = 25;
    for (const char* before : {"absent", "stale", "empty"}) {
        SCOPED_TRACE(before);
        // Blank for the other two states, which is how the rounds below know whether to write a
        // stale lock.
        const std::string stale = std::string(before) == "stale" ? std::to_string(test::endedProcessPid()) : "";
        // The two meet in a folder, round after round (starting programs is
        // slow under wine): each says it is ready for a round, both go when
        // its go file appears, and each stays until both have answered.
        const auto meet = sb.root() / ("race-" + std::string(before));
        // One folder for each starting state: round numbers begin at 0 again, and files of an
        // earlier state would pass for new ones.
        std::filesystem::create_directories(meet);
        // What the finished files "<prefix><pid>" say, by pid (not a
        // temporary file beside them, and not one that can't be read yet:
        // wine's rename holds the file for a moment).
        auto files = [&](const std::string& prefix, bool withText) {
            std::map<std::string, std::string> out;
            for (const auto& e : std::filesystem::directory_iterator(meet)) {
                const std::string name = util::utf8Of(e.path().filename());
                // The prefix ends in a dot, so "ready.1." doesn't match "ready.12.345". From
                // "ready.2.4711" the key is "4711".
                if (!name.starts_with(prefix) || name.size() == prefix.size() ||
                    name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
                    continue;
                if (!withText) {
                    out[name.substr(prefix.size())];
                } else if (std::string text = readFile(e.path()); !text.empty()) {
                    // A text still empty counts as not there yet, so waitForTwo() looks again.
                    out[name.substr(prefix.size())] = text;
                }
            }
            return out;
        };
        auto waitForTwo = [&](const std::string& prefix, bool withText) {
            // 6000 waits of 10 ms give the helpers at least a minute. After that the caller gets
            // what there is and sees by its size that someone is missing.
            for (int i = 0; i < 6000; ++i) {
                if (auto found = files(prefix, withText); found.size() == 2) return found;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return files(prefix, withText);
        };
        // A jthread joins when destroyed, so both helpers have ended before the next state begins
        // or a failed ASSERT leaves the test.
        std::vector<std::jthread> kids;
        for (int k = 0; k < 2; ++k)
            kids.emplace_back([&] {
                test::runHelper({"race", util::utf8Of(sb.tmp()), util::utf8Of(meet), std::to_string(kRounds)});
            });
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string r = std::to_string(round);
            // The starting state is set up before the go file appears, so neither process can ask
            // about the lock of the round before.
            std::filesystem::remove(lock);
            if (!stale.empty()) sb.write("tmp/velkar.lock", stale + "\n");
            if (std::string(before) == "empty") sb.write("tmp/velkar.lock", "");

            const bool ready = waitForTwo("ready." + r + ".", false).size() == 2;
            // Written even if one helper never got ready, so that the other isn't left waiting for
            // it.
            test::writeFile(meet / ("go." + r), "");
            const auto answered = ready ? waitForTwo("answer." + r + ".", true) : std::map<std::string, std::string>{};
            // Read before the done file lets the two go on, while the lock is still the one they
            // answered about.
            const std::string owner = readFile(lock);
            std::string answers;
            std::vector<std::string> pids;
            for (const auto& [pid, text] : answered) {
                pids.push_back(pid);
                answers += text;
            }
            // Comes before the assertions: a failing one leaves the loop, and the helpers would
            // still be waiting in this round when they are joined.
            test::writeFile(meet / ("done." + r), "");

            ASSERT_TRUE(ready);
            ASSERT_EQ(answered.size(), 2u);
            // "YN" and "NY" both pass, as either may win; "YY" would be two owners, "NN" a lock
            // nobody got.
            EXPECT_EQ(std::count(answers.begin(), answers.end(), 'Y'), 1) << answers;
            EXPECT_EQ(std::count(answers.begin(), answers.end(), 'N'), 1) << answers;
            EXPECT_TRUE(owner == pids.at(0) + "\n" || owner == pids.at(1) + "\n") << owner;
        }
    }
}

// The filter is one element although it contains blanks; split up, tasklist would get three
// arguments.
TEST(Tasklist, ArgumentVector) {
    EXPECT_EQ(platform::tasklistArguments(4242), (std::vector<std::string>{"/FI", "PID eq 4242", "/NH"}));
}

// The scan compares whole fields between blanks with the number, in whatever column: 424 isn't
// found in 4242, but 1 is found as the session number. The English no-match sentence is decided
// first, even if it contains the number.
TEST(Tasklist, OutputScan) {
    const std::string listed = "\r\nvelkar.exe                    4242 Console                    1    10.000 K\r\n";
    struct Case {
        const char* name;
        std::string output;
        int pid;
        bool running;
    } cases[] = {
        {"listed", listed, 4242, true},
        {"field must match whole", listed, 424, false},
        {"session number is a field too", listed, 1, true},
        {"English no-match sentence", "INFO: No tasks are running which match the specified criteria.\r\n", 4242,
         false},
        {"English sentence wins even with the number", "INFO: No tasks are running which match 4242", 4242, false},
        {"localized no-match sentence",
         "INFORMATION: Es werden keine Aufgaben mit den angegebenen Kriterien ausgeführt.\r\n", 4242, false},
        {"empty", "  \r\n ", 4242, false},
        {"second line", "other.exe 7 Console 1 1 K\nvelkar.exe 4242 Console 1 1 K\n", 4242, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::tasklistOutputListsPid(c.output, c.pid), c.running);
    }
}

}  // namespace
}  // namespace velkar
