#include "platform/quit_request.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

namespace velkar::platform {
namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Parallel downloads and many page connections need more than the usual
// 1024 descriptors; take what the hard limit allows.
void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

void prepareProcess() {
    // Blocked in every thread (threads inherit the mask) and taken by sigwait.
    const sigset_t quit = quitSignals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
}

void waitForQuitRequest() {
    const sigset_t quit = quitSignals();
    int sig = 0;
    sigwait(&quit, &sig);
}

}  // namespace velkar::platform
