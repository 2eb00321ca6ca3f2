/*
 * Runs a program under test as a child process. start() builds its environment and arguments,
 * forks, and executes it in the sandbox folder with its output going to files there; the other
 * methods probe its port, signal it, reap it and read those files back. wait() is where an exit
 * status is recorded, so stop() and waitReady() both go through it. With a terminal, a reader
 * thread gathers what the child writes into a text shared under a mutex, and callers wait on its
 * condition variable until the wanted words arrive.
 */
#include "support/velkar_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <map>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace velkar::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parent's side of a pseudo-terminal, read as the child writes to it.
struct VelkarProcess::Terminal {
    int master = -1;
    // Held open here until the process has ended: a read of a master whose
    // other side nobody holds fails at once, also before the child opened it.
    int slave = -1;
    // Guards text and closed, which the reader thread changes while the test reads them; cv is
    // notified after each change.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string text;
    bool closed = false;
    std::thread reader;

    // The order matters: closing the slave lets the reader's blocking read end, the join waits for
    // that, and only then can the master go, which the reader was using.
    ~Terminal() {
        drain();
        if (reader.joinable()) reader.join();
        if (master >= 0) ::close(master);
    }
    // Once the process has ended: lets the reader take what is left and stop.
    void drain() {
        // exchange leaves -1 behind, so the destructor's call after the one in wait() does not
        // close the descriptor twice.
        if (slave >= 0) ::close(std::exchange(slave, -1));
        std::unique_lock lk(mu);
        // Bounded, since a surviving grandchild that holds the slave would keep the reader from
        // its end. If no reader was started, this returns at once.
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return closed || !reader.joinable(); });
    }
    void read() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Locked only after the blocking read, so a silent child does not hold up
            // terminalText() or waitForTerminal().
            std::lock_guard lk(mu);
            if (n <= 0) {
                closed = true;  // EIO once every holder of the other side has ended
                cv.notify_all();
                return;
            }
            text.append(buf, static_cast<std::size_t>(n));
            cv.notify_all();
        }
    }
};

// The environment variable wins over the path compiled in; an empty value counts as unset.
std::string velkarBinary() {
    if (const char* b = std::getenv("VELKAR_BIN"); b && *b) return b;
    return VELKAR_BIN;
}

std::string publisherBinary() { return VELKAR_PUBLISH_BIN; }

std::string sourceDir() { return VELKAR_SOURCE_DIR; }

// Members are initialised in the order of their declaration: own_ comes before sandbox_, so the
// reference binds to a sandbox that already exists.
VelkarProcess::VelkarProcess(Launch launch) : own_(std::make_unique<Sandbox>()), sandbox_(*own_) {
    start(std::move(launch));
}

VelkarProcess::VelkarProcess(const Sandbox& sandbox, Launch launch) : sandbox_(sandbox) { start(std::move(launch)); }

void VelkarProcess::start(Launch launch) {
    // Several processes may share one sandbox: each keeps its own output.
    static std::atomic<int> started{0};
    const std::string n = std::to_string(++started);
    outPath_ = sandbox_ / ("process-" + n + ".out");
    errPath_ = sandbox_ / ("process-" + n + ".err");
    port_ = launch.port ? launch.port : freePort();

    // Three layers, the later one winning: these defaults, the sandbox's variables, then the
    // launch's. nullopt keeps a variable from the child even when the test runner has it set.
    std::map<std::string, std::optional<std::string>> vars = {
        {"VELKAR_PORT", std::to_string(port_)},
        {"VELKAR_SYNC_URL", "http://127.0.0.1:9"},  // nothing listens: no traffic leaves loopback
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"APPDATA", std::nullopt},
        {"ALLOW_ORIGINS", std::nullopt},
        {"PORT", std::nullopt},
        {"VELKAR_HASH_CACHE", std::nullopt},
        {"AC_AUTOSYNC_INTERVAL_MIN", std::nullopt},
    };
    for (auto& [k, v] : sandbox_.environment()) vars[k] = v;
    for (auto& [k, v] : launch.env) vars[k] = v;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // Inherited variables that vars names are left out, so no name reaches the child twice:
        // PORT=8080 is looked up as PORT and dropped.
        if (!vars.count(s.substr(0, s.find('=')))) envStrings.push_back(s);
    }
    for (auto& [k, v] : vars)
        if (v) envStrings.push_back(k + "=" + *v);
    std::vector<char*> envp;
    // envp and argv only point into envStrings and all, so those must be complete by now and stay
    // unchanged until the exec.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> all = std::move(launch.runner);
    all.push_back(launch.program.empty() ? velkarBinary() : launch.program);
    all.insert(all.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = sandbox_.path();

    std::string slaveName;
    if (launch.terminal) {
        terminal_ = std::make_unique<Terminal>();
        // O_NOCTTY keeps the test runner from taking this as its own controlling terminal.
        // O_CLOEXEC keeps these descriptors out of executed programs, where a spare slave would
        // delay the end the reader waits for.
        terminal_->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_->master < 0 || ::grantpt(terminal_->master) != 0 || ::unlockpt(terminal_->master) != 0) return;
        slaveName = ::ptsname(terminal_->master);
        terminal_->slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!slaveName.empty()) {
            // A session of its own whose controlling terminal is the slave.
            ::setsid();
            // Opened anew after setsid(), since only a session leader without a controlling
            // terminal can acquire one.
            const int tty = ::open(slaveName.c_str(), O_RDWR);
            ::ioctl(tty, TIOCSCTTY, 0);
            const winsize size{.ws_row = 30, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
            ::ioctl(tty, TIOCSWINSZ, &size);
            in = err = tty;
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        (void)!::chdir(cwd.c_str());
        // A runner (wine, setpriv) is found on the child's PATH.
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The raw pointer stays valid for the thread's whole life, because ~Terminal joins it.
    if (terminal_) terminal_->reader = std::thread([t = terminal_.get()] { t->read(); });
}

std::string VelkarProcess::terminalText() const {
    if (!terminal_) return {};
    std::lock_guard lk(terminal_->mu);
    return terminal_->text;
}

bool VelkarProcess::waitForTerminal(std::string_view text, std::size_t from, std::chrono::milliseconds timeout) const {
    if (!terminal_) return false;
    std::unique_lock lk(terminal_->mu);
    // Needs mu held. Matches start at byte `from` or later: after "ready" at byte 0, from = 5
    // finds only a second one.
    auto found = [&] { return terminal_->text.size() > from && terminal_->text.find(text, from) != std::string::npos; };
    terminal_->cv.wait_for(lk, timeout, [&] { return found() || terminal_->closed; });
    // Looked up once more, so text that arrived just before the terminal closed still counts.
    return found();
}

void VelkarProcess::typeOnTerminal(std::string_view keys) const {
    if (terminal_) (void)!::write(terminal_->master, keys.data(), keys.size());
}

VelkarProcess::~VelkarProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Asks at least once, so a timeout of 0 is a plain check. The status is kept, because a reaped
// child can't be waited for again.
int VelkarProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    do {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            // An exit with 3 gives 3, an end by SIGKILL (9) gives 137. A failed exec shows up as
            // 127.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            if (terminal_) terminal_->drain();
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return -1;
}

bool VelkarProcess::waitReady(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Checked before each connect, so a child that died early gives false at once instead of
        // using up the timeout.
        if (wait(std::chrono::milliseconds(0)) != -1) return false;
        int fd = connectLoopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int VelkarProcess::stop(int sig, std::chrono::milliseconds timeout) {
    // A reaped child's pid may already belong to another process, so it gets no signal; wait()
    // then returns the kept status.
    if (!reaped_) ::kill(pid_, sig);
    int st = wait(timeout);
    if (st == -1) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child, so the destructor has nothing left to do. The caller still gets
        // -1, while a later wait() returns 137.
        wait(std::chrono::seconds(5));
        return -1;
    }
    return st;
}

std::string VelkarProcess::log() const { return readFile(errPath_); }

std::string VelkarProcess::output() const { return readFile(outPath_); }

// The files are read while p still lives, since without a given sandbox they lie in the one p
// owns. After a timeout they hold partial output, and p's destructor kills the program.
Ran runToEnd(const Sandbox* sandbox, Launch launch) {
    auto p = sandbox ? std::make_unique<VelkarProcess>(*sandbox, std::move(launch))
                     : std::make_unique<VelkarProcess>(std::move(launch));
    Ran r;
    r.status = p->wait(std::chrono::seconds(120));
    r.out = p->output();
    r.err = p->log();
    return r;
}

}  // namespace velkar::test
