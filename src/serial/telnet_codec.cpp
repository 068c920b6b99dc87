#include "telnet_codec.h"

#include <cstring>

namespace {

enum ParseState : uint8_t {
    PARSE_DATA,
    PARSE_COMMAND,                // after IAC
    PARSE_OPTION,                 // after IAC WILL, WONT, DO or DONT
    PARSE_SUBNEGOTIATION_OPTION,  // after IAC SB
    PARSE_SUBNEGOTIATION,         // inside IAC SB option ... IAC SE
    PARSE_SUBNEGOTIATION_COMMAND, // after an IAC inside a subnegotiation
};

// RFC 1143's states of one side of an option, with its one-place queue.
enum OptionState : uint8_t {
    OPTION_NO,
    OPTION_YES,
    OPTION_WANT_NO,
    OPTION_WANT_YES,
    OPTION_QUEUED_OPPOSITE = 0x80, // added to WANT_NO or WANT_YES
};

// The options this client wants on: at its own side, and at the server's.
bool WeWantOurs(uint8_t option) {
    return option == TELNET_OPTION_BINARY || option == TELNET_OPTION_SGA ||
           option == TELNET_OPTION_COM_PORT;
}

bool WeWantTheServers(uint8_t option) {
    return option == TELNET_OPTION_BINARY || option == TELNET_OPTION_SGA ||
           option == TELNET_OPTION_COM_PORT;
}

void Reply(TelnetOutput* out, uint8_t command, uint8_t option) {
    out->reply[out->replyLength++] = TELNET_IAC;
    out->reply[out->replyLength++] = command;
    out->reply[out->replyLength++] = option;
}

// The server's WILL (side: the server's options, answers DO/DONT) or DO
// (side: ours, answers WILL/WONT): it turns the option on, or asks to.
void ReceiveOn(uint8_t* side, bool wanted, uint8_t agree, uint8_t refuse, uint8_t option,
               TelnetOutput* out) {
    const uint8_t queued = *side & OPTION_QUEUED_OPPOSITE;
    switch (*side & ~OPTION_QUEUED_OPPOSITE) {
    case OPTION_NO:
        if (wanted) {
            *side = OPTION_YES;
            Reply(out, agree, option);
        } else {
            Reply(out, refuse, option);
        }
        break;
    case OPTION_YES:
        break; // already on: no answer, or the two sides would loop
    case OPTION_WANT_NO:
        // We asked for off and got on: take the answer as it came.
        *side = queued ? OPTION_YES : OPTION_NO;
        break;
    case OPTION_WANT_YES:
        if (queued) {
            *side = OPTION_WANT_NO;
            Reply(out, refuse, option);
        } else {
            *side = OPTION_YES;
        }
        break;
    }
}

// The server's WONT or DONT: the option goes off, or must stay off.
void ReceiveOff(uint8_t* side, uint8_t agree, uint8_t refuse, uint8_t option, TelnetOutput* out) {
    const uint8_t queued = *side & OPTION_QUEUED_OPPOSITE;
    switch (*side & ~OPTION_QUEUED_OPPOSITE) {
    case OPTION_NO:
        break;
    case OPTION_YES:
        *side = OPTION_NO;
        Reply(out, refuse, option);
        break;
    case OPTION_WANT_NO:
        if (queued) {
            *side = OPTION_WANT_YES;
            Reply(out, agree, option);
        } else {
            *side = OPTION_NO;
        }
        break;
    case OPTION_WANT_YES:
        *side = OPTION_NO;
        break;
    }
}

void Negotiate(TelnetCodec* codec, uint8_t command, uint8_t option, TelnetOutput* out) {
    switch (command) {
    case TELNET_WILL:
        ReceiveOn(&codec->serverOptions[option], WeWantTheServers(option), TELNET_DO, TELNET_DONT,
                  option, out);
        break;
    case TELNET_WONT:
        ReceiveOff(&codec->serverOptions[option], TELNET_DO, TELNET_DONT, option, out);
        break;
    case TELNET_DO:
        ReceiveOn(&codec->ourOptions[option], WeWantOurs(option), TELNET_WILL, TELNET_WONT, option,
                  out);
        break;
    default: // TELNET_DONT
        ReceiveOff(&codec->ourOptions[option], TELNET_WILL, TELNET_WONT, option, out);
        break;
    }
}

// A whole subnegotiation has arrived. Only COM-PORT's are read: a command
// byte from the server (100 to 115) and its value.
void FinishSubnegotiation(TelnetCodec* codec) {
    if (codec->subnegotiationTooLong || codec->subnegotiationOption != TELNET_OPTION_COM_PORT ||
        codec->subnegotiationLength == 0) {
        return;
    }
    const uint8_t command = codec->subnegotiation[0];
    if (command < COM_PORT_ANSWER_OFFSET ||
        command >= COM_PORT_ANSWER_OFFSET + COM_PORT_COMMAND_COUNT) {
        return;
    }
    ComPortAnswer& answer = codec->answers[command - COM_PORT_ANSWER_OFFSET];
    answer.arrived = true;
    answer.length = static_cast<uint8_t>(codec->subnegotiationLength - 1);
    std::memset(answer.value, 0, sizeof answer.value);
    std::memcpy(answer.value, codec->subnegotiation + 1,
                answer.length < sizeof answer.value ? answer.length : sizeof answer.value);
    if (command == COM_PORT_ANSWER_OFFSET + COM_PORT_NOTIFY_LINESTATE ||
        command == COM_PORT_ANSWER_OFFSET + COM_PORT_NOTIFY_MODEMSTATE) {
        ++codec->notifications;
    }
}

void AddSubnegotiationByte(TelnetCodec* codec, uint8_t byte) {
    if (codec->subnegotiationLength < LONGEST_SUBNEGOTIATION) {
        codec->subnegotiation[codec->subnegotiationLength++] = byte;
    } else {
        codec->subnegotiationTooLong = true;
    }
}

// The byte after an IAC, outside a subnegotiation.
void ReadCommand(TelnetCodec* codec, uint8_t byte, TelnetOutput* out) {
    switch (byte) {
    case TELNET_IAC: // a doubled 0xFF is one data byte
        out->data[out->dataLength++] = TELNET_IAC;
        codec->parseState = PARSE_DATA;
        break;
    case TELNET_WILL:
    case TELNET_WONT:
    case TELNET_DO:
    case TELNET_DONT:
        codec->negotiationCommand = byte;
        codec->parseState = PARSE_OPTION;
        break;
    case TELNET_SB:
        codec->parseState = PARSE_SUBNEGOTIATION_OPTION;
        break;
    default: // NOP, GA, DM, a stray SE and the rest carry nothing for us
        codec->parseState = PARSE_DATA;
        break;
    }
}

} // namespace

void TelnetStart(TelnetCodec* codec, TelnetOutput* out) {
    std::memset(codec, 0, sizeof *codec);
    const uint8_t ours[] = {TELNET_OPTION_BINARY, TELNET_OPTION_SGA, TELNET_OPTION_COM_PORT};
    const uint8_t theServers[] = {TELNET_OPTION_BINARY, TELNET_OPTION_SGA};
    for (uint8_t option : ours) {
        codec->ourOptions[option] = OPTION_WANT_YES;
        Reply(out, TELNET_WILL, option);
    }
    for (uint8_t option : theServers) {
        codec->serverOptions[option] = OPTION_WANT_YES;
        Reply(out, TELNET_DO, option);
    }
}

size_t TelnetDecode(TelnetCodec* codec, const uint8_t* input, size_t length, TelnetOutput* out) {
    size_t taken = 0;
    for (; taken < length; ++taken) {
        if (out->dataLength >= out->dataSize ||
            out->replySize - out->replyLength < TELNET_REPLY_PER_BYTE) {
            break;
        }
        const uint8_t byte = input[taken];
        switch (codec->parseState) {
        case PARSE_DATA:
            if (byte == TELNET_IAC) {
                codec->parseState = PARSE_COMMAND;
            } else {
                out->data[out->dataLength++] = byte; // CR and all: BINARY both ways
            }
            break;
        case PARSE_COMMAND:
            ReadCommand(codec, byte, out);
            break;
        case PARSE_OPTION:
            Negotiate(codec, codec->negotiationCommand, byte, out);
            codec->parseState = PARSE_DATA;
            break;
        case PARSE_SUBNEGOTIATION_OPTION:
            codec->subnegotiationOption = byte;
            codec->subnegotiationLength = 0;
            codec->subnegotiationTooLong = false;
            codec->parseState = PARSE_SUBNEGOTIATION;
            break;
        case PARSE_SUBNEGOTIATION:
            if (byte == TELNET_IAC) {
                codec->parseState = PARSE_SUBNEGOTIATION_COMMAND;
            } else {
                AddSubnegotiationByte(codec, byte);
            }
            break;
        case PARSE_SUBNEGOTIATION_COMMAND:
            if (byte == TELNET_SE) {
                FinishSubnegotiation(codec);
                codec->parseState = PARSE_DATA;
            } else if (byte == TELNET_IAC) {
                AddSubnegotiationByte(codec, TELNET_IAC);
                codec->parseState = PARSE_SUBNEGOTIATION;
            } else {
                // A command inside a subnegotiation ends it unfinished.
                ReadCommand(codec, byte, out);
            }
            break;
        default:
            codec->parseState = PARSE_DATA;
            break;
        }
    }
    return taken;
}

bool TelnetOurOptionOn(const TelnetCodec* codec, uint8_t option) {
    return codec->ourOptions[option] == OPTION_YES;
}

bool TelnetServerOptionOn(const TelnetCodec* codec, uint8_t option) {
    return codec->serverOptions[option] == OPTION_YES;
}

bool TelnetOurOptionRefused(const TelnetCodec* codec, uint8_t option) {
    return codec->ourOptions[option] == OPTION_NO;
}

void TelnetForgetAnswer(TelnetCodec* codec, ComPortCommand command) {
    codec->answers[command].arrived = false;
}

size_t TelnetEscape(const uint8_t* data, size_t length, uint8_t* out, size_t outSize,
                    size_t* taken) {
    size_t written = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        const size_t needed = data[i] == TELNET_IAC ? 2 : 1;
        if (outSize - written < needed) {
            break;
        }
        out[written++] = data[i];
        if (data[i] == TELNET_IAC) {
            out[written++] = TELNET_IAC;
        }
    }
    *taken = i;
    return written;
}

size_t TelnetComPortCommand(ComPortCommand command, const uint8_t* value, size_t length,
                            uint8_t* out, size_t outSize) {
    if (outSize < 6) {
        return 0;
    }
    size_t written = 0;
    out[written++] = TELNET_IAC;
    out[written++] = TELNET_SB;
    out[written++] = TELNET_OPTION_COM_PORT;
    out[written++] = command;
    size_t taken = 0;
    written += TelnetEscape(value, length, out + written, outSize - written - 2, &taken);
    if (taken < length) {
        return 0;
    }
    out[written++] = TELNET_IAC;
    out[written++] = TELNET_SE;
    return written;
}
