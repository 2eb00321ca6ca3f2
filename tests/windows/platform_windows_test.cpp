// The Windows implementations behind the platform seam, on a real (wine)
// Win32: files, hashing, processes, temporary folder, shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/game_process.hpp"
#include "platform/open_url.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "support/sandbox.hpp"
#include "sync/detail/digest.hpp"

namespace velkar {
namespace {

using platform::File;
using test::readFile;
using test::Sandbox;
namespace fs = std::filesystem;

std::string u8(const fs::path& p) { return p.string(); }

TEST(WindowsFiles, CreateReadReplaceAndErrors) {
    Sandbox sb;
    const std::string a = u8(sb.root() / "a.txt"), b = u8(sb.root() / "b.txt");

    auto created = File::open(a, File::Mode::CreateNew);
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->writeAll("one\n", 4), 0);
    EXPECT_EQ(created->sync(), 0);
    // Readable while still open for writing, as on Linux.
    EXPECT_EQ(platform::readWholeFile(a).value_or("?"), "one\n");
    EXPECT_EQ(created->close(), 0);

    EXPECT_EQ(File::open(a, File::Mode::CreateNew).error(), EEXIST);
    EXPECT_EQ(File::open(u8(sb.root()), File::Mode::CreateNew).error(), EEXIST);
    EXPECT_EQ(File::open(u8(sb.root()), File::Mode::Replace).error(), EISDIR);
    EXPECT_EQ(File::open(u8(sb.root() / "missing"), File::Mode::ReadRegular).error(), ENOENT);
    EXPECT_EQ(File::open(u8(sb.root() / "no" / "such" / "dir"), File::Mode::ReadRegular).error(), ENOENT);

    // A rename onto an existing file replaces it (a plain rename fails there on Windows).
    sb.write("b.txt", "old");
    ASSERT_EQ(platform::renameReplacing(a, b), 0);
    EXPECT_EQ(readFile(b), "one\n");
    EXPECT_FALSE(fs::exists(a));

    // A second name never replaces what is there.
    sb.write("c.txt", "c");
    EXPECT_EQ(platform::linkNoReplace(b, u8(sb.root() / "c.txt")), EEXIST);
    EXPECT_EQ(platform::linkNoReplace(b, u8(sb.root() / "d.txt")), 0);
    EXPECT_EQ(readFile(sb.root() / "d.txt"), "one\n");

    EXPECT_EQ(platform::removeFile(b), 0);
    EXPECT_EQ(platform::removeFile(b), ENOENT);
    EXPECT_EQ(platform::makeDirectory(u8(sb.root() / "sub")), 0);
    EXPECT_EQ(platform::makeDirectory(u8(sb.root() / "sub")), EEXIST);
    EXPECT_EQ(platform::makeDirectory(u8(sb.root() / "x" / "y")), ENOENT);
}

TEST(WindowsFiles, KindsStampsAndTimes) {
    Sandbox sb;
    const std::string f = u8(sb.write("f.bin", "12345"));
    EXPECT_EQ(platform::entryKind(f), platform::EntryKind::File);
    EXPECT_EQ(platform::entryKind(u8(sb.root())), platform::EntryKind::Directory);
    EXPECT_EQ(platform::entryKind(u8(sb.root() / "gone")).error(), ENOENT);
    EXPECT_EQ(platform::regularFileStamp(u8(sb.root())).error(), EISDIR);

    {
        auto h = File::open(f, File::Mode::Replace);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->writeAll("abcde", 5), 0);
        ASSERT_EQ(h->setTimes(1700000000), 0);
        // Before 1601 there is no FILETIME.
        EXPECT_EQ(h->setTimes(-20000000000LL), EINVAL);
    }
    auto s1 = platform::regularFileStamp(f);
    ASSERT_TRUE(s1.has_value());
    EXPECT_EQ(s1->size, 5u);
    EXPECT_EQ(s1->modifiedNs, 1700000000LL * 1000000000LL);
    EXPECT_EQ(fs::last_write_time(f).time_since_epoch().count() != 0, true);
    EXPECT_EQ(platform::regularFileStamp(f), s1);

    // Same size, other content and time: the stamp tells them apart.
    {
        auto h = File::open(f, File::Mode::Replace);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->writeAll("vwxyz", 5), 0);
        ASSERT_EQ(h->setTimes(1700000001), 0);
    }
    EXPECT_NE(platform::regularFileStamp(f), s1);
    // Another file of the same size and time has another file number.
    const std::string g = u8(sb.write("g.bin", "vwxyz"));
    {
        auto h = File::open(g, File::Mode::Replace);
        ASSERT_EQ(h->writeAll("vwxyz", 5), 0);
        ASSERT_EQ(h->setTimes(1700000001), 0);
    }
    EXPECT_NE(platform::regularFileStamp(g)->fileId, platform::regularFileStamp(f)->fileId);
}

// The modes the downloader's ".part" files and the replacing writes use.
TEST(WindowsFiles, SharedPartFilesLockAndTruncate) {
    Sandbox sb;
    const std::string part = u8(sb.write("x.part", "leftover"));
    auto a = File::open(part, File::Mode::OpenOrCreate);
    auto b = File::open(part, File::Mode::OpenOrCreate);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->stamp()->size, 8u);  // opened, not emptied
    EXPECT_EQ(a->stamp()->fileId, b->stamp()->fileId);
    ASSERT_EQ(a->tryLock(), 0);
    EXPECT_EQ(b->tryLock(), EWOULDBLOCK);
    ASSERT_EQ(a->truncate(), 0);
    EXPECT_EQ(a->stamp()->size, 0u);
    // The holder renames its file away while the other handle waits: the
    // name then stands for another file.
    ASSERT_EQ(platform::renameReplacing(part, u8(sb.root() / "x")), 0);
    EXPECT_EQ(platform::entryKind(part).error(), ENOENT);
    EXPECT_EQ(a->close(), 0);
    EXPECT_EQ(b->tryLock(), 0);  // released with the closing handle

    auto fresh = File::open(u8(sb.root() / "x"), File::Mode::Fresh);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->stamp()->size, 0u);
    EXPECT_EQ(File::open(u8(sb.root()), File::Mode::Fresh).error(), EISDIR);
    EXPECT_EQ(File::open(u8(sb.root()), File::Mode::ReadRegular).error(), EISDIR);
    EXPECT_EQ(File::open("NUL", File::Mode::ReadRegular).error(), EINVAL);  // a device
    // The lock's way of reading: a plain file, never a folder or device.
    EXPECT_TRUE(File::open(u8(sb.root() / "x"), File::Mode::ReadOwn).has_value());
    EXPECT_EQ(File::open(u8(sb.root()), File::Mode::ReadOwn).error(), EISDIR);
    EXPECT_EQ(File::open("NUL", File::Mode::ReadOwn).error(), EINVAL);
}

TEST(WindowsHash, Sha256OnBCrypt) {
    Sandbox sb;
    struct Case {
        std::string content, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Larger than one read block.
        {std::string(1048577, 'a'), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
    };
    for (const auto& c : cases) {
        auto p = sb.write("h.bin", c.content);
        EXPECT_EQ(sync::sha256File(u8(p)).value_or("error"), c.digest) << c.content.size();
    }
    auto missing = sync::sha256File(u8(sb.root() / "none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();
}

// A process that lives until the test ends it: started suspended.
struct Suspended {
    PROCESS_INFORMATION pi{};
    Suspended() {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        wchar_t cmd[] = L"cmd.exe /c exit 0";
        if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi))
            pi = {};
    }
    ~Suspended() {
        if (!pi.hProcess) return;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    int pid() const { return static_cast<int>(pi.dwProcessId); }
};

TEST(WindowsProcess, LiveAndEndedProcesses) {
    EXPECT_TRUE(platform::isProcessRunning(platform::currentPid()));
    EXPECT_FALSE(platform::isProcessRunning(0));
    EXPECT_FALSE(platform::isProcessRunning(-4));

    int pid = 0;
    {
        Suspended child;
        ASSERT_NE(child.pid(), 0);
        pid = child.pid();
        EXPECT_TRUE(platform::isProcessRunning(pid));
        // Ended while a handle still holds it: no longer running.
        TerminateProcess(child.pi.hProcess, 0);
        WaitForSingleObject(child.pi.hProcess, 5000);
        EXPECT_FALSE(platform::isProcessRunning(pid));
    }
    EXPECT_FALSE(platform::isProcessRunning(pid));
}

// A copy of cmd.exe named like the game, started suspended, is in the
// process snapshot while it lives.
TEST(WindowsProcess, AStandInGameIsSeenInTheProcessSnapshot) {
    Sandbox sb;
    wchar_t sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
    const fs::path game = sb.root() / "acs_x86.exe";
    ASSERT_TRUE(CopyFileW((fs::path(sys) / L"cmd.exe").c_str(), game.c_str(), FALSE));
    const std::vector<std::string_view> only = {"acs_x86.exe"};
    EXPECT_FALSE(platform::anyProcessNamed(only));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + game.wstring() + L"\" /c exit 0";
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    EXPECT_TRUE(platform::anyProcessNamed(only));
    EXPECT_TRUE(platform::anyProcessNamed(platform::gameProgramNames()));
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_FALSE(platform::anyProcessNamed(only));
}

TEST(WindowsProcess, RunCommandCollectsOutputAndStatus) {
    auto r = platform::runCommand("cmd.exe", {"/c", "echo", "hi there"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_NE(r->output.find("hi there"), std::string::npos) << r->output;

    r = platform::runCommand("cmd.exe", {"/c", "exit", "3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitStatus, 3);

    EXPECT_FALSE(platform::runCommand("velkar-no-such-program.exe", {}).has_value());
    EXPECT_TRUE(platform::findProgram("cmd").has_value());
}

TEST(WindowsShell, TempDirExecutableAndOpen) {
    Sandbox sb;
    const std::string dir = u8(sb.mkdir("tmp"));
    sb.set("TMP", dir);
    sb.set("TEMP", dir);
    EXPECT_EQ(test::currentTempFolder(), dir);  // no trailing backslash

    auto exe = platform::executablePath();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(fs::path(*exe).is_absolute()) << *exe;
    EXPECT_EQ(fs::path(*exe).extension(), ".exe");

    // No handler takes this scheme: an error, not a crash or a hang.
    EXPECT_FALSE(platform::openUrl("velkar-no-handler-" + std::to_string(GetCurrentProcessId()) + ":x").has_value());
}

}  // namespace
}  // namespace velkar
