// A serial port served on the network by a server such as ser2net. Raw TCP
// carries the device's bytes as they are, and the server's own line
// settings hold.
#include <cstring>

#include "net_socket.h"
#include "platform.h"
#include "port_operations.h"

namespace {

constexpr uint32_t CONNECT_TIMEOUT_MS = 5000;
// A server that refuses a client (ser2net: "Port already in use", "Device
// open failure ...") says so and closes at once after the connection is
// made. The wait for that allows for the way there and back again.
constexpr uint32_t REFUSAL_WAIT_MS = 100;
constexpr uint32_t LONGEST_REFUSAL_WAIT_MS = 1000;
constexpr size_t RECEIVE_BUFFER_SIZE = 4096;
// A purge reads what has arrived, but not for ever from a device that
// never stops writing.
constexpr size_t MOST_BYTES_PURGED = 16 * RECEIVE_BUFFER_SIZE;

struct NetworkPort {
    NetSocket socket = NO_SOCKET;
    uint32_t connectMs; // how long the connection took to come about
    // The device's bytes that arrived and were not read yet.
    uint8_t received[RECEIVE_BUFFER_SIZE];
    size_t receivedStart;
    size_t receivedEnd;
} networkPort;

// What is left of the time until deadlineMs, a GetTickCount64 time.
uint32_t MillisecondsUntil(uint64_t deadlineMs) {
    const uint64_t now = GetTickCount64();
    return now >= deadlineMs ? 0 : static_cast<uint32_t>(deadlineMs - now);
}

void CloseNetworkPort() {
    NetClose(networkPort.socket);
    networkPort.socket = NO_SOCKET;
    networkPort.receivedStart = 0;
    networkPort.receivedEnd = 0;
}

HintedFailure HintForConnectFailure(NetConnectFailure failure) {
    switch (failure) {
    case NET_NAME_UNKNOWN:
        return FAILURE_HOST_UNKNOWN;
    case NET_REFUSED:
        return FAILURE_CONNECTION_REFUSED;
    case NET_UNREACHABLE:
    case NET_CONNECT_TIMED_OUT:
        return FAILURE_HOST_UNREACHABLE;
    case NET_CONNECT_FAILED:
        break;
    }
    return FAILURE_PORT_OPEN;
}

int Connect(const PortAddress* address, PortFailure* failure) {
    networkPort.receivedStart = 0;
    networkPort.receivedEnd = 0;
    const uint64_t startMs = GetTickCount64();
    NetError error;
    if (!NetConnect(address->host, address->tcpPort, CONNECT_TIMEOUT_MS, &networkPort.socket,
                    &error)) {
        networkPort.socket = NO_SOCKET;
        failure->step = PORT_STEP_OPEN;
        failure->errorCode = static_cast<unsigned long>(error.code);
        failure->hint = HintForConnectFailure(error.failure);
        failure->hasHint = failure->hint != FAILURE_PORT_OPEN;
        return 0;
    }
    networkPort.connectMs = static_cast<uint32_t>(GetTickCount64() - startMs);
    return 1;
}

// The server closed the connection before the port was ready: the open
// fails, and what the server wrote, without its control bytes, is its
// reason.
int FailAsRefused(PortFailure* failure) {
    size_t length = 0;
    for (size_t i = networkPort.receivedStart;
         i < networkPort.receivedEnd && length + 1 < SERVER_TEXT_SIZE; ++i) {
        const uint8_t byte = networkPort.received[i];
        if (byte >= 0x20 && byte != 0x7F) {
            failure->serverText[length++] = static_cast<char>(byte);
        }
    }
    while (length > 0 && failure->serverText[length - 1] == ' ') {
        --length;
    }
    failure->serverText[length] = '\0';
    failure->step = PORT_STEP_OPEN;
    failure->errorCode = static_cast<unsigned long>(NetConnectionResetCode());
    failure->hasHint = true;
    failure->hint = FAILURE_SERVER_CLOSED;
    CloseNetworkPort();
    return 0;
}

// Receives what the server sends within waitMs into the buffer, after what
// is there. Returns 1, or 0 when the connection closed or failed.
int ReceiveAvailable(uint32_t waitMs) {
    const uint64_t deadlineMs = GetTickCount64() + waitMs;
    for (;;) {
        size_t room = RECEIVE_BUFFER_SIZE - networkPort.receivedEnd;
        if (room == 0) {
            return 1;
        }
        size_t count = 0;
        NetResult result =
            NetReceive(networkPort.socket, networkPort.received + networkPort.receivedEnd, room,
                       MillisecondsUntil(deadlineMs), &count);
        if (result == NET_CLOSED || result == NET_FAILED) {
            return 0;
        }
        networkPort.receivedEnd += count;
        // The time is up, or a signal came: the user wants on.
        if (result == NET_TIMED_OUT) {
            return 1;
        }
    }
}

int OpenRawPort(const PortAddress* address, PortFailure* failure) {
    if (!Connect(address, failure)) {
        return 0;
    }
    uint32_t waitMs = REFUSAL_WAIT_MS + 2 * networkPort.connectMs;
    if (waitMs > LONGEST_REFUSAL_WAIT_MS) {
        waitMs = LONGEST_REFUSAL_WAIT_MS;
    }
    return ReceiveAvailable(waitMs) ? 1 : FailAsRefused(failure);
}

// The server sets the line; nothing to ask of it.
int ConfigureRawPort(int32_t, PortFailure*) {
    return 1;
}

// Hands out buffered bytes first; else waits for more within the read
// time-outs.
int ReadNetworkPort(uint8_t* buffer, uint32_t size, uint32_t* count) {
    *count = 0;
    if (networkPort.receivedStart == networkPort.receivedEnd) {
        networkPort.receivedStart = 0;
        networkPort.receivedEnd = 0;
        size_t received = 0;
        NetResult result =
            NetReceive(networkPort.socket, networkPort.received, RECEIVE_BUFFER_SIZE,
                       READ_TOTAL_MULTIPLIER_MS * size + READ_TOTAL_CONSTANT_MS, &received);
        if (result == NET_CLOSED || result == NET_FAILED) {
            return 0;
        }
        networkPort.receivedEnd = received;
    }
    size_t available = networkPort.receivedEnd - networkPort.receivedStart;
    size_t taken = available < size ? available : size;
    std::memcpy(buffer, networkPort.received + networkPort.receivedStart, taken);
    networkPort.receivedStart += taken;
    *count = static_cast<uint32_t>(taken);
    return 1;
}

int WriteRawPort(const uint8_t* buffer, uint32_t length, uint32_t* written) {
    size_t sent = 0;
    NetResult result = NetSend(networkPort.socket, buffer, length,
                               WRITE_TOTAL_MULTIPLIER_MS * length + WRITE_TOTAL_CONSTANT_MS, &sent);
    *written = static_cast<uint32_t>(sent);
    return result == NET_DONE ? 1 : 0;
}

// Drops what has arrived. A close found here is left for the next read to
// report, as the lost port it is.
int PurgeRawPort(PortFailure*) {
    size_t purged = 0;
    for (;;) {
        purged += networkPort.receivedEnd;
        networkPort.receivedStart = 0;
        networkPort.receivedEnd = 0;
        size_t count = 0;
        if (purged >= MOST_BYTES_PURGED || NetReceive(networkPort.socket, networkPort.received,
                                                      RECEIVE_BUFFER_SIZE, 0, &count) != NET_DONE) {
            return 1;
        }
        networkPort.receivedEnd = count;
    }
}

} // namespace

const PortOperations RAW_TCP_PORT_OPERATIONS = {
    OpenRawPort,
    ConfigureRawPort,
    ReadNetworkPort,
    WriteRawPort,
    PurgeRawPort,
    CloseNetworkPort,
    true,
    true,
};

namespace {

// RFC 2217 ports are named already, and opened by a later version.
int OpenRfc2217Port(const PortAddress*, PortFailure* failure) {
    failure->step = PORT_STEP_OPEN;
    failure->errorCode = 0;
    failure->hasHint = true;
    failure->hint = FAILURE_RFC2217_NOT_YET;
    return 0;
}

} // namespace

const PortOperations RFC2217_PORT_OPERATIONS = {
    OpenRfc2217Port, ConfigureRawPort, ReadNetworkPort, WriteRawPort,
    PurgeRawPort,    CloseNetworkPort, false,           true,
};
