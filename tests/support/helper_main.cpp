// The test suite's helper process (see helper_process.hpp):
//   pid                 prints its process number and ends
//   hold <file>         writes its number and a line feed to <file>, then
//                       waits until it is ended (at most ten minutes)
//   open <file> <ready>
//                       reads <file> and keeps it open as a program that uses
//                       it does (on Windows: not to be replaced or deleted),
//                       writes <ready>, then waits until it is ended
//   race <tmp> <dir> <rounds>
//                       with <tmp> as its temporary folder, for each round r:
//                       says it is ready (<dir>/ready.<r>.<pid>), waits for
//                       <dir>/go.<r>, asks for the single-instance lock,
//                       writes Y, N or E to <dir>/answer.<r>.<pid>, and waits
//                       for <dir>/done.<r>
//   ask <tmp>           with <tmp> as its temporary folder, asks for the
//                       single-instance lock once and prints Y, N or E
//   save-config <file> <letter> <rounds>
//                       saves a config.json whose root is a long run of
//                       <letter>, <rounds> times over; status 1 when a save failed
//   tray-icons          (Windows) prints how many icons wine's own tray
//                       window shows
//   balloon-click       (Windows) tells Velkar's tray window that its
//                       balloon was clicked, as the shell does; status 1
//                       when there is no such window, 3 when no notice
//                       took the click
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "shell/config_store.hpp"
#include "shell/instance_lock.hpp"
#include "support/sandbox.hpp"
#include "util/path.hpp"

using namespace velkar;
namespace fs = std::filesystem;

namespace {

// Polls, so that no two processes need to share anything but a folder.
bool waitFor(const fs::path& p) {
    for (int i = 0; i < 120000; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool put(const fs::path& p, const std::string& text) {
    return platform::replaceFile(util::utf8Of(p), text, {.privateTemp = true}).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string own = std::to_string(platform::currentPid());
    if (mode == "pid" && argc == 2) {
        std::printf("%s\n", own.c_str());
        return 0;
    }
    if (mode == "hold" && argc == 3) {
        if (!put(util::pathFromUtf8(argv[2]), own + "\n")) return 1;
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "open" && argc == 4) {
        std::ifstream held(util::pathFromUtf8(argv[2]), std::ios::binary);
        if (!held || held.get() == EOF) return 1;
        if (!put(util::pathFromUtf8(argv[3]), own + "\n")) return 1;
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "race" && argc == 5) {
        // Set here: a child under wine gets the prefix's temporary folder, not its parent's.
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) test::setEnvironment(name, argv[2]);
        const fs::path dir = util::pathFromUtf8(argv[3]);
        const int rounds = std::atoi(argv[4]);
        for (int round = 0; round < rounds; ++round) {
            const std::string r = std::to_string(round);
            if (!put(dir / ("ready." + r + "." + own), "")) return 1;
            if (!waitFor(dir / ("go." + r))) return 1;
            auto got = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
            if (!put(dir / ("answer." + r + "." + own), !got ? "E" : (*got ? "Y" : "N"))) return 1;
            if (!waitFor(dir / ("done." + r))) return 1;
        }
        return 0;
    }
    if (mode == "ask" && argc == 3) {
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) test::setEnvironment(name, argv[2]);
        auto got = shell::ensureSingleInstance(shell::lockFilePath(test::currentTempFolder()));
        std::printf("%s\n", !got ? "E" : (*got ? "Y" : "N"));
        return 0;
    }
    if (mode == "save-config" && argc == 5) {
        shell::ConfigStore store(argv[2]);
        shell::Config cfg;
        cfg.AssettoCorsaDir = std::string(64 * 1024, argv[3][0]);  // many writes per save
        bool ok = true;
        for (int i = std::atoi(argv[4]); i > 0; --i) ok = store.save(cfg).has_value() && ok;
        return ok ? 0 : 1;
    }
#ifdef _WIN32
    if (mode == "tray-icons" && argc == 2) {
        int icons = 0;
        if (HWND tray = FindWindowW(nullptr, L"Wine System Tray")) {
            EnumChildWindows(
                tray,
                [](HWND child, LPARAM count) {
                    wchar_t name[64] = {};
                    GetClassNameW(child, name, 64);
                    if (std::wstring(name) == L"__winex11_tray_icon") ++*reinterpret_cast<int*>(count);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&icons));
        }
        std::printf("%d\n", icons);
        return 0;
    }
    if (mode == "balloon-click" && argc == 2) {
        HWND tray = FindWindowW(L"VelkarTrayWnd", nullptr);
        if (!tray) return 1;
        // The icon's callback message with NIN_BALLOONUSERCLICK.
        return SendMessageW(tray, WM_USER + 1, 1, WM_USER + 5) == 1 ? 0 : 3;
    }
#endif
    std::fprintf(stderr,
                 "usage: velkar_test_helper pid | hold <file> | open <file> <ready> | race <tmp> <dir> <rounds> | ask <tmp> | "
                 "save-config <file> <letter> <rounds> | tray-icons | balloon-click\n");
    return 2;
}
