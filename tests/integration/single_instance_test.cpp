// Start-up of the real executable: the lock, a second start, the first-run step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/env_sandbox.hpp"
#include "support/velkar_process.hpp"

namespace velkar {
namespace {

using testing::EnvSandbox;
using test::freePort;
namespace fs = std::filesystem;

// Starts the executable with the sandbox as temp, config and home folders;
// its standard error goes to errFile.
pid_t start(const EnvSandbox& sb, int port, const fs::path& errFile) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("VELKAR_PORT", std::to_string(port).c_str(), 1);
        ::setenv("VELKAR_CONFIG_DIR", (sb.root() / "cfg").c_str(), 1);
        ::setenv("TMPDIR", sb.root().c_str(), 1);
        ::setenv("HOME", (sb.root() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (sb.root() / "xdg").c_str(), 1);
        int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::execl(VELKAR_BIN, VELKAR_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(SingleInstance, SecondStartEndsAndFirstRunClearsAutostart) {
    EnvSandbox sb;
    sb.write("xdg/autostart/Velkar.desktop", "[Desktop Entry]\n");  // left from an earlier install
    const int port = freePort();
    const fs::path lock = sb.root() / "velkar.lock";
    pid_t first = start(sb, port, sb.root() / "first.err");
    for (int i = 0; i < 200 && EnvSandbox::read(sb.root() / "first.err").find("Starte Tray") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(EnvSandbox::read(lock), std::to_string(first) + "\n");
    const std::string cfg = EnvSandbox::read(sb.root() / "cfg" / "config.json");
    EXPECT_NE(cfg.find("\"configured\": true"), std::string::npos) << cfg;
    EXPECT_FALSE(fs::exists(sb.root() / "xdg/autostart/Velkar.desktop"));

    pid_t second = start(sb, port, sb.root() / "second.err");
    int status = -1;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(EnvSandbox::read(sb.root() / "second.err").find("Eine Instanz läuft bereits — Programmende."),
              std::string::npos);
    EXPECT_EQ(EnvSandbox::read(lock), std::to_string(first) + "\n");

    ::kill(first, SIGTERM);
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(lock));  // removed on the way out
}

}  // namespace
}  // namespace velkar
