#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "platform/executable.hpp"
#include "platform/tasklist.hpp"
#include "shell/instance_lock.hpp"
#include "support/isolated_test.hpp"
#include "util/log.hpp"

namespace velkar {
namespace {

using test::readFile;
using test::Sandbox;

// A child that lives until killed: a running process that is not us.
struct LiveChild {
    pid_t pid = ::fork();
    LiveChild() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// The number of a process that has ended and been reaped.
int deadPid() {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

class LockTest : public test::IsolatedTest {
protected:
    std::string lockText() const { return readFile(shell::lockFilePath()); }
    const std::string own = std::to_string(platform::currentPid());
};

TEST_F(LockTest, PathIsInTheTemporaryFolder) { EXPECT_EQ(shell::lockFilePath(), (sb.tmp() / "velkar.lock").string()); }

TEST_F(LockTest, ExistingLockContents) {
    LiveChild other;
    const std::string live = std::to_string(other.pid);
    struct Case {
        std::string name, content;
        bool acquired;
    } cases[] = {
        {"absent", "", true},  // written below only when non-empty name differs
        {"live foreign pid", live + "\n", false},
        {"live foreign pid with CR LF", live + "\r\n", false},
        {"live foreign pid without line feed, blanks", "  " + live + " ", false},
        {"dead pid", std::to_string(deadPid()) + "\n", true},
        {"empty", "", true},
        {"letters", "abc\n", true},
        {"number followed by letters", live + "x\n", true},
        {"own pid left by an earlier process", own + "\n", true},
        {"negative number", "-1\n", true},
        {"out of range", "99999999999999999999\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(shell::lockFilePath());
        if (c.name != "absent") sb.write("tmp/velkar.lock", c.content);
        auto r = shell::ensureSingleInstance();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, c.acquired);
        EXPECT_EQ(lockText(), c.acquired ? own + "\n" : c.content);
        if (c.acquired) {
            struct stat st;
            ASSERT_EQ(::stat(shell::lockFilePath().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST_F(LockTest, WhatIsNoOwnPlainFileNeitherHangsNorHoldsBackTheStart) {
    // In a shared /tmp anyone can put something at the lock path that this
    // user can neither read as a lock nor remove.
    LiveChild other;
    const std::filesystem::path lock = shell::lockFilePath();
    struct Case {
        const char* name;
        std::function<void()> place;
        bool needsRoot;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, false},
        {"folder", [&] { sb.mkdir("tmp/velkar.lock/inside"); }, false},
        {"link to a lock of a running process",
         [&] {
             sb.write("elsewhere", std::to_string(other.pid) + "\n");
             std::filesystem::create_symlink(sb.root() / "elsewhere", lock);
         },
         false},
        {"another user's file naming a running process",
         [&] {
             sb.write("tmp/velkar.lock", std::to_string(other.pid) + "\n");
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(lock);
        c.place();
        struct stat before {};
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);

        std::string logged;
        util::setLogSink([&](std::string_view line) { logged += line; });
        auto r = shell::ensureSingleInstance();
        auto out = shell::cleanupSingleInstance();
        util::setLogSink({});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(*r);
        EXPECT_TRUE(out.has_value());
        EXPECT_NE(logged.find("Warnung: " + lock.string() + " ist keine Lock-Datei dieses Benutzers"),
                  std::string::npos)
            << logged;
        // Left as it was, and nothing of ours beside it.
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        for (const auto& e : std::filesystem::directory_iterator(sb.tmp()))
            EXPECT_EQ(e.path().filename(), "velkar.lock");
    }
}

TEST_F(LockTest, FolderThatCannotHoldTheLockIsAnError) {
    sb.set("TMPDIR", (sb.root() / "missing" / "deeper").string());
    auto r = shell::ensureSingleInstance();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("konnte Lock-Datei nicht anlegen: ")) << r.error().text();
}

TEST_F(LockTest, WayOut) {
    // Own lock: removed.
    ASSERT_EQ(shell::ensureSingleInstance(), true);
    EXPECT_TRUE(shell::cleanupSingleInstance().has_value());
    EXPECT_FALSE(std::filesystem::exists(shell::lockFilePath()));

    // Deleted by hand meanwhile: nothing to do, no error.
    EXPECT_TRUE(shell::cleanupSingleInstance().has_value());

    // Rewritten with a foreign number: left in place, both numbers reported.
    sb.write("tmp/velkar.lock", "4242\n");
    auto st = shell::cleanupSingleInstance();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "lock gehört PID 4242 (nicht aktuelle PID " + own + ")");
    EXPECT_EQ(lockText(), "4242\n");

    // Garbage: removed.
    sb.write("tmp/velkar.lock", "garbage");
    EXPECT_TRUE(shell::cleanupSingleInstance().has_value());
    EXPECT_FALSE(std::filesystem::exists(shell::lockFilePath()));
}

// Two real processes started at the same moment: exactly one owns the lock,
// whether the lock was absent, stale or empty before.
TEST_F(LockTest, TwoProcessesRacing) {
    const std::string lock = shell::lockFilePath();
    for (const char* before : {"absent", "stale", "empty"}) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(std::string(before) + " round " + std::to_string(round));
            std::filesystem::remove(lock);
            if (std::string(before) == "stale") sb.write("tmp/velkar.lock", std::to_string(deadPid()) + "\n");
            if (std::string(before) == "empty") sb.write("tmp/velkar.lock", "");

            int go[2], results[2], done[2];
            ASSERT_EQ(::pipe(go), 0);
            ASSERT_EQ(::pipe(results), 0);
            ASSERT_EQ(::pipe(done), 0);
            pid_t kids[2];
            for (pid_t& k : kids) {
                k = ::fork();
                if (k == 0) {
                    char c;
                    ::close(go[1]);
                    ::close(done[1]);
                    (void)::read(go[0], &c, 1);  // released together
                    auto r = shell::ensureSingleInstance();
                    char out = !r ? 'E' : (*r ? 'Y' : 'N');
                    (void)::write(results[1], &out, 1);
                    (void)::read(done[0], &c, 1);  // stay alive until both have answered
                    ::_exit(0);
                }
            }
            ::close(go[0]);
            ::close(done[0]);
            ::close(results[1]);
            ::close(go[1]);  // both children wake up now
            std::string answers;
            char c;
            while (answers.size() < 2 && ::read(results[0], &c, 1) == 1) answers += c;
            const std::string owner = readFile(lock);
            ::close(done[1]);
            ::close(results[0]);
            for (pid_t k : kids) ::waitpid(k, nullptr, 0);

            ASSERT_EQ(answers.size(), 2u);
            EXPECT_EQ(std::count(answers.begin(), answers.end(), 'Y'), 1) << answers;
            EXPECT_EQ(std::count(answers.begin(), answers.end(), 'N'), 1) << answers;
            EXPECT_TRUE(owner == std::to_string(kids[0]) + "\n" || owner == std::to_string(kids[1]) + "\n") << owner;
        }
    }
}

TEST(Tasklist, ArgumentVector) {
    EXPECT_EQ(platform::tasklistArguments(4242), (std::vector<std::string>{"/FI", "PID eq 4242", "/NH"}));
}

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

// The runner hands tasklist exactly its three arguments and reads its output;
// a failing or missing tasklist means "not running".
TEST(Tasklist, RunnerWithStandIn) {
    Sandbox sb;
    auto bin = sb.mkdir("bin");
    const auto argsFile = sb.root() / "args";
    sb.write("bin/tasklist",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" + argsFile.string() +
                 "'\n[ \"$2\" = \"PID eq 4242\" ] && echo 'velkar.exe 4242 Console 1 10.000 K' && exit 0\n"
                 "[ \"$2\" = \"PID eq 7\" ] && echo 'velkar.exe 7 Console' && exit 1\n"
                 "echo 'INFO: No tasks are running which match the specified criteria.'\n");
    std::filesystem::permissions(bin / "tasklist", std::filesystem::perms::owner_all);
    sb.set("PATH", bin.string());
    EXPECT_TRUE(shell::isProcessRunningWindows(4242));
    EXPECT_EQ(readFile(argsFile), "/FI|PID eq 4242|/NH|");
    EXPECT_FALSE(shell::isProcessRunningWindows(424));
    EXPECT_FALSE(shell::isProcessRunningWindows(7));  // non-zero exit status
    sb.set("PATH", (sb.root() / "nothing-here").string());
    EXPECT_FALSE(shell::isProcessRunningWindows(4242));
}

}  // namespace
}  // namespace velkar
