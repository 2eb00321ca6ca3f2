/*
 * Forks a dbus-daemon listening in the object's own temporary folder and waits on a pipe for the
 * line that shows it is ready. The destructor ends and reaps the daemon before the folder, a
 * member, is removed.
 */
#include "support/private_bus.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkar::test {

PrivateBus::PrivateBus() {
    address_ = "unix:path=" + (dir_ / "bus");
    // The daemon prints its address once it accepts connections.
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 ("--address=" + address_).c_str(), ("--print-address=" + std::to_string(ready[1])).c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // Stays something other than a line feed if the daemon fails: its exit closes the last write
    // end, read returns 0 and up_ is false.
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(ready[0]);
    up_ = c == '\n';
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace velkar::test
