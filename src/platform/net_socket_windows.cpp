// TCP connections over Winsock (ws2_32, a system DLL). Sockets are
// non-blocking and every wait goes through select().
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>

#include "net_socket.h"

namespace {

bool winsockStarted = false;

int StartWinsock() {
    if (!winsockStarted) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return 0;
        }
        winsockStarted = true;
    }
    return 1;
}

ULONGLONG NowMs() {
    return GetTickCount64();
}

DWORD RemainingMs(ULONGLONG deadlineMs) {
    ULONGLONG now = NowMs();
    return now >= deadlineMs ? 0 : static_cast<DWORD>(deadlineMs - now);
}

timeval TimeValue(DWORD milliseconds) {
    timeval value;
    value.tv_sec = static_cast<long>(milliseconds / 1000);
    value.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
    return value;
}

NetConnectFailure ClassifyConnectError(int errorCode) {
    switch (errorCode) {
    case WSAECONNREFUSED:
        return NET_REFUSED;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
        return NET_UNREACHABLE;
    case WSAETIMEDOUT:
        return NET_CONNECT_TIMED_OUT;
    default:
        return NET_CONNECT_FAILED;
    }
}

// Connects one socket to one address within the deadline. Returns the
// socket, or INVALID_SOCKET with *errorCode set.
SOCKET ConnectTo(const addrinfo* address, ULONGLONG deadlineMs, int* errorCode) {
    SOCKET handle = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (handle == INVALID_SOCKET) {
        *errorCode = WSAGetLastError();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    ioctlsocket(handle, FIONBIO, &nonBlocking);
    if (connect(handle, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            *errorCode = WSAGetLastError();
            closesocket(handle);
            return INVALID_SOCKET;
        }
        // Writable when connected; a failed connect shows in the except set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(handle, &writable);
        FD_SET(handle, &failed);
        timeval wait = TimeValue(RemainingMs(deadlineMs));
        int ready = select(0, nullptr, &writable, &failed, &wait);
        int socketError = 0;
        int length = sizeof socketError;
        if (ready == SOCKET_ERROR) {
            socketError = WSAGetLastError();
        } else if (ready == 0) {
            socketError = WSAETIMEDOUT;
        } else if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError),
                              &length) != 0) {
            socketError = WSAGetLastError();
        } else if (socketError == 0 && FD_ISSET(handle, &failed)) {
            socketError = WSAECONNREFUSED;
        }
        if (socketError != 0) {
            *errorCode = socketError;
            closesocket(handle);
            return INVALID_SOCKET;
        }
    }
    // Each packet waits for its answer: Nagle's algorithm would hold it back
    // for the peer's delayed ACK, about 40 ms a block.
    BOOL on = TRUE;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return handle;
}

} // namespace

int NetConnect(const char* host, uint16_t port, uint32_t timeoutMs, NetSocket* socket,
               NetError* error) {
    if (!StartWinsock()) {
        *error = {NET_CONNECT_FAILED, WSASYSNOTREADY};
        return 0;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        *error = {NET_NAME_UNKNOWN, resolved};
        return 0;
    }
    const ULONGLONG deadlineMs = NowMs() + timeoutMs;
    int errorCode = WSAETIMEDOUT;
    SOCKET handle = INVALID_SOCKET;
    for (const addrinfo* address = addresses; address != nullptr && handle == INVALID_SOCKET;
         address = address->ai_next) {
        handle = ConnectTo(address, deadlineMs, &errorCode);
        if (handle == INVALID_SOCKET && RemainingMs(deadlineMs) == 0) {
            break;
        }
    }
    freeaddrinfo(addresses);
    if (handle == INVALID_SOCKET) {
        *error = {ClassifyConnectError(errorCode), errorCode};
        return 0;
    }
    *socket = static_cast<NetSocket>(handle);
    return 1;
}

NetResult NetReceive(NetSocket socket, uint8_t* buffer, size_t size, uint32_t waitMs,
                     size_t* count) {
    *count = 0;
    const auto handle = static_cast<SOCKET>(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval wait = TimeValue(waitMs);
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        return NET_FAILED;
    }
    if (ready == 0) {
        return NET_TIMED_OUT;
    }
    int received = recv(handle, reinterpret_cast<char*>(buffer),
                        size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size), 0);
    if (received > 0) {
        *count = static_cast<size_t>(received);
        return NET_DONE;
    }
    if (received == 0) {
        return NET_CLOSED;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_TIMED_OUT : NET_FAILED;
}

NetResult NetSend(NetSocket socket, const uint8_t* buffer, size_t length, uint32_t waitMs,
                  size_t* sent) {
    *sent = 0;
    const auto handle = static_cast<SOCKET>(socket);
    const ULONGLONG deadlineMs = NowMs() + waitMs;
    while (*sent < length) {
        size_t left = length - *sent;
        int count = send(handle, reinterpret_cast<const char*>(buffer + *sent),
                         left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left), 0);
        if (count > 0) {
            *sent += static_cast<size_t>(count);
            continue;
        }
        if (count == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            return NET_FAILED;
        }
        // The send buffer is full: wait for room within the time left.
        DWORD waitLeft = RemainingMs(deadlineMs);
        if (waitLeft == 0) {
            break;
        }
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(handle, &writable);
        timeval wait = TimeValue(waitLeft);
        if (select(0, nullptr, &writable, nullptr, &wait) == SOCKET_ERROR) {
            return NET_FAILED;
        }
    }
    return NET_DONE;
}

void NetClose(NetSocket socket) {
    if (socket != NO_SOCKET) {
        closesocket(static_cast<SOCKET>(socket));
    }
}

long NetConnectionResetCode() {
    return WSAECONNRESET;
}
