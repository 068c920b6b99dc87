// Telnet with the COM-PORT option (RFC 854, 856, 858, 2217), as a client
// that sets a remote serial port's line: bytes from the server go in; the
// device's data, the replies that the negotiation needs and the server's
// COM-PORT answers come out. No I/O: the caller moves the bytes.
//
// Options are negotiated by RFC 1143's Q method, so that every request is
// answered once and no exchange loops: BINARY and SUPPRESS-GO-AHEAD are
// offered and accepted both ways, COM-PORT is offered (and accepted when the
// server offers it), ECHO and every other option are refused.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t TELNET_IAC = 255;
constexpr uint8_t TELNET_DONT = 254;
constexpr uint8_t TELNET_DO = 253;
constexpr uint8_t TELNET_WONT = 252;
constexpr uint8_t TELNET_WILL = 251;
constexpr uint8_t TELNET_SB = 250;
constexpr uint8_t TELNET_SE = 240;

constexpr uint8_t TELNET_OPTION_BINARY = 0;
constexpr uint8_t TELNET_OPTION_ECHO = 1;
constexpr uint8_t TELNET_OPTION_SGA = 3;
constexpr uint8_t TELNET_OPTION_COM_PORT = 44;

// COM-PORT commands from client to server; the server answers each with the
// command + 100 and the value it applied.
enum ComPortCommand : uint8_t {
    COM_PORT_SET_BAUDRATE = 1, // 4 bytes, big-endian
    COM_PORT_SET_DATASIZE = 2,
    COM_PORT_SET_PARITY = 3,
    COM_PORT_SET_STOPSIZE = 4,
    COM_PORT_SET_CONTROL = 5,
    COM_PORT_NOTIFY_LINESTATE = 6,  // from the server only, as 106
    COM_PORT_NOTIFY_MODEMSTATE = 7, // from the server only, as 107
    COM_PORT_PURGE_DATA = 12,
    COM_PORT_COMMAND_COUNT = 16,
};
constexpr uint8_t COM_PORT_ANSWER_OFFSET = 100;

constexpr uint8_t COM_PORT_DATASIZE_8 = 8;
constexpr uint8_t COM_PORT_PARITY_NONE = 1;
constexpr uint8_t COM_PORT_STOPSIZE_1 = 1;
constexpr uint8_t COM_PORT_CONTROL_NONE = 1; // no flow control
// SET-CONTROL's values for the modem lines.
constexpr uint8_t COM_PORT_CONTROL_DTR_ON = 8;
constexpr uint8_t COM_PORT_CONTROL_DTR_OFF = 9;
constexpr uint8_t COM_PORT_CONTROL_RTS_ON = 11;
constexpr uint8_t COM_PORT_CONTROL_RTS_OFF = 12;
constexpr uint8_t COM_PORT_PURGE_BOTH = 3; // both the receive and the transmit buffer

// Longer subnegotiations are skipped to their end: no COM-PORT message is
// longer, and a hostile server cannot make the codec keep more.
constexpr size_t LONGEST_SUBNEGOTIATION = 64;

// The latest answer from the server to one COM-PORT command (or its latest
// notification, for NOTIFY-LINESTATE and NOTIFY-MODEMSTATE).
struct ComPortAnswer {
    bool arrived;
    uint8_t length;   // the value's length, whole (at most LONGEST_SUBNEGOTIATION)
    uint8_t value[4]; // its first bytes
};

struct TelnetCodec {
    uint8_t parseState;
    uint8_t negotiationCommand; // WILL, WONT, DO or DONT awaiting its option
    uint8_t subnegotiationOption;
    bool subnegotiationTooLong;
    size_t subnegotiationLength;
    uint8_t subnegotiation[LONGEST_SUBNEGOTIATION];
    // RFC 1143 state of each option on our side and on the server's.
    uint8_t ourOptions[256];
    uint8_t serverOptions[256];
    ComPortAnswer answers[COM_PORT_COMMAND_COUNT];
    uint32_t notifications; // NOTIFY-LINESTATE and NOTIFY-MODEMSTATE received
};

// Where decoding puts what it finds. The caller gives the buffers and their
// sizes and reads the lengths afterwards; decoding appends.
struct TelnetOutput {
    uint8_t* data; // the device's bytes
    size_t dataSize;
    size_t dataLength;
    uint8_t* reply; // bytes to send to the server
    size_t replySize;
    size_t replyLength;
};

// The most reply bytes that one input byte can cause.
constexpr size_t TELNET_REPLY_PER_BYTE = 3;

// Starts a connection: clears the codec and puts the offers (WILL and DO
// BINARY, WILL and DO SGA, WILL COM-PORT) into out->reply, which needs room
// for 15 bytes.
void TelnetStart(TelnetCodec* codec, TelnetOutput* out);

// Decodes bytes from the server, from the first byte of the connection on
// and split anywhere. Stops early, before a byte whose output would not fit
// (1 data byte or TELNET_REPLY_PER_BYTE reply bytes); returns the number of
// input bytes taken.
size_t TelnetDecode(TelnetCodec* codec, const uint8_t* input, size_t length, TelnetOutput* out);

// True once both sides agreed that the option is on at the given side.
bool TelnetOurOptionOn(const TelnetCodec* codec, uint8_t option);
bool TelnetServerOptionOn(const TelnetCodec* codec, uint8_t option);
// True when the server refused our offer of the option.
bool TelnetOurOptionRefused(const TelnetCodec* codec, uint8_t option);

// Forgets the answer to a command, before the command is sent again.
void TelnetForgetAnswer(TelnetCodec* codec, ComPortCommand command);

// Copies data into out with every 0xFF doubled, as long as out has room
// for each byte's encoding. Returns the bytes written; *taken is how many
// data bytes they hold.
size_t TelnetEscape(const uint8_t* data, size_t length, uint8_t* out, size_t outSize,
                    size_t* taken);

// Writes IAC SB COM-PORT command value IAC SE into out, the value's 0xFF
// bytes doubled. Returns the bytes written, or 0 when they do not fit.
size_t TelnetComPortCommand(ComPortCommand command, const uint8_t* value, size_t length,
                            uint8_t* out, size_t outSize);
