#include "platform/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/linux/wakeup.hpp"

extern char** environ;

namespace velkar::platform {
using Clock = std::chrono::steady_clock;

bool isProcessRunning(int pid) {
    // kill() with 0 or a negative number addresses process groups; never ask about those.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended already, it only waits to be reaped.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        const std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        auto close = s.rfind(')');
        if (close != std::string::npos && close + 2 < s.size()) {
            char state = s[close + 2];
            if (state == 'Z' || state == 'X') return false;
        }
    }
    return true;
}

std::optional<std::string> processProgramName(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    char buf[4096];
    if (ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf); n > 0 && n < ssize_t(sizeof buf)) {
        std::string path(buf, static_cast<std::size_t>(n));
        // A program replaced on disk while it runs (an update).
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        return path.substr(path.rfind('/') + 1);
    }
    // Another user's process: only its short name can be read.
    int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, 64);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string comm(buf, static_cast<std::size_t>(n));
    if (comm.ends_with('\n')) comm.pop_back();
    if (comm.empty()) return std::nullopt;
    return comm;
}

bool processIsOurUser(int pid) {
    if (pid <= 0) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == ::geteuid();
}

std::optional<std::string> findProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        std::size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(pos, colon - pos);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
        pos = colon + 1;
    }
    return std::nullopt;
}

namespace {

// How long a cancelled child gets to end on SIGTERM before SIGKILL.
constexpr int kTermGraceMs = 1000;

}  // namespace

std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                        const util::Context& ctx) {
    auto exe = findProgram(program);
    if (!exe) return std::nullopt;
    auto wake = std::make_shared<Wakeup>();
    if (wake->fd < 0) return std::nullopt;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Whatever another thread opened without close-on-exec (or is opening
    // right now) stays here: the child starts with 0, 1 and 2 only.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Its own process group, so a cancel reaches what the program starts too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // This process holds SIGINT, SIGTERM and SIGHUP blocked and ignores
    // SIGPIPE (holdQuitRequests); both would pass to the program through
    // exec, and a dialog that never sees SIGTERM outlives its cancel. The
    // program starts with no signal blocked and every one at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    // The child is reaped only below, so its number (and group) cannot be
    // reused while these signals may still be sent.
    auto cancelled = ctx.onCancel([wake] { wake->ring(); });
    CommandResult result;
    bool terminated = false;
    bool killPending = false;  // SIGTERM sent, SIGKILL due at killAt
    Clock::time_point killAt{};
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {wake->fd, POLLIN, 0}};
        int timeout = -1;
        if (killPending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, left));
        }
        int n = ::poll(p, terminated ? 1 : 2, timeout);
        if (n < 0 && errno != EINTR) break;
        if (n == 0 && killPending) {
            ::kill(-pid, SIGKILL);
            killPending = false;
            continue;
        }
        if (!terminated && n > 0 && (p[1].revents & POLLIN)) {
            terminated = true;
            ::kill(-pid, SIGTERM);
            killPending = true;
            killAt = Clock::now() + std::chrono::milliseconds(kTermGraceMs);
        }
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got > 0) {
                result.output.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;  // end of output: the program (and its group) closed it
        }
    }
    ::close(fds[0]);

    // Reap it; a cancelled child that outlives its grace gets SIGKILL.
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, killPending ? WNOHANG : 0);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return result;
        if (r == 0 && Clock::now() >= killAt) {
            ::kill(-pid, SIGKILL);
            killPending = false;
        } else if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    result.exitStatus = WIFEXITED(status) && !terminated ? WEXITSTATUS(status) : -1;
    return result;
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    return std::max(1, CPU_COUNT(&set));
}

}  // namespace velkar::platform
