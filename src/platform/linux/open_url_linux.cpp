#include "platform/open_url.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace velkar::platform {

util::Status openUrl(const std::string& url) {
    auto exe = findProgram("xdg-open");
    if (!exe) return util::fail("xdg-open nicht gefunden");

    // Everything the children need is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::string arg0 = "xdg-open", arg1 = url;
    std::vector<char*> argv{arg0.data(), arg1.data(), nullptr};
    // The launcher starts with no signal blocked and none ignored: what this
    // process holds (SIGINT, SIGTERM, SIGHUP blocked, SIGPIPE ignored) would
    // pass through exec to the browser.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;

    // Fork twice so the browser launcher is re-parented to init and never
    // becomes our zombie; the middle child is reaped right here.
    pid_t child = ::fork();
    if (child < 0) return util::fail("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // Only standard input, output and error go to the browser: no
            // socket, pipe or file of ours, whatever its close-on-exec flag.
            ::close_range(3, ~0U, 0);
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL, STOP: refused, harmless
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(exe->c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::fail("xdg-open konnte nicht gestartet werden");
    return {};
}

}  // namespace velkar::platform
