#include "zmodem_codec.h"

#include "crc16.h"
#include "crc32.h"

namespace {

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr char HEX_DIGITS[] = "0123456789abcdef";
// A hex header's digits: the type, four bytes and the CRC-16, two each.
constexpr uint32_t HEX_HEADER_BYTES = 7;

// The bytes the link must never see raw: ZDLE itself; the flow control
// bytes and DLE (a network's escape), each also with the parity bit; a CR
// after '@' (a network's command escape); and, when the receiver asks,
// every control byte. ZDLE with the parity bit is no ZDLE on the 8-bit
// link ZMODEM needs, and goes raw as rz's own sender sends it.
bool MustEscape(const ZmodemEncoder* encoder, uint8_t byte) {
    switch (byte) {
    case ZDLE:
    case DLE:
    case XON:
    case XOFF:
    case DLE | 0x80:
    case XON | 0x80:
    case XOFF | 0x80:
        return true;
    case CR:
    case CR | 0x80:
        if ((encoder->lastSent & 0x7F) == '@') {
            return true;
        }
        break;
    default:
        break;
    }
    return encoder->escapeControl && (byte & 0x60) == 0;
}

uint32_t PutEscaped(ZmodemEncoder* encoder, uint8_t byte, uint8_t* out) {
    uint32_t length = 0;
    if (MustEscape(encoder, byte)) {
        out[length++] = ZDLE;
        byte ^= 0x40;
    }
    out[length++] = byte;
    encoder->lastSent = byte;
    return length;
}

uint32_t PutHex(uint8_t byte, uint8_t* out) {
    out[0] = static_cast<uint8_t>(HEX_DIGITS[byte >> 4]);
    out[1] = static_cast<uint8_t>(HEX_DIGITS[byte & 0x0F]);
    return 2;
}

// The check of a header's five bytes, or of a subpacket's data and its end.
uint16_t HeaderCrc16(const ZmodemHeader& header) {
    return UpdateCRC16(CalcCRC16(&header.type, 1), header.bytes, 4);
}

uint32_t HeaderCrc32(const ZmodemHeader& header) {
    return UpdateCrc32(Crc32(&header.type, 1), header.bytes, 4);
}

int HexValue(uint8_t byte) {
    byte &= 0x7F; // a hex header's parity is ignored
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

bool CarriesData(uint8_t type) {
    return type == ZFILE || type == ZDATA || type == ZSINIT || type == ZCOMMAND;
}

bool EndsSubpacket(uint8_t byte) {
    return byte == ZCRCE || byte == ZCRCG || byte == ZCRCQ || byte == ZCRCW;
}

void Hunt(ZmodemDecoder* decoder) {
    decoder->state = DECODE_HUNT;
    decoder->escaped = false;
    decoder->rawLength = 0;
}

// The byte a ZDLE escape stands for, or -1 when the escape is no data byte.
int Unescape(uint8_t byte) {
    if (byte == ZRUB0) {
        return 0x7F;
    }
    if (byte == ZRUB1) {
        return 0xFF;
    }
    if ((byte & 0x60) == 0x40) {
        return byte ^ 0x40;
    }
    return -1;
}

// A header's bytes are complete in raw: its check decides.
ZmodemEvent FinishHeader(ZmodemDecoder* decoder) {
    ZmodemHeader header = {decoder->raw[0],
                           {decoder->raw[1], decoder->raw[2], decoder->raw[3], decoder->raw[4]}};
    bool good = false;
    if (decoder->style == ZBIN32) {
        const uint32_t crc = static_cast<uint32_t>(decoder->raw[5]) |
                             static_cast<uint32_t>(decoder->raw[6]) << 8 |
                             static_cast<uint32_t>(decoder->raw[7]) << 16 |
                             static_cast<uint32_t>(decoder->raw[8]) << 24;
        good = crc == HeaderCrc32(header);
    } else {
        const uint16_t crc = static_cast<uint16_t>(decoder->raw[5] << 8 | decoder->raw[6]);
        good = crc == HeaderCrc16(header);
    }
    Hunt(decoder);
    if (decoder->style == ZHEX) {
        decoder->state = DECODE_HEX_END; // good or not, its CR LF XON follow
    }
    if (!good) {
        return ZMODEM_BAD_HEADER;
    }
    decoder->header = header;
    decoder->headerCrc32 = decoder->style == ZBIN32;
    if (CarriesData(header.type)) {
        decoder->state = DECODE_SUBPACKET;
        decoder->subpacketCrc32 = decoder->headerCrc32;
        decoder->dataLength = 0;
        decoder->subpacketTaken = false;
    }
    return ZMODEM_HEADER;
}

ZmodemEvent FinishSubpacket(ZmodemDecoder* decoder) {
    const uint8_t end = decoder->subpacketEnd;
    bool good = false;
    if (decoder->subpacketCrc32) {
        const uint32_t crc = static_cast<uint32_t>(decoder->raw[0]) |
                             static_cast<uint32_t>(decoder->raw[1]) << 8 |
                             static_cast<uint32_t>(decoder->raw[2]) << 16 |
                             static_cast<uint32_t>(decoder->raw[3]) << 24;
        good = crc == UpdateCrc32(Crc32(decoder->data, decoder->dataLength), &end, 1);
    } else {
        const uint16_t crc = static_cast<uint16_t>(decoder->raw[0] << 8 | decoder->raw[1]);
        good = crc == UpdateCRC16(CalcCRC16(decoder->data, decoder->dataLength), &end, 1);
    }
    decoder->rawLength = 0;
    decoder->escaped = false;
    if (!good) {
        decoder->state = DECODE_HUNT;
        return ZMODEM_BAD_SUBPACKET;
    }
    // After ZCRCG and ZCRCQ the next subpacket follows; after ZCRCE and
    // ZCRCW a header.
    decoder->state = (end == ZCRCG || end == ZCRCQ) ? DECODE_SUBPACKET : DECODE_HUNT;
    decoder->subpacketTaken = true; // its data stay until the next one begins
    return ZMODEM_SUBPACKET;
}

// The next byte of a binary header, a subpacket or its check, ZDLE
// escapes resolved. Returns the event it completes.
ZmodemEvent TakeBinaryByte(ZmodemDecoder* decoder, uint8_t byte) {
    const uint8_t plain = byte & 0x7F;
    if (!decoder->escaped && (plain == XON || plain == XOFF)) {
        return ZMODEM_NOTHING; // flow control, never data
    }
    if (!decoder->escaped && byte == ZDLE) {
        decoder->escaped = true;
        return ZMODEM_NOTHING;
    }
    int value = byte;
    if (decoder->escaped) {
        decoder->escaped = false;
        if (decoder->state == DECODE_SUBPACKET && EndsSubpacket(byte)) {
            if (decoder->subpacketTaken) {
                decoder->subpacketTaken = false; // an empty subpacket
                decoder->dataLength = 0;
            }
            decoder->subpacketEnd = byte;
            decoder->state = DECODE_CHECK;
            decoder->rawLength = 0;
            return ZMODEM_NOTHING;
        }
        value = Unescape(byte);
        if (value < 0) {
            const bool header = decoder->state == DECODE_BINARY;
            Hunt(decoder);
            return header ? ZMODEM_BAD_HEADER : ZMODEM_BAD_SUBPACKET;
        }
    }
    switch (decoder->state) {
    case DECODE_BINARY: {
        decoder->raw[decoder->rawLength++] = static_cast<uint8_t>(value);
        const uint32_t length = decoder->style == ZBIN32 ? 9 : 7;
        return decoder->rawLength == length ? FinishHeader(decoder) : ZMODEM_NOTHING;
    }
    case DECODE_SUBPACKET:
        if (decoder->subpacketTaken) {
            decoder->subpacketTaken = false;
            decoder->dataLength = 0;
        }
        if (decoder->dataLength == ZMODEM_SUBPACKET_MAX) {
            Hunt(decoder);
            return ZMODEM_BAD_SUBPACKET;
        }
        decoder->data[decoder->dataLength++] = static_cast<uint8_t>(value);
        return ZMODEM_NOTHING;
    default: { // DECODE_CHECK
        decoder->raw[decoder->rawLength++] = static_cast<uint8_t>(value);
        const uint32_t length = decoder->subpacketCrc32 ? 4 : 2;
        return decoder->rawLength == length ? FinishSubpacket(decoder) : ZMODEM_NOTHING;
    }
    }
}

ZmodemEvent TakeHexDigit(ZmodemDecoder* decoder, uint8_t byte) {
    const int value = HexValue(byte);
    if (value < 0) {
        Hunt(decoder);
        if (byte == ZPAD) {
            decoder->state = DECODE_PAD; // the next header may start right here
        }
        return ZMODEM_BAD_HEADER;
    }
    const uint32_t index = decoder->rawLength / 2;
    if (decoder->rawLength % 2 == 0) {
        decoder->raw[index] = static_cast<uint8_t>(value << 4);
    } else {
        decoder->raw[index] = static_cast<uint8_t>(decoder->raw[index] | value);
    }
    decoder->rawLength += 1;
    return decoder->rawLength == 2 * HEX_HEADER_BYTES ? FinishHeader(decoder) : ZMODEM_NOTHING;
}

} // namespace

ZmodemHeader ZmodemPositionHeader(uint8_t type, uint32_t position) {
    return ZmodemHeader{type,
                        {static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
                         static_cast<uint8_t>(position >> 16),
                         static_cast<uint8_t>(position >> 24)}};
}

ZmodemHeader ZmodemFlagsHeader(uint8_t type, uint8_t zf0, uint8_t zf1) {
    return ZmodemHeader{type, {0, 0, zf1, zf0}};
}

uint32_t ZmodemHeaderPosition(const ZmodemHeader& header) {
    return static_cast<uint32_t>(header.bytes[0]) | static_cast<uint32_t>(header.bytes[1]) << 8 |
           static_cast<uint32_t>(header.bytes[2]) << 16 |
           static_cast<uint32_t>(header.bytes[3]) << 24;
}

void StartZmodemEncoder(ZmodemEncoder* encoder, bool escapeControl) {
    encoder->escapeControl = escapeControl;
    encoder->lastSent = 0;
}

uint32_t EncodeZmodemHexHeader(ZmodemEncoder* encoder, const ZmodemHeader& header, uint8_t* out) {
    uint32_t length = 0;
    out[length++] = ZPAD;
    out[length++] = ZPAD;
    out[length++] = ZDLE;
    out[length++] = ZHEX;
    length += PutHex(header.type, out + length);
    for (uint8_t byte : header.bytes) {
        length += PutHex(byte, out + length);
    }
    const uint16_t crc = HeaderCrc16(header);
    length += PutHex(static_cast<uint8_t>(crc >> 8), out + length);
    length += PutHex(static_cast<uint8_t>(crc), out + length);
    out[length++] = CR;
    out[length++] = LF;
    // XON frees a sender stopped by a spurious XOFF; none after ZACK,
    // which streams, nor after ZFIN, which ends the session.
    if (header.type != ZACK && header.type != ZFIN) {
        out[length++] = XON;
    }
    encoder->lastSent = out[length - 1];
    return length;
}

uint32_t EncodeZmodemBinaryHeader(ZmodemEncoder* encoder, const ZmodemHeader& header, bool crc32,
                                  uint8_t* out) {
    uint32_t length = 0;
    out[length++] = ZPAD;
    out[length++] = ZDLE;
    out[length++] = crc32 ? ZBIN32 : ZBIN;
    encoder->lastSent = out[length - 1];
    length += PutEscaped(encoder, header.type, out + length);
    for (uint8_t byte : header.bytes) {
        length += PutEscaped(encoder, byte, out + length);
    }
    if (crc32) {
        const uint32_t crc = HeaderCrc32(header);
        for (int shift = 0; shift < 32; shift += 8) {
            length += PutEscaped(encoder, static_cast<uint8_t>(crc >> shift), out + length);
        }
    } else {
        const uint16_t crc = HeaderCrc16(header);
        length += PutEscaped(encoder, static_cast<uint8_t>(crc >> 8), out + length);
        length += PutEscaped(encoder, static_cast<uint8_t>(crc), out + length);
    }
    return length;
}

uint32_t EncodeZmodemSubpacket(ZmodemEncoder* encoder, const uint8_t* data, uint32_t length,
                               uint8_t end, bool crc32, uint8_t* out) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        written += PutEscaped(encoder, data[i], out + written);
    }
    out[written++] = ZDLE;
    out[written++] = end;
    encoder->lastSent = end;
    if (crc32) {
        const uint32_t crc = UpdateCrc32(Crc32(data, length), &end, 1);
        for (int shift = 0; shift < 32; shift += 8) {
            written += PutEscaped(encoder, static_cast<uint8_t>(crc >> shift), out + written);
        }
    } else {
        const uint16_t crc = UpdateCRC16(CalcCRC16(data, length), &end, 1);
        written += PutEscaped(encoder, static_cast<uint8_t>(crc >> 8), out + written);
        written += PutEscaped(encoder, static_cast<uint8_t>(crc), out + written);
    }
    return written;
}

void StartZmodemDecoder(ZmodemDecoder* decoder) {
    *decoder = ZmodemDecoder{};
    Hunt(decoder);
}

ZmodemEvent ZmodemDecodeByte(ZmodemDecoder* decoder, uint8_t byte) {
    decoder->canRun = byte == ZDLE ? decoder->canRun + 1 : 0;
    if (decoder->canRun >= ZMODEM_CANCEL_RUN) {
        decoder->canRun = 0;
        Hunt(decoder);
        return ZMODEM_CANCEL;
    }
    if (decoder->state == DECODE_HEX_END) {
        const uint8_t plain = byte & 0x7F;
        if (plain == CR || plain == LF || plain == XON) {
            return ZMODEM_NOTHING;
        }
        decoder->state = DECODE_HUNT;
    }
    switch (decoder->state) {
    case DECODE_HUNT:
        if (byte == ZPAD) {
            decoder->state = DECODE_PAD;
            return ZMODEM_NOTHING;
        }
        return byte == ZDLE ? ZMODEM_NOTHING : ZMODEM_OUTSIDE_BYTE;
    case DECODE_PAD:
        if (byte == ZDLE) {
            decoder->state = DECODE_PAD_DLE;
        } else if (byte != ZPAD) {
            decoder->state = DECODE_HUNT;
            return ZMODEM_OUTSIDE_BYTE;
        }
        return ZMODEM_NOTHING;
    case DECODE_PAD_DLE:
        decoder->style = byte;
        decoder->rawLength = 0;
        decoder->escaped = false;
        if (byte == ZHEX) {
            decoder->state = DECODE_HEX;
        } else if (byte == ZBIN || byte == ZBIN32) {
            decoder->state = DECODE_BINARY;
        } else if (byte == ZPAD) {
            decoder->state = DECODE_PAD;
        } else {
            decoder->state = DECODE_HUNT;
            return ZMODEM_OUTSIDE_BYTE;
        }
        return ZMODEM_NOTHING;
    case DECODE_HEX:
        return TakeHexDigit(decoder, byte);
    default:
        return TakeBinaryByte(decoder, byte);
    }
}
