#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.hpp"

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

namespace {

// The system's table of TCP connections with their owning processes.
template <typename Table>
std::string connectionTable(ULONG family) {
    std::string buf(16 * 1024, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        const DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (r == NO_ERROR) return buf;
        if (r != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.assign(size + 4096, '\0');  // grown meanwhile: a little more
    }
    return {};
}

// The process that owns the socket going from peer to ours; 0 when none is found.
DWORD owningProcess(const sockaddr_storage& ours, const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& o = reinterpret_cast<const sockaddr_in&>(ours);
        const std::string buf = connectionTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
        if (buf.empty()) return 0;
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& row = t->table[i];
            // Ports are in network order in the low 16 bits.
            if (row.dwLocalAddr == p.sin_addr.s_addr && (row.dwLocalPort & 0xFFFF) == p.sin_port &&
                row.dwRemoteAddr == o.sin_addr.s_addr && (row.dwRemotePort & 0xFFFF) == o.sin_port)
                return row.dwOwningPid;
        }
        return 0;
    }
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& o = reinterpret_cast<const sockaddr_in6&>(ours);
    const std::string buf = connectionTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (buf.empty()) return 0;
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        if (std::memcmp(row.ucLocalAddr, &p.sin6_addr, 16) == 0 && (row.dwLocalPort & 0xFFFF) == p.sin6_port &&
            std::memcmp(row.ucRemoteAddr, &o.sin6_addr, 16) == 0 && (row.dwRemotePort & 0xFFFF) == o.sin6_port)
            return row.dwOwningPid;
    }
    return 0;
}

bool underWine() {
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// A file of the host's /proc, read through wine's drive Z: (its size shows as 0).
std::string hostProcFile(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (out.size() < (64u << 20) && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
}

// Under wine the system's table knows only wine's own processes; a client
// of the host (a browser, a test) is found in the host's table instead and
// compared with the host user wine runs as.
bool hostPeerIsOurs(const sockaddr_storage& ours, const sockaddr_storage& peer) {
    auto form = [](const sockaddr_storage& a) {
        if (a.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
            return socketTableForm(&v4.sin_addr, 4, ntohs(v4.sin_port));
        }
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        return socketTableForm(&v6.sin6_addr, 16, ntohs(v6.sin6_port));
    };
    const std::string table = hostProcFile(peer.ss_family == AF_INET ? L"Z:\\proc\\net\\tcp" : L"Z:\\proc\\net\\tcp6");
    const auto owner = socketOwnerInTable(table, form(peer), form(ours));
    // "Uid:\t<real>\t<effective>\t…" of wine's own process.
    const std::string status = hostProcFile(L"Z:\\proc\\self\\status");
    const auto at = status.find("\nUid:");
    if (!owner || at == std::string::npos) return false;
    unsigned real = 0, effective = 0;
    if (std::sscanf(status.c_str() + at + 5, "%u %u", &real, &effective) != 2) return false;
    return *owner == effective;
}

}  // namespace

bool peerIsOurUser(NativeSocket s) {
    sockaddr_storage ours{}, peer{};
    int ol = sizeof ours, pl = sizeof peer;
    const SOCKET sock = static_cast<SOCKET>(s);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ours), &ol) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return false;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return false;
    const DWORD pid = owningProcess(ours, peer);
    if (pid == 0 && underWine()) return hostPeerIsOurs(ours, peer);
    return pid != 0 && processIsOurUser(static_cast<int>(pid));
}

}  // namespace velkar::platform
