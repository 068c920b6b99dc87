// TCP connections over BSD sockets. Sockets are non-blocking and every wait
// goes through poll(), so that a signal (Ctrl-C) ends a wait as a time-out
// would and the caller sees its flag at once.
#include "net_socket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int RemainingMs(int64_t deadlineMs) {
    int64_t left = deadlineMs - NowMs();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

NetConnectFailure ClassifyConnectError(int errorCode) {
    switch (errorCode) {
    case ECONNREFUSED:
        return NET_REFUSED;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        return NET_UNREACHABLE;
    case ETIMEDOUT:
        return NET_CONNECT_TIMED_OUT;
    default:
        return NET_CONNECT_FAILED;
    }
}

// Connects one socket to one address within the deadline. Returns the
// socket, or -1 with *errorCode set.
int ConnectTo(const addrinfo* address, int64_t deadlineMs, int* errorCode) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        *errorCode = errno;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *errorCode = errno;
            close(fd);
            return -1;
        }
        pollfd watch = {fd, POLLOUT, 0};
        int ready = poll(&watch, 1, RemainingMs(deadlineMs));
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (ready < 0) {
            socketError = errno; // EINTR: the user wants to stop
        } else if (ready == 0) {
            socketError = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
            socketError = errno;
        }
        if (socketError != 0) {
            *errorCode = socketError;
            close(fd);
            return -1;
        }
    }
    // Each packet waits for its answer: Nagle's algorithm would hold it back
    // for the peer's delayed ACK, about 40 ms a block.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifndef MSG_NOSIGNAL
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
#endif
    return fd;
}

} // namespace

int NetConnect(const char* host, uint16_t port, uint32_t timeoutMs, NetSocket* socket,
               NetError* error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        *error = {NET_NAME_UNKNOWN, resolved};
        return 0;
    }
    const int64_t deadlineMs = NowMs() + timeoutMs;
    int errorCode = ETIMEDOUT;
    int fd = -1;
    for (const addrinfo* address = addresses; address != nullptr && fd < 0;
         address = address->ai_next) {
        fd = ConnectTo(address, deadlineMs, &errorCode);
        if (fd < 0 && (errorCode == EINTR || RemainingMs(deadlineMs) == 0)) {
            break;
        }
    }
    freeaddrinfo(addresses);
    if (fd < 0) {
        *error = {ClassifyConnectError(errorCode), errorCode};
        return 0;
    }
    *socket = fd;
    return 1;
}

NetResult NetReceive(NetSocket socket, uint8_t* buffer, size_t size, uint32_t waitMs,
                     size_t* count) {
    *count = 0;
    const int fd = static_cast<int>(socket);
    pollfd watch = {fd, POLLIN, 0};
    int ready = poll(&watch, 1, waitMs > INT_MAX ? INT_MAX : static_cast<int>(waitMs));
    if (ready < 0) {
        return errno == EINTR ? NET_TIMED_OUT : NET_FAILED;
    }
    if (ready == 0) {
        return NET_TIMED_OUT;
    }
    // Readable, hung up or in error: recv tells which.
    ssize_t received = recv(fd, buffer, size, 0);
    if (received > 0) {
        *count = static_cast<size_t>(received);
        return NET_DONE;
    }
    if (received == 0) {
        return NET_CLOSED;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NET_TIMED_OUT : NET_FAILED;
}

NetResult NetSend(NetSocket socket, const uint8_t* buffer, size_t length, uint32_t waitMs,
                  size_t* sent) {
    *sent = 0;
    const int fd = static_cast<int>(socket);
    const int64_t deadlineMs = NowMs() + waitMs;
    while (*sent < length) {
        ssize_t count = send(fd, buffer + *sent, length - *sent, SEND_FLAGS);
        if (count > 0) {
            *sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return NET_FAILED;
        }
        // The send buffer is full: wait for room within the time left. A
        // signal does not end a write: a packet cut short would be noise.
        int waitLeft = RemainingMs(deadlineMs);
        if (waitLeft == 0) {
            break;
        }
        pollfd watch = {fd, POLLOUT, 0};
        if (poll(&watch, 1, waitLeft) < 0 && errno != EINTR) {
            return NET_FAILED;
        }
    }
    return NET_DONE;
}

void NetClose(NetSocket socket) {
    if (socket != NO_SOCKET) {
        close(static_cast<int>(socket));
    }
}

long NetConnectionResetCode() {
    return ECONNRESET;
}
