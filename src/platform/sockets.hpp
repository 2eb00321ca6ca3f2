// Stream sockets below Asio, for a listener whose sockets no child process
// ever inherits (Linux: close-on-exec from the first moment; Windows: not
// inheritable).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::platform {

// A descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::intptr_t;

// A new TCP socket of this address family (AF_INET, AF_INET6).
util::Result<NativeSocket> openStreamSocket(int family);

enum class AcceptFailure {
    Retry,           // interrupted, or the peer gave up meanwhile: accept again
    NoneWaiting,     // no connection waits (or the listener failed)
    OutOfResources,  // no descriptors or buffers left: try again a little later
};
// Takes one waiting connection from a non-blocking listener; the new socket
// is non-blocking as well.
std::expected<NativeSocket, AcceptFailure> acceptConnection(NativeSocket listener);

void closeSocket(NativeSocket s);

// Whether the other end of a connected loopback TCP socket belongs to the
// user this process runs as: the loopback port is open to every account on
// the machine. Linux: the owner of the peer's socket (sock_diag, else
// /proc/net/tcp and tcp6); Windows: the user of the process that owns it
// (GetExtendedTcpTable, then its token). False when it can't be told.
bool peerIsOurUser(NativeSocket s);

// From the text of /proc/net/tcp or /proc/net/tcp6: the owner uid of the
// socket whose local and remote addresses read exactly as given (in that
// table's form, "0100007F:1F90"). Portable, so it is tested everywhere.
std::optional<unsigned> socketOwnerInTable(std::string_view table, std::string_view local, std::string_view remote);
// An address (4 or 16 bytes as they lie in a sockaddr) and a port (in host
// order) in that table's form: each 32-bit word of the address as it lies in
// memory, in upper-case hexadecimal, then ":" and the port.
std::string socketTableForm(const void* address, std::size_t size, unsigned port);

// Whether a listener should wait for readiness and take connections with
// acceptConnection. Linux: yes, the only way to a socket that is
// close-on-exec from its first moment. Windows: no, a readiness wait on a
// listening socket is not available with I/O completion ports; the usual
// asynchronous accept is safe there since child processes are started with
// an explicit list of the handles they inherit.
extern const bool kAcceptByHand;

}  // namespace velkar::platform
