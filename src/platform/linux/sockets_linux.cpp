#include "platform/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
    if (errno == EINTR || errno == ECONNABORTED) return std::unexpected(AcceptFailure::Retry);
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return std::unexpected(AcceptFailure::OutOfResources);
    return std::unexpected(AcceptFailure::NoneWaiting);
}

void closeSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

}  // namespace velkar::platform
