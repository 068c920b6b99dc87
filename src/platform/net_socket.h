// TCP connections for serial ports served on the network: BSD sockets on
// POSIX, Winsock on Windows. Every wait is bounded; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

// A connected socket, or NO_SOCKET.
typedef intptr_t NetSocket;
constexpr NetSocket NO_SOCKET = -1;

// Why a connection did not come about.
enum NetConnectFailure {
    NET_NAME_UNKNOWN,      // the host name does not resolve (code: getaddrinfo's result)
    NET_REFUSED,           // nothing listens on the port (code: the socket's error)
    NET_UNREACHABLE,       // no route to the host or network (code: the socket's error)
    NET_CONNECT_TIMED_OUT, // no answer within the time allowed (code: the socket's error)
    NET_CONNECT_FAILED,    // any other reason (code: the socket's error)
};

struct NetError {
    NetConnectFailure failure;
    long code; // getaddrinfo's result for NET_NAME_UNKNOWN, else errno or WSAGetLastError()
};

// What a receive or a send found.
enum NetResult {
    NET_DONE,      // bytes moved (a send after a time-out may have moved fewer)
    NET_TIMED_OUT, // nothing within the wait, or a signal cut the wait short
    NET_CLOSED,    // the far end closed the connection: a read of 0 bytes
    NET_FAILED,    // the connection failed (reset, network error)
};

// Connects to host (a name, or an IPv4 or IPv6 address) on port, trying
// each address the name resolves to, within timeoutMs in all once the name
// is resolved. The socket sends each write at once (TCP_NODELAY), and a
// write to a closed connection fails rather than raising a signal. Returns
// 1 with *socket set, or 0 with *error set.
int NetConnect(const char* host, uint16_t port, uint32_t timeoutMs, NetSocket* socket,
               NetError* error);

// Waits up to waitMs for bytes and receives up to size of them into buffer.
// NET_DONE with *count > 0, or NET_TIMED_OUT, NET_CLOSED or NET_FAILED with
// *count 0.
NetResult NetReceive(NetSocket socket, uint8_t* buffer, size_t size, uint32_t waitMs,
                     size_t* count);

// Sends length bytes, in a single send when the socket has room for them,
// waiting up to waitMs for room otherwise. NET_DONE with *sent (fewer than
// length after a time-out), or NET_FAILED.
NetResult NetSend(NetSocket socket, const uint8_t* buffer, size_t length, uint32_t waitMs,
                  size_t* sent);

void NetClose(NetSocket socket);

// The code that stands for a connection closed by the far end before it
// sent anything: ECONNRESET, or WSAECONNRESET on Windows.
long NetConnectionResetCode();
