#include "support/velkar_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

extern char** environ;

namespace velkar::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string velkarBinary() {
    if (const char* b = std::getenv("VELKAR_BIN"); b && *b) return b;
    return VELKAR_BIN;
}

std::string publisherBinary() { return VELKAR_PUBLISH_BIN; }

std::string sourceDir() { return VELKAR_SOURCE_DIR; }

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
        if (!vars.count(s.substr(0, s.find('=')))) envStrings.push_back(s);
    }
    for (auto& [k, v] : vars)
        if (v) envStrings.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> all = std::move(launch.runner);
    all.push_back(launch.program.empty() ? velkarBinary() : launch.program);
    all.insert(all.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = sandbox_.path();

    pid_ = ::fork();
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        (void)!::chdir(cwd.c_str());
        // A runner (wine, setpriv) is found on the child's PATH.
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

VelkarProcess::~VelkarProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int VelkarProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    do {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return -1;
}

bool VelkarProcess::waitReady(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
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
    if (!reaped_) ::kill(pid_, sig);
    int st = wait(timeout);
    if (st == -1) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
        return -1;
    }
    return st;
}

std::string VelkarProcess::log() const { return readFile(errPath_); }

std::string VelkarProcess::output() const { return readFile(outPath_); }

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
