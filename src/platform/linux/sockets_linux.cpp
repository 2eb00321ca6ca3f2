/*
 * Opens, accepts and closes TCP sockets, and decides whether the other end of a connection belongs
 * to the user running this process. For that, peerIsOurUser reads both addresses of the connection
 * and looks up the owner of the peer's socket, first through a netlink query and then, if that
 * yields nothing, in the /proc table. Both lookups describe the connection from the peer's side,
 * and an unknown owner counts as a stranger.
 */
#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace velkar::platform {

const bool kAcceptByHand = true;

util::Result<NativeSocket> openStreamSocket(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::fail(std::system_category().message(errno));
    return fd;
}

// accept4 rather than accept: the new socket is close-on-exec from its first
// moment, so no child process started meanwhile can inherit it.
std::expected<NativeSocket, AcceptFailure> acceptConnection(NativeSocket listener) {
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // ECONNABORTED means this one client gave up while queued; others may still be waiting, so the
    // caller can try again at once.
    if (errno == EINTR || errno == ECONNABORTED) return std::unexpected(AcceptFailure::Retry);
    // Here the connection can stay queued while descriptors or memory are short, so an immediate
    // retry would likely fail the same way. That is why it is told apart from Retry.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return std::unexpected(AcceptFailure::OutOfResources);
    // Covers EAGAIN from a non-blocking listener and also the remaining errors.
    return std::unexpected(AcceptFailure::NoneWaiting);
}

void closeSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

namespace {

struct Ends {
    sockaddr_storage ours{}, peer{};
};

// The owner of the peer's socket (source: the peer, destination: us), asked
// of the kernel for exactly that socket.
std::optional<unsigned> ownerBySockDiag(const Ends& e) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // After one second recv fails, n is -1, the loop is skipped and the owner stays unknown.
    const timeval wait{1, 0};  // the kernel answers at once; never hang an I/O thread
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<__u8>(e.peer.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Sets every state bit, so the socket's TCP state doesn't keep it from being found.
    msg.req.idiag_states = ~0u;
    // No cookie is known for the peer's socket; this value makes the kernel match by addresses and
    // ports alone.
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (e.peer.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(e.peer);
        const auto& o = reinterpret_cast<const sockaddr_in&>(e.ours);
        // The peer is the source: for a client on port 50000 connected to our 8080, the query is
        // 50000 to 8080. Swapped, it would find our own socket and report our own user. Ports stay
        // in network byte order, as the kernel expects them.
        msg.req.id.idiag_sport = p.sin_port;
        msg.req.id.idiag_dport = o.sin_port;
        std::memcpy(msg.req.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(msg.req.id.idiag_dst, &o.sin_addr, sizeof o.sin_addr);
    } else {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(e.peer);
        const auto& o = reinterpret_cast<const sockaddr_in6&>(e.ours);
        msg.req.id.idiag_sport = p.sin6_port;
        msg.req.id.idiag_dport = o.sin6_port;
        std::memcpy(msg.req.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(msg.req.id.idiag_dst, &o.sin6_addr, sizeof o.sin6_addr);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> uid;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
        // The alignment allows the buffer to be read as nlmsghdr.
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end: not found
            // Checked before the cast, so idiag_uid is never read from a message too short to hold
            // it.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            break;
        }
    }
    ::close(fd);
    return uid;
}

// The port is converted to host order, while the address is passed as its raw bytes in network
// order. Whatever isn't AF_INET is read as IPv6, which relies on the family check in
// peerIsOurUser.
std::string tableForm(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return socketTableForm(&v4.sin_addr, 4, ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    return socketTableForm(&v6.sin6_addr, 16, ntohs(v6.sin6_port));
}

// Where the kernel has no sock_diag (a stripped-down container).
std::optional<unsigned> ownerByProcTable(const Ends& e) {
    auto table = readWholeFile(e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", 64 << 20);
    if (!table) return std::nullopt;
    // Peer first, then us, the same direction as in the netlink query.
    return socketOwnerInTable(*table, tableForm(e.peer), tableForm(e.ours));
}

}  // namespace

// Returns false whenever an address or the owner can't be determined, so a failure never passes
// for a match.
bool peerIsOurUser(NativeSocket s) {
    Ends e;
    socklen_t ol = sizeof e.ours, pl = sizeof e.peer;
    const int fd = static_cast<int>(s);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.ours), &ol) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &pl) != 0)
        return false;
    // Both lookups treat a family other than AF_INET as IPv6, so others must be turned away here.
    if (e.peer.ss_family != AF_INET && e.peer.ss_family != AF_INET6) return false;
    auto uid = ownerBySockDiag(e);
    if (!uid) uid = ownerByProcTable(e);
    // The optional is tested first because 0 is a real user number, root, and can't stand for "not
    // found".
    return uid && *uid == ::geteuid();
}

}  // namespace velkar::platform
