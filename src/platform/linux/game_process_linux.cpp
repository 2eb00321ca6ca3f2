#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/game_process.hpp"
#include "platform/process.hpp"

namespace velkar::platform {
namespace {

// The start of a small /proc file; "" when it can't be read (the process
// may have ended meanwhile).
std::string readHead(const std::string& path, std::size_t max) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string buf(max, '\0');
    ssize_t n = ::read(fd, buf.data(), max);
    ::close(fd);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

}  // namespace

bool anyProcessNamed(const std::vector<std::string_view>& names) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::string comm = readHead(dir + "/comm", 64);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // A game under Proton shows its Windows path as the first argument,
        // whatever the loader put into comm.
        std::string cmd = readHead(dir + "/cmdline", 4096);
        if (auto nul = cmd.find('\0'); nul != std::string::npos) cmd.resize(nul);
        // Only the player's own game counts, and not one that has ended
        // and waits to be reaped: another user's program of that name holds
        // nothing back.
        if (!processIsNamed(comm, cmd, names)) continue;
        const int pid = std::atoi(e->d_name);
        found = processIsOurUser(pid) && isProcessRunning(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace velkar::platform
