// What programs Velkar starts inherit of its own signal state: nothing. The
// process holds SIGINT, SIGTERM and SIGHUP blocked and ignores SIGPIPE; a
// picker that inherited that would never end on the SIGTERM of a cancel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/open_url.hpp"
#include "platform/process.hpp"
#include "support/isolated_test.hpp"

namespace velkar {
namespace {

// The "SigBlk" and "SigIgn" masks of a /proc/<pid>/status text, by name,
// for the standard signals 1 to 31: glibc's posix_spawn leaves its own two
// real-time signals (32, 33) ignored in every child, beyond our reach.
std::map<std::string, unsigned long long> signalMasks(const std::string& status) {
    std::map<std::string, unsigned long long> out;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
            out[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffULL;
    return out;
}

// This thread as Velkar's threads are: quit signals blocked, SIGPIPE ignored.
struct HeldSignals {
    sigset_t old{};
    struct sigaction oldPipe {};
    HeldSignals() {
        sigset_t quit;
        sigemptyset(&quit);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit, sig);
        pthread_sigmask(SIG_BLOCK, &quit, &old);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &oldPipe);
    }
    ~HeldSignals() {
        sigaction(SIGPIPE, &oldPipe, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

class ChildSignals : public test::IsolatedTest {};

TEST_F(ChildSignals, StartedProgramsBlockAndIgnoreNothing) {
    // A stand-in for xdg-open that reports its own state. It reads the status
    // with builtins only: a child of the shell (cat) would race the shell's
    // own fork, during which it holds every signal blocked for a moment.
    const auto bin = sb.mkdir("bin");
    const auto report = sb.root() / "xdg-open.status";
    sb.write("bin/xdg-open", "#!/bin/sh\nwhile IFS= read -r l; do printf '%s\\n' \"$l\"; done < /proc/$$/status > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" " + report.string() + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    sb.set("PATH", bin.string() + ":" + std::getenv("PATH"));

    struct Launcher {
        const char* name;
        std::function<std::string()> statusOfChild;
    } launchers[] = {
        {"runCommand (the file pickers)",
         [] {
             auto r = platform::runCommand("cat", {"/proc/self/status"});
             return r ? r->output : std::string();
         }},
        {"openUrl (the browser)",
         [&] {
             if (!platform::openUrl("http://localhost:1/")) return std::string();
             // Started and not waited for: the report appears when it has run.
             for (int i = 0; i < 500 && !test::exists(report); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return test::readFile(report);
         }},
    };
    HeldSignals held;
    for (const auto& l : launchers) {
        SCOPED_TRACE(l.name);
        auto masks = signalMasks(l.statusOfChild());
        ASSERT_EQ(masks.size(), 2u);
        EXPECT_EQ(masks["SigBlk"], 0u);
        EXPECT_EQ(masks["SigIgn"], 0u);
    }
}

}  // namespace
}  // namespace velkar
