// A serial port served on the network by a server such as ser2net. Raw TCP
// carries the device's bytes as they are, and the server's own line
// settings hold. RFC 2217 carries them in telnet, whose COM-PORT option
// lets ysend set the line itself.
#include <cstring>

#include "interrupt.h"
#include "net_socket.h"
#include "platform.h"
#include "port_operations.h"
#include "serial_port.h"
#include "telnet_codec.h"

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
// One wait for every answer that the line settings bring, and one for the
// purge's; servers answer within a millisecond on a local network.
constexpr uint32_t ANSWER_WAIT_MS = 3000;
// A wait for the server looks for an interrupt at least this often: on
// Windows the console's handler runs on a thread of its own and cuts no
// wait short.
constexpr uint32_t INTERRUPT_CHECK_MS = 100;
// Room for a YMODEM packet of 1029 bytes with every byte doubled, so that
// each packet goes out in one send.
constexpr size_t ENCODED_PACKET_SIZE = 2 * 1029 + 64;
constexpr size_t REPLY_BUFFER_SIZE = 256;

struct NetworkPort {
    NetSocket socket = NO_SOCKET;
    bool telnet;        // RFC 2217; else raw TCP
    uint32_t connectMs; // how long the connection took to come about
    TelnetCodec codec;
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

// Sends bytes that the connection itself needs (negotiation, COM-PORT
// commands) whole. Returns 1, or 0 when the connection failed.
int SendWhole(const uint8_t* bytes, size_t length) {
    size_t sent = 0;
    return NetSend(networkPort.socket, bytes, length,
                   WRITE_TOTAL_MULTIPLIER_MS * static_cast<uint32_t>(length) +
                       WRITE_TOTAL_CONSTANT_MS,
                   &sent) == NET_DONE &&
                   sent == length
               ? 1
               : 0;
}

// Decodes telnet from the server: the device's bytes go to the buffer's
// end, which has room for all of them, and the negotiation's replies go
// out at once. Returns 1, or 0 when a reply could not be sent.
int DecodeTelnet(const uint8_t* bytes, size_t length) {
    uint8_t reply[REPLY_BUFFER_SIZE];
    while (length > 0) {
        TelnetOutput out = {networkPort.received + networkPort.receivedEnd,
                            RECEIVE_BUFFER_SIZE - networkPort.receivedEnd,
                            0,
                            reply,
                            sizeof reply,
                            0};
        size_t taken = TelnetDecode(&networkPort.codec, bytes, length, &out);
        networkPort.receivedEnd += out.dataLength;
        if (out.replyLength > 0 && !SendWhole(reply, out.replyLength)) {
            return 0;
        }
        bytes += taken;
        length -= taken;
    }
    return 1;
}

// Receives once, waiting up to waitMs, and adds the device's bytes to the
// buffer. The bytes not read yet move to its front first. Only a wait for
// a server's answer calls this with bytes still in the buffer; one that is
// full then loses them, as a UART's overrun would: during an open nobody
// reads them anyway, and a change of rate waits a millisecond or so.
// Returns 1 (whether or not anything came), or 0 when the connection closed
// or failed.
int ReceiveOnce(uint32_t waitMs) {
    const size_t unread = networkPort.receivedEnd - networkPort.receivedStart;
    if (unread == RECEIVE_BUFFER_SIZE) {
        networkPort.receivedStart = 0;
        networkPort.receivedEnd = 0;
    } else if (networkPort.receivedStart > 0) {
        std::memmove(networkPort.received, networkPort.received + networkPort.receivedStart,
                     unread);
        networkPort.receivedStart = 0;
        networkPort.receivedEnd = unread;
    }
    const size_t room = RECEIVE_BUFFER_SIZE - networkPort.receivedEnd;
    // Telnet decodes into no more bytes than it takes in.
    uint8_t chunk[RECEIVE_BUFFER_SIZE];
    uint8_t* into = networkPort.telnet ? chunk : networkPort.received + networkPort.receivedEnd;
    size_t count = 0;
    NetResult result = NetReceive(networkPort.socket, into, room, waitMs, &count);
    if (result == NET_CLOSED || result == NET_FAILED) {
        return 0;
    }
    if (!networkPort.telnet) {
        networkPort.receivedEnd += count;
        return 1;
    }
    return DecodeTelnet(chunk, count);
}

// How a wait for the server ended.
enum WaitResult {
    WAIT_INTERRUPTED = -2, // Ctrl-C, SIGTERM or SIGHUP (see interrupt.h)
    WAIT_CLOSED = -1,      // the connection closed or failed
    WAIT_TIME_UP = 0,
    WAIT_DONE = 1,
};

// Receives until done(), or until deadlineMs, or an interrupt.
WaitResult WaitUntil(uint64_t deadlineMs, bool (*done)()) {
    for (;;) {
        if (done()) {
            return WAIT_DONE;
        }
        if (PendingInterrupt() != 0) {
            return WAIT_INTERRUPTED;
        }
        const uint32_t waitMs = MillisecondsUntil(deadlineMs);
        if (waitMs == 0) {
            return WAIT_TIME_UP;
        }
        if (!ReceiveOnce(waitMs < INTERRUPT_CHECK_MS ? waitMs : INTERRUPT_CHECK_MS)) {
            return WAIT_CLOSED;
        }
    }
}

// An interrupt cut the wait for the server's answer short: no failure to
// report, and no hint.
int FailAsInterrupted(PortFailure* failure, PortStep step) {
    failure->step = step;
    failure->interrupted = true;
    return 0;
}

bool ServerClosed() {
    return false;
}

int OpenRawPort(const PortAddress* address, PortFailure* failure) {
    networkPort.telnet = false;
    if (!Connect(address, failure)) {
        return 0;
    }
    uint32_t waitMs = REFUSAL_WAIT_MS + 2 * networkPort.connectMs;
    if (waitMs > LONGEST_REFUSAL_WAIT_MS) {
        waitMs = LONGEST_REFUSAL_WAIT_MS;
    }
    // Whatever comes meanwhile is kept unless the server closes.
    return WaitUntil(GetTickCount64() + waitMs, ServerClosed) == WAIT_CLOSED
               ? FailAsRefused(failure)
               : 1;
}

// The server sets the line; nothing to ask of it.
int ConfigureRawPort(int32_t, PortFailure*) {
    return 1;
}

// Hands out buffered bytes first; else waits for more, up to waitMs.
int ReadNetworkPort(uint8_t* buffer, uint32_t size, uint32_t waitMs, uint32_t* count) {
    *count = 0;
    const uint64_t deadlineMs = GetTickCount64() + waitMs;
    while (networkPort.receivedStart == networkPort.receivedEnd) {
        const uint32_t waitMs = MillisecondsUntil(deadlineMs);
        if (waitMs == 0) {
            return 1;
        }
        if (!ReceiveOnce(waitMs)) {
            return 0;
        }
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

// RFC 2217: the offers go out at once; the server speaks first too, and
// its bytes are parsed from the first on, device data included.
int OpenRfc2217Port(const PortAddress* address, PortFailure* failure) {
    networkPort.telnet = true;
    if (!Connect(address, failure)) {
        return 0;
    }
    uint8_t offers[32];
    TelnetOutput out = {nullptr, 0, 0, offers, sizeof offers, 0};
    TelnetStart(&networkPort.codec, &out);
    return SendWhole(offers, out.replyLength) ? 1 : FailAsRefused(failure);
}

bool ComPortSettled() {
    return TelnetOurOptionOn(&networkPort.codec, TELNET_OPTION_COM_PORT) ||
           TelnetOurOptionRefused(&networkPort.codec, TELNET_OPTION_COM_PORT);
}

const ComPortCommand LINE_COMMANDS[] = {COM_PORT_SET_BAUDRATE, COM_PORT_SET_DATASIZE,
                                        COM_PORT_SET_PARITY, COM_PORT_SET_STOPSIZE,
                                        COM_PORT_SET_CONTROL};

bool LineSettingsAnswered() {
    for (ComPortCommand command : LINE_COMMANDS) {
        if (!networkPort.codec.answers[command].arrived) {
            return false;
        }
    }
    return true;
}

bool PurgeAnswered() {
    return networkPort.codec.answers[COM_PORT_PURGE_DATA].arrived;
}

int FailConfiguration(PortFailure* failure, HintedFailure hint) {
    failure->step = PORT_STEP_CONFIGURE;
    failure->hasHint = true;
    failure->hint = hint;
    return 0;
}

// A one-byte setting's answer: the value asked for, and nothing else.
bool AnsweredWith(ComPortCommand command, uint8_t value) {
    const ComPortAnswer& answer = networkPort.codec.answers[command];
    return answer.length == 1 && answer.value[0] == value;
}

// The four bytes of a SET-BAUDRATE, most significant first.
void RateBytes(int32_t baudRate, uint8_t bytes[4]) {
    const auto rate = static_cast<uint32_t>(baudRate);
    bytes[0] = static_cast<uint8_t>(rate >> 24);
    bytes[1] = static_cast<uint8_t>(rate >> 16);
    bytes[2] = static_cast<uint8_t>(rate >> 8);
    bytes[3] = static_cast<uint8_t>(rate);
}

// Whether the server's answer to SET-BAUDRATE names a rate within 2% of the
// one asked. 1, or 0 with the configuration failure and its hint.
int RateAnswerCloseTo(int32_t baudRate, PortFailure* failure) {
    const ComPortAnswer& rateAnswer = networkPort.codec.answers[COM_PORT_SET_BAUDRATE];
    if (rateAnswer.length != 4) {
        return FailConfiguration(failure, FAILURE_PORT_CONFIG);
    }
    const uint32_t got = static_cast<uint32_t>(rateAnswer.value[0]) << 24 |
                         static_cast<uint32_t>(rateAnswer.value[1]) << 16 |
                         static_cast<uint32_t>(rateAnswer.value[2]) << 8 | rateAnswer.value[3];
    if (got > INT32_MAX || !BaudRateClose(baudRate, static_cast<int32_t>(got))) {
        failure->gotBaudRate = got > INT32_MAX ? INT32_MAX : static_cast<int32_t>(got);
        return FailConfiguration(failure, FAILURE_BAUD_MISMATCH);
    }
    return 1;
}

bool RateAnswered() {
    return networkPort.codec.answers[COM_PORT_SET_BAUDRATE].arrived;
}

// Sets the line by RFC 2217 once the server has agreed to COM-PORT: baud
// rate, 8 data bits, no parity, one stop bit, no flow control, sent
// together, and then one wait for all five answers. DTR, RTS and the state
// masks are left alone: some servers never answer them.
int ConfigureRfc2217Port(int32_t baudRate, PortFailure* failure) {
    // 0 would only ask the server for its rate.
    if (baudRate <= 0) {
        return FailConfiguration(failure, FAILURE_PORT_CONFIG);
    }
    const uint64_t deadlineMs = GetTickCount64() + ANSWER_WAIT_MS;
    WaitResult waited = WaitUntil(deadlineMs, ComPortSettled);
    if (waited == WAIT_INTERRUPTED) {
        return FailAsInterrupted(failure, PORT_STEP_CONFIGURE);
    }
    if (waited == WAIT_CLOSED) {
        return FailAsRefused(failure);
    }
    if (!TelnetOurOptionOn(&networkPort.codec, TELNET_OPTION_COM_PORT)) {
        return FailConfiguration(failure, FAILURE_NO_RFC2217);
    }
    uint8_t rateBytes[4];
    RateBytes(baudRate, rateBytes);
    const uint8_t byteValues[] = {COM_PORT_DATASIZE_8, COM_PORT_PARITY_NONE, COM_PORT_STOPSIZE_1,
                                  COM_PORT_CONTROL_NONE};
    uint8_t packet[128];
    size_t length = TelnetComPortCommand(COM_PORT_SET_BAUDRATE, rateBytes, sizeof rateBytes, packet,
                                         sizeof packet);
    for (size_t i = 0; i < sizeof byteValues; ++i) {
        length += TelnetComPortCommand(LINE_COMMANDS[i + 1], &byteValues[i], 1, packet + length,
                                       sizeof packet - length);
    }
    for (ComPortCommand command : LINE_COMMANDS) {
        TelnetForgetAnswer(&networkPort.codec, command);
    }
    if (!SendWhole(packet, length)) {
        return FailAsRefused(failure);
    }
    waited = WaitUntil(deadlineMs, LineSettingsAnswered);
    if (waited == WAIT_INTERRUPTED) {
        return FailAsInterrupted(failure, PORT_STEP_CONFIGURE);
    }
    if (waited == WAIT_CLOSED) {
        return FailAsRefused(failure);
    }
    if (waited == WAIT_TIME_UP) {
        return FailConfiguration(failure, FAILURE_NO_RFC2217);
    }
    if (!RateAnswerCloseTo(baudRate, failure)) {
        return 0;
    }
    for (size_t i = 0; i < sizeof byteValues; ++i) {
        if (!AnsweredWith(LINE_COMMANDS[i + 1], byteValues[i])) {
            return FailConfiguration(failure, FAILURE_PORT_CONFIG);
        }
    }
    return 1;
}

// A new rate in the middle of a run: SET-BAUDRATE alone, and its answer.
// The server writes the device's bytes before it changes the rate, as they
// come in order on the connection; what arrives meanwhile is kept.
int SetRfc2217BaudRate(int32_t baudRate, PortFailure* failure) {
    if (baudRate <= 0) {
        return FailConfiguration(failure, FAILURE_PORT_CONFIG);
    }
    uint8_t rateBytes[4];
    RateBytes(baudRate, rateBytes);
    uint8_t packet[32];
    const size_t length = TelnetComPortCommand(COM_PORT_SET_BAUDRATE, rateBytes, sizeof rateBytes,
                                               packet, sizeof packet);
    TelnetForgetAnswer(&networkPort.codec, COM_PORT_SET_BAUDRATE);
    if (!SendWhole(packet, length)) {
        failure->step = PORT_STEP_CONFIGURE;
        return 0;
    }
    const WaitResult waited = WaitUntil(GetTickCount64() + ANSWER_WAIT_MS, RateAnswered);
    if (waited == WAIT_INTERRUPTED) {
        return FailAsInterrupted(failure, PORT_STEP_CONFIGURE);
    }
    if (waited == WAIT_CLOSED) {
        failure->step = PORT_STEP_CONFIGURE;
        return 0;
    }
    if (waited == WAIT_TIME_UP) {
        // It answered the line settings at the open: it speaks RFC 2217.
        return FailConfiguration(failure, FAILURE_RFC2217_SERVER_SILENT);
    }
    return RateAnswerCloseTo(baudRate, failure);
}

bool ControlAnswered() {
    return networkPort.codec.answers[COM_PORT_SET_CONTROL].arrived;
}

// DTR or RTS: SET-CONTROL with the line's value, and the server's answer,
// which says that the line is set (ser2net leaves it unanswered where its
// device has no such line). What arrives meanwhile is kept.
int SetRfc2217ModemLine(ModemLine line, bool on, PortFailure* failure) {
    const uint8_t value = line == MODEM_LINE_DTR
                              ? (on ? COM_PORT_CONTROL_DTR_ON : COM_PORT_CONTROL_DTR_OFF)
                              : (on ? COM_PORT_CONTROL_RTS_ON : COM_PORT_CONTROL_RTS_OFF);
    uint8_t packet[16];
    const size_t length =
        TelnetComPortCommand(COM_PORT_SET_CONTROL, &value, 1, packet, sizeof packet);
    TelnetForgetAnswer(&networkPort.codec, COM_PORT_SET_CONTROL);
    failure->step = PORT_STEP_MODEM_LINE;
    if (!SendWhole(packet, length)) {
        return 0;
    }
    const WaitResult waited = WaitUntil(GetTickCount64() + ANSWER_WAIT_MS, ControlAnswered);
    if (waited == WAIT_INTERRUPTED) {
        return FailAsInterrupted(failure, PORT_STEP_MODEM_LINE);
    }
    if (waited == WAIT_CLOSED) {
        return 0;
    }
    if (waited == WAIT_TIME_UP || !AnsweredWith(COM_PORT_SET_CONTROL, value)) {
        failure->hasHint = true;
        failure->hint = FAILURE_MODEM_LINE_UNANSWERED;
        return 0;
    }
    return 1;
}

// Where a COM port's queues are cleared, the server is asked to clear both
// of its buffers; what came before its answer is dropped here.
int PurgeRfc2217Port(PortFailure* failure) {
    TelnetForgetAnswer(&networkPort.codec, COM_PORT_PURGE_DATA);
    const uint8_t both = COM_PORT_PURGE_BOTH;
    uint8_t packet[16];
    size_t length = TelnetComPortCommand(COM_PORT_PURGE_DATA, &both, 1, packet, sizeof packet);
    if (!SendWhole(packet, length)) {
        return FailAsRefused(failure);
    }
    const WaitResult waited = WaitUntil(GetTickCount64() + ANSWER_WAIT_MS, PurgeAnswered);
    if (waited == WAIT_INTERRUPTED) {
        return FailAsInterrupted(failure, PORT_STEP_PURGE_SEND);
    }
    if (waited == WAIT_CLOSED) {
        return FailAsRefused(failure);
    }
    networkPort.receivedStart = 0;
    networkPort.receivedEnd = 0;
    if (waited == WAIT_TIME_UP) {
        // The line settings were answered just before: it speaks RFC 2217.
        failure->step = PORT_STEP_PURGE_SEND;
        failure->hasHint = true;
        failure->hint = FAILURE_RFC2217_SERVER_SILENT;
        return 0;
    }
    return 1;
}

// Every 0xFF doubled, each packet in one send when the socket takes it.
int WriteRfc2217Port(const uint8_t* buffer, uint32_t length, uint32_t* written) {
    *written = 0;
    uint8_t encoded[ENCODED_PACKET_SIZE];
    while (*written < length) {
        size_t taken = 0;
        const size_t encodedLength =
            TelnetEscape(buffer + *written, length - *written, encoded, sizeof encoded, &taken);
        size_t sent = 0;
        if (NetSend(networkPort.socket, encoded, encodedLength,
                    WRITE_TOTAL_MULTIPLIER_MS * static_cast<uint32_t>(taken) +
                        WRITE_TOTAL_CONSTANT_MS,
                    &sent) != NET_DONE) {
            return 0;
        }
        if (sent < encodedLength) {
            // A time-out: count the data bytes that went out whole.
            for (size_t i = 0, at = 0; i < taken; ++i) {
                at += buffer[*written] == TELNET_IAC ? 2 : 1;
                if (at > sent) {
                    break;
                }
                ++*written;
            }
            return 1;
        }
        *written += static_cast<uint32_t>(taken);
    }
    return 1;
}

} // namespace

const PortOperations RAW_TCP_PORT_OPERATIONS = {
    OpenRawPort,     ConfigureRawPort,
    nullptr, // the server sets the line
    nullptr, // and raw TCP carries no modem lines
    ReadNetworkPort, WriteRawPort,     PurgeRawPort, CloseNetworkPort, true, true,
};

const PortOperations RFC2217_PORT_OPERATIONS = {
    OpenRfc2217Port,
    ConfigureRfc2217Port,
    SetRfc2217BaudRate,
    SetRfc2217ModemLine,
    ReadNetworkPort,
    WriteRfc2217Port,
    PurgeRfc2217Port,
    CloseNetworkPort,
    false,
    true,
};
