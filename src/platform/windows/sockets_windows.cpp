/*
 * Opens, accepts and closes TCP sockets through Winsock and hands each handle out as a
 * NativeSocket, to be given back to closeSocket. Winsock must already be started, as nothing here
 * calls WSAStartup. A failed open carries the system's error text, while a failed accept is sorted
 * into three reasons the caller can act on.
 */
#include "platform/sockets.hpp"

#include <winsock2.h>
#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

const bool kAcceptByHand = false;

util::Result<NativeSocket> openStreamSocket(int family) {
    // Overlapped, as Asio's I/O completion port wants it.
    SOCKET s =
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return util::fail(win::errorText(static_cast<DWORD>(WSAGetLastError())));
    return static_cast<NativeSocket>(s);
}

std::expected<NativeSocket, AcceptFailure> acceptConnection(NativeSocket listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        switch (WSAGetLastError()) {
            // These concern one call or one connection, such as a peer that reset before it was
            // accepted; the listener still works.
            case WSAEINTR:
            case WSAECONNRESET: return std::unexpected(AcceptFailure::Retry);
            case WSAEMFILE:
            case WSAENOBUFS: return std::unexpected(AcceptFailure::OutOfResources);
            // WSAEWOULDBLOCK, a non-blocking listener's answer when its queue is empty, lands here
            // with every code not named above.
            default: return std::unexpected(AcceptFailure::NoneWaiting);
        }
    }
    // Inherits the listener's non-blocking mode; inheritance is switched off
    // here, as the listener's own is.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<NativeSocket>(s);
}

void closeSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace velkar::platform
