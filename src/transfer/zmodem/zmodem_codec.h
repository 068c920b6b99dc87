// ZMODEM's framing as a pure unit, bytes in and bytes and events out: the
// headers in hex and in binary with CRC-16 or CRC-32, the data subpackets
// and their ends, and the ZDLE escaping of the bytes that the link must not
// see, with every control byte escaped when the receiver asks for it. The
// sender encodes with it and decodes the receiver's headers; a receiver
// (devsim's) decodes headers and subpackets with the same decoder.
#pragma once

#include <cstdint>

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18; // also CAN: five in a row cancel
constexpr uint8_t ZDLEE = ZDLE ^ 0x40;
constexpr uint8_t ZBIN = 'A';   // binary header, CRC-16
constexpr uint8_t ZHEX = 'B';   // hex header, CRC-16
constexpr uint8_t ZBIN32 = 'C'; // binary header, CRC-32

// Frame types.
enum ZmodemFrameType : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19,
};

// How a data subpacket ends (after a ZDLE), and what follows it.
constexpr uint8_t ZCRCE = 'h'; // frame ends, a header follows; no answer
constexpr uint8_t ZCRCG = 'i'; // frame goes on; no answer
constexpr uint8_t ZCRCQ = 'j'; // frame goes on; the receiver answers ZACK
constexpr uint8_t ZCRCW = 'k'; // frame ends; the receiver answers ZACK
constexpr uint8_t ZRUB0 = 'l'; // an escaped 0x7F
constexpr uint8_t ZRUB1 = 'm'; // an escaped 0xFF

// ZRINIT's flags (ZF0).
constexpr uint8_t CANFDX = 0x01;  // full duplex
constexpr uint8_t CANOVIO = 0x02; // takes data while it writes to disk
constexpr uint8_t CANFC32 = 0x20; // CRC-32
constexpr uint8_t ESCCTL = 0x40;  // every control byte escaped
// ZFILE's conversion option (ZF0): a binary file.
constexpr uint8_t ZCBIN = 1;

constexpr uint32_t ZMODEM_CANCEL_RUN = 5;       // CANs in a row that cancel
constexpr uint32_t ZMODEM_SUBPACKET_MAX = 1024; // data bytes in one subpacket
// The longest encodings: a hex header with CR, LF and XON; a binary header
// with every byte escaped; a subpacket of n bytes with every byte escaped.
constexpr uint32_t ZMODEM_HEADER_MAX = 24;
constexpr uint32_t ZmodemEncodedSubpacketMax(uint32_t length) {
    return 2 * length + 2 + 2 * 4;
}

// A header's type and its four bytes as they travel: ZP0 first (the least
// significant byte of a position), which is ZF3 of a header with flags; ZF0
// is bytes[3].
struct ZmodemHeader {
    uint8_t type;
    uint8_t bytes[4];
};

ZmodemHeader ZmodemPositionHeader(uint8_t type, uint32_t position);
ZmodemHeader ZmodemFlagsHeader(uint8_t type, uint8_t zf0, uint8_t zf1 = 0);
uint32_t ZmodemHeaderPosition(const ZmodemHeader& header);

// What the encoder must escape beyond the protocol's fixed set, and the byte
// it wrote last (a CR after '@' is escaped).
struct ZmodemEncoder {
    bool escapeControl;
    uint8_t lastSent;
};

void StartZmodemEncoder(ZmodemEncoder* encoder, bool escapeControl);

// Each writes the encoding to out and returns its length. A hex header ends
// with CR, LF and, but for ZACK and ZFIN, XON.
uint32_t EncodeZmodemHexHeader(ZmodemEncoder* encoder, const ZmodemHeader& header, uint8_t* out);
uint32_t EncodeZmodemBinaryHeader(ZmodemEncoder* encoder, const ZmodemHeader& header, bool crc32,
                                  uint8_t* out);
// length bytes of data (at most ZMODEM_SUBPACKET_MAX), ZDLE, end, the check.
uint32_t EncodeZmodemSubpacket(ZmodemEncoder* encoder, const uint8_t* data, uint32_t length,
                               uint8_t end, bool crc32, uint8_t* out);

enum ZmodemEvent {
    ZMODEM_NOTHING = 0,      // the byte belongs to a frame not complete yet, or ends a hex header
    ZMODEM_OUTSIDE_BYTE = 1, // a byte outside any frame (a device's text, noise, CR LF XON)
    ZMODEM_HEADER = 2,       // a header, in decoder.header
    ZMODEM_BAD_HEADER = 3,   // a header that failed its check or its coding
    ZMODEM_SUBPACKET = 4,    // a subpacket, in decoder.data, ended by decoder.subpacketEnd
    ZMODEM_BAD_SUBPACKET = 5,
    ZMODEM_CANCEL = 6, // ZMODEM_CANCEL_RUN CANs in a row
};

enum ZmodemDecodeState : uint8_t {
    DECODE_HUNT,      // outside any frame
    DECODE_HEX_END,   // after a hex header: its CR, LF and XON
    DECODE_PAD,       // after ZPAD
    DECODE_PAD_DLE,   // after ZPAD ZDLE: the header's style comes
    DECODE_HEX,       // a hex header's digits
    DECODE_BINARY,    // a binary header's bytes
    DECODE_SUBPACKET, // a subpacket's data
    DECODE_CHECK,     // the check after its end
};

struct ZmodemDecoder {
    ZmodemDecodeState state;
    bool escaped;    // the last byte was a ZDLE inside a frame
    uint32_t canRun; // CANs in a row so far
    uint8_t style;   // ZBIN, ZHEX or ZBIN32 of the header being read
    uint8_t raw[16]; // the header's bytes, or a subpacket's check, as decoded so far
    uint32_t rawLength;
    bool subpacketCrc32; // the subpackets after the last data header carry CRC-32
    ZmodemHeader header;
    bool headerCrc32; // the last header came as ZBIN32
    uint8_t data[ZMODEM_SUBPACKET_MAX];
    uint32_t dataLength;
    uint8_t subpacketEnd;
    bool subpacketTaken; // data holds a subpacket already reported
};

void StartZmodemDecoder(ZmodemDecoder* decoder);

// Feeds the next byte. After a header that carries data (ZFILE, ZDATA,
// ZSINIT, ZCOMMAND), subpackets follow until one ends the frame.
ZmodemEvent ZmodemDecodeByte(ZmodemDecoder* decoder, uint8_t byte);
