// Stream sockets below Asio, for a listener whose sockets no child process
// ever inherits (Linux: close-on-exec from the first moment; Windows: not
// inheritable).
#pragma once

#include <cstdint>
#include <expected>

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

// Whether a listener should wait for readiness and take connections with
// acceptConnection. Linux: yes, the only way to a socket that is
// close-on-exec from its first moment. Windows: no, a readiness wait on a
// listening socket is not available with I/O completion ports; the usual
// asynchronous accept is safe there since child processes are started with
// an explicit list of the handles they inherit.
extern const bool kAcceptByHand;

}  // namespace velkar::platform
