// Whose is the other end of a loopback connection: the kernel's answer for
// a connection of this user and of another, and the table form read when
// the kernel has no socket diagnostics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.hpp"
#include "platform/sockets.hpp"

using namespace velkar;

namespace {

struct Listening {
    int fd = -1;
    sockaddr_in at{};
    Listening() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            ADD_FAILURE() << "no listener";
    }
    ~Listening() { ::close(fd); }
};

// Connects as uid (-1: this process's user) from a child process, which
// stays until the accepted side has been looked at.
bool acceptedIsOurs(const Listening& l, int uid) {
    int hold[2];
    if (::pipe(hold) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(1);
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<const sockaddr*>(&l.at), sizeof l.at) != 0) ::_exit(1);
        char b;
        (void)::read(hold[0], &b, 1);  // until the parent has looked
        ::_exit(0);
    }
    const int a = ::accept(l.fd, nullptr, nullptr);
    const bool ours = platform::peerIsOurUser(a);
    (void)::write(hold[1], "x", 1);
    ::close(a);
    ::close(hold[0]);
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);
    return ours;
}

}  // namespace

TEST(PeerUser, TheKernelTellsWhoseTheOtherEndIs) {
    Listening l;
    EXPECT_TRUE(acceptedIsOurs(l, -1));
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    EXPECT_FALSE(acceptedIsOurs(l, 65534));
}

TEST(PeerUser, TheTableFormFindsTheSocketByBothAddresses) {
    // The shape of /proc/net/tcp: the peer's socket is the row whose local
    // address is the peer and whose remote address is us.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
        "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1 0\n"
        "   3: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4 1 0\n";
    EXPECT_EQ(platform::socketOwnerInTable(table, "0100007F:C350", "0100007F:1F90"), 65534u);
    EXPECT_EQ(platform::socketOwnerInTable(table, "0100007F:1F90", "0100007F:C350"), 0u);
    EXPECT_EQ(platform::socketOwnerInTable(table, "0100007F:C351", "0100007F:1F90"), 1000u);
    EXPECT_FALSE(platform::socketOwnerInTable(table, "0100007F:C352", "0100007F:1F90"));
    EXPECT_FALSE(platform::socketOwnerInTable("", "0100007F:C350", "0100007F:1F90"));

    // And the kernel's own table, for a connection of this process.
    Listening l;
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&l.at), sizeof l.at), 0);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(ntohs(mine.sin_port)));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(ntohs(l.at.sin_port)));
    auto proc = platform::readWholeFile("/proc/net/tcp");
    ASSERT_TRUE(proc);
    EXPECT_EQ(platform::socketOwnerInTable(*proc, local, remote), ::geteuid());
    ::close(c);
}
