// devsim --rfc2217 PORT: the simulated board behind an RFC 2217 server on
// 127.0.0.1, as a board in a farm sits behind ser2net. The host's
// connection takes the place of the pseudo-terminal: telnet with the
// COM-PORT option, whose settings are answered with the values applied,
// and whose SET-CONTROL requests move the board's DTR and RTS. Each is
// logged with its time; a pulse of the reset line (on, then off) resets
// the board (--uboot: banner and countdown again).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devsim.h"

namespace {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t OPTION_BINARY = 0;
constexpr uint8_t OPTION_SGA = 3;
constexpr uint8_t OPTION_COM_PORT = 44;

// COM-PORT commands from the client; the server answers with + 100.
constexpr uint8_t SIGNATURE = 0;
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t ANSWER_OFFSET = 100;

// SET-CONTROL's values for the modem lines, and the requests for their
// state.
constexpr uint8_t CONTROL_FLOW_REQUEST = 0;
constexpr uint8_t CONTROL_NO_FLOW = 1;
constexpr uint8_t CONTROL_DTR_REQUEST = 7;
constexpr uint8_t CONTROL_DTR_ON = 8;
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_RTS_REQUEST = 10;
constexpr uint8_t CONTROL_RTS_ON = 11;
constexpr uint8_t CONTROL_RTS_OFF = 12;

constexpr size_t kLongestSubnegotiation = 64;

enum ParseState : uint8_t {
    PARSE_DATA,
    PARSE_COMMAND,
    PARSE_OPTION,
    PARSE_SB_OPTION,
    PARSE_SB,
    PARSE_SB_IAC,
};

struct Server {
    int listenFd = -1;
    int hostFd = -1;
    uint16_t port = 0;
    char address[64] = "";
    ParseState state = PARSE_DATA;
    uint8_t negotiation = 0; // WILL, WONT, DO or DONT awaiting its option
    uint8_t sbOption = 0;
    uint8_t sb[kLongestSubnegotiation] = {};
    size_t sbLength = 0;
    // Options agreed on, at the host's side and at ours; refusals go once.
    bool hostOption[256] = {};
    bool ourOption[256] = {};
    bool refused[256] = {};
    uint32_t hostRate = 0; // the last SET-BAUDRATE applied
    uint8_t dataSize = 8;
    bool dtr = false;
    bool rts = false;
    bool resetPending = false;
};

Server gServer;

bool WantedOption(uint8_t option) {
    return option == OPTION_BINARY || option == OPTION_SGA || option == OPTION_COM_PORT;
}

int SendAll(const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t sent = send(gServer.hostFd, bytes + done, length - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
        }
        return 0;
    }
    return 1;
}

void SendCommand(uint8_t command, uint8_t option) {
    const uint8_t bytes[] = {IAC, command, option};
    SendAll(bytes, sizeof bytes);
}

// IAC SB COM-PORT (command + 100) value IAC SE, the value's IAC doubled.
void Answer(uint8_t command, const uint8_t* value, size_t length) {
    uint8_t bytes[3 + 2 * kLongestSubnegotiation + 2];
    size_t at = 0;
    bytes[at++] = IAC;
    bytes[at++] = SB;
    bytes[at++] = OPTION_COM_PORT;
    bytes[at++] = static_cast<uint8_t>(command + ANSWER_OFFSET);
    for (size_t i = 0; i < length && i < kLongestSubnegotiation; ++i) {
        bytes[at++] = value[i];
        if (value[i] == IAC) {
            bytes[at++] = IAC;
        }
    }
    bytes[at++] = IAC;
    bytes[at++] = SE;
    SendAll(bytes, at);
}

void Negotiate(uint8_t command, uint8_t option) {
    if (command == WILL || command == DO) {
        bool* agreed = command == WILL ? &gServer.hostOption[option] : &gServer.ourOption[option];
        // COM-PORT is the client's option: the server only agrees to it.
        const bool wanted = WantedOption(option) && !(command == DO && option == OPTION_COM_PORT);
        if (wanted && !*agreed) {
            *agreed = true;
            SendCommand(command == WILL ? DO : WILL, option);
        } else if (!wanted && !gServer.refused[option]) {
            gServer.refused[option] = true;
            SendCommand(command == WILL ? DONT : WONT, option);
        }
        return;
    }
    bool* agreed = command == WONT ? &gServer.hostOption[option] : &gServer.ourOption[option];
    if (*agreed) {
        *agreed = false;
        SendCommand(command == WONT ? DONT : WONT, option);
    }
}

// One modem line's request: logged with its time, and for the reset
// line, a pulse (on, then off) resets the board.
void SetLine(const char* name, bool* line, bool on, bool isResetLine) {
    printf("devsim: control %s %s at %.3f s\n", name, on ? "on" : "off", SecondsSinceStart());
    fflush(stdout);
    Trace("SET-CONTROL %s %s", name, on ? "on" : "off");
    const bool released = *line && !on;
    *line = on;
    if (isResetLine && released && gOptions.uboot) {
        printf("devsim: reset by %s at %.3f s\n", name, SecondsSinceStart());
        fflush(stdout);
        gServer.resetPending = true;
    }
}

void Control(uint8_t value) {
    const bool dtrResets = gOptions.resetLine == "dtr";
    uint8_t answer = value;
    switch (value) {
    case CONTROL_FLOW_REQUEST:
        answer = CONTROL_NO_FLOW;
        break;
    case CONTROL_DTR_ON:
    case CONTROL_DTR_OFF:
        SetLine("DTR", &gServer.dtr, value == CONTROL_DTR_ON, dtrResets);
        break;
    case CONTROL_RTS_ON:
    case CONTROL_RTS_OFF:
        SetLine("RTS", &gServer.rts, value == CONTROL_RTS_ON, !dtrResets);
        break;
    case CONTROL_DTR_REQUEST:
        answer = gServer.dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF;
        break;
    case CONTROL_RTS_REQUEST:
        answer = gServer.rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF;
        break;
    default:
        break; // flow control and the rest: taken as asked
    }
    Answer(SET_CONTROL, &answer, 1);
}

void ComPortCommand(const uint8_t* message, size_t length) {
    if (length == 0) {
        return;
    }
    const uint8_t command = message[0];
    const uint8_t* value = message + 1;
    const size_t valueLength = length - 1;
    switch (command) {
    case SIGNATURE: {
        const char signature[] = "devsim";
        Answer(SIGNATURE, reinterpret_cast<const uint8_t*>(signature), sizeof signature - 1);
        return;
    }
    case SET_BAUDRATE: {
        if (valueLength == 4) {
            const uint32_t rate = static_cast<uint32_t>(value[0]) << 24 |
                                  static_cast<uint32_t>(value[1]) << 16 |
                                  static_cast<uint32_t>(value[2]) << 8 | value[3];
            if (rate != 0) {
                gServer.hostRate = rate;
                Trace("SET-BAUDRATE %u", rate);
            }
        }
        const uint32_t rate = gServer.hostRate;
        const uint8_t applied[] = {static_cast<uint8_t>(rate >> 24),
                                   static_cast<uint8_t>(rate >> 16),
                                   static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
        Answer(SET_BAUDRATE, applied, sizeof applied);
        return;
    }
    case SET_DATASIZE:
        if (valueLength == 1 && value[0] != 0) {
            gServer.dataSize = value[0];
        }
        Answer(SET_DATASIZE, &gServer.dataSize, 1);
        return;
    case SET_CONTROL:
        if (valueLength == 1) {
            Control(value[0]);
        }
        return;
    default:
        // Parity, stop size, the masks, purge, flow suspend and resume:
        // taken as asked.
        Answer(command, value, valueLength);
        return;
    }
}

// Decodes bytes from the host: data into out, negotiation answered.
size_t Decode(const uint8_t* input, size_t length, uint8_t* out) {
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = input[i];
        switch (gServer.state) {
        case PARSE_DATA:
            if (byte == IAC) {
                gServer.state = PARSE_COMMAND;
            } else {
                out[count++] = byte;
            }
            break;
        case PARSE_COMMAND:
            if (byte == IAC) {
                out[count++] = IAC;
                gServer.state = PARSE_DATA;
            } else if (byte >= WILL && byte <= DONT) {
                gServer.negotiation = byte;
                gServer.state = PARSE_OPTION;
            } else if (byte == SB) {
                gServer.state = PARSE_SB_OPTION;
            } else {
                gServer.state = PARSE_DATA; // NOP, GA and the rest mean nothing here
            }
            break;
        case PARSE_OPTION:
            Negotiate(gServer.negotiation, byte);
            gServer.state = PARSE_DATA;
            break;
        case PARSE_SB_OPTION:
            gServer.sbOption = byte;
            gServer.sbLength = 0;
            gServer.state = PARSE_SB;
            break;
        case PARSE_SB:
            if (byte == IAC) {
                gServer.state = PARSE_SB_IAC;
            } else if (gServer.sbLength < kLongestSubnegotiation) {
                gServer.sb[gServer.sbLength++] = byte;
            }
            break;
        case PARSE_SB_IAC:
            if (byte == IAC) {
                if (gServer.sbLength < kLongestSubnegotiation) {
                    gServer.sb[gServer.sbLength++] = IAC;
                }
                gServer.state = PARSE_SB;
            } else {
                if (byte == SE && gServer.sbOption == OPTION_COM_PORT) {
                    ComPortCommand(gServer.sb, gServer.sbLength);
                }
                gServer.state = PARSE_DATA;
            }
            break;
        }
    }
    return count;
}

} // namespace

int Rfc2217Listen() {
    gServer.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (gServer.listenFd < 0) {
        perror("devsim: socket");
        return 0;
    }
    const int on = 1;
    setsockopt(gServer.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(gOptions.rfc2217Port));
    socklen_t size = sizeof address;
    if (bind(gServer.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(gServer.listenFd, 1) != 0 ||
        getsockname(gServer.listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fprintf(stderr, "devsim: cannot listen on 127.0.0.1:%ld: %s\n", gOptions.rfc2217Port,
                strerror(errno));
        return 0;
    }
    gServer.port = ntohs(address.sin_port);
    snprintf(gServer.address, sizeof gServer.address, "rfc2217://127.0.0.1:%u", gServer.port);
    // The board's UART runs at the console's rate until the host sets one.
    gServer.hostRate = static_cast<uint32_t>(gOptions.baud > 0 ? gOptions.baud : 115200);
    return 1;
}

const char* Rfc2217Address() {
    return gServer.address;
}

int Rfc2217ListenFd() {
    return gServer.listenFd;
}

int Rfc2217AcceptHost() {
    gServer.hostFd = accept4(gServer.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (gServer.hostFd < 0) {
        return 0;
    }
    const int on = 1;
    setsockopt(gServer.hostFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Trace("host connected");
    return 1;
}

int Rfc2217HostFd() {
    return gServer.hostFd;
}

int Rfc2217Receive(uint8_t* data, size_t capacity) {
    uint8_t input[4096];
    const size_t want = capacity < sizeof input ? capacity : sizeof input;
    for (;;) {
        const ssize_t count = recv(gServer.hostFd, input, want, 0);
        if (count > 0) {
            return static_cast<int>(Decode(input, static_cast<size_t>(count), data));
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return 0;
        }
        Trace("host disconnected");
        return LINE_GONE;
    }
}

int Rfc2217Send(const uint8_t* data, size_t length) {
    uint8_t escaped[2 * 4096];
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        escaped[at++] = data[i];
        if (data[i] == IAC) {
            escaped[at++] = IAC;
        }
        if (at + 2 > sizeof escaped || i + 1 == length) {
            if (!SendAll(escaped, at)) {
                return 0;
            }
            at = 0;
        }
    }
    return 1;
}

uint32_t Rfc2217HostRate() {
    return gServer.hostRate;
}

bool BoardResetPending() {
    return gServer.resetPending;
}

int TakeBoardReset() {
    const bool pending = gServer.resetPending;
    gServer.resetPending = false;
    return pending ? 1 : 0;
}

void Rfc2217Close() {
    for (int* fd : {&gServer.hostFd, &gServer.listenFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
