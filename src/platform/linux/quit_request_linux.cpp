#include "platform/quit_request.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <csignal>

namespace velkar::platform {
namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal or SSH session: the same orderly end. Under nohup it
    // stays ignored, and an ignored signal is never held.
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void holdQuitRequests() {
    const sigset_t quit = quitSignals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool waitForQuitRequest(std::chrono::milliseconds timeout) {
    const sigset_t quit = quitSignals();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec tick{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::nanoseconds(timeout - secs).count())};
    return sigtimedwait(&quit, nullptr, &tick) > 0;
}

void wakeQuitWaiter(std::jthread& waiter) { pthread_kill(waiter.native_handle(), SIGTERM); }

void raiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace velkar::platform
