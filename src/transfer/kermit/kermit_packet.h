// Kermit's packets as bytes: the framing (normal and long packets), the
// three block checks, the prefixed encoding of file data, the Send-Init
// parameters, and a reader that takes the line's bytes one at a time and
// tells when a packet is complete. A pure unit: bytes in, bytes and events
// out, no port and no clock, so that the sender, devsim's receiver, the
// tests and the fuzzer share it.
#pragma once

#include <cstdint>

namespace kermit {

constexpr uint8_t MARK = 0x01; // SOH: every packet starts with it
constexpr uint8_t CR = 0x0D;   // the usual end of a packet

// The printable form of a small number, and back: the protocol sends its
// numbers (lengths, sequence numbers, checks) as characters from ' '.
inline uint8_t ToChar(uint32_t value) {
    return static_cast<uint8_t>(value + 32);
}
inline uint32_t UnChar(uint8_t character) {
    return static_cast<uint32_t>(static_cast<uint8_t>(character - 32));
}
// A control character made printable (and back): bit 6 flipped.
inline uint8_t Ctl(uint8_t character) {
    return static_cast<uint8_t>(character ^ 0x40);
}

// The longest packet of either kind: a normal packet's length field counts
// to 94; a long packet's two-digit length in base 95 counts to 9024.
constexpr uint32_t NORMAL_PACKET_MAX = 94;
constexpr uint32_t LONG_PACKET_MAX = 9024;
// A packet on the line: the mark, the long header (six characters), data,
// a check of up to three characters and the end-of-line byte.
constexpr uint32_t PACKET_BYTES_MAX = 1 + 6 + LONG_PACKET_MAX + 3 + 1;
// Data of one packet, as it travels (encoded) or as it is meant (decoded):
// an encoded character decodes to one byte at most.
constexpr uint32_t PACKET_DATA_MAX = LONG_PACKET_MAX;

// The 16-bit CRC-CCITT in Kermit's form (reflected polynomial 0x8408,
// initial value 0, no final XOR; 0x2189 for "123456789"): block check 3.
uint16_t KermitCrc16(const uint8_t* data, uint32_t length);

// The block check of block-check type (1, 2 or 3) over data, as the
// characters that go on the line. Returns their count (the type).
uint32_t BlockCheck(uint32_t type, const uint8_t* data, uint32_t length, uint8_t check[3]);

// Frames a packet: the mark, length (a long packet, with its header check,
// when the normal length field cannot hold it), sequence number (mod 64),
// type, the data as given (already encoded), the block check, then eol
// (none when 0). Returns the packet's length, or 0 when data is too long
// for any packet.
uint32_t FramePacket(uint8_t type, uint32_t sequence, const uint8_t* data, uint32_t dataLength,
                     uint32_t checkType, uint8_t eol, uint8_t packet[PACKET_BYTES_MAX]);

// How file data is encoded, as both sides agreed.
struct DataEncoding {
    uint8_t controlPrefix;   // QCTL, '#'
    uint8_t eighthBitPrefix; // QBIN ('&'), 0 when bytes go with their 8th bit as it is
    uint8_t repeatPrefix;    // REPT ('~'), 0 when no repeat counts are used
};

// Encodes file bytes from data for one packet's data field of at most room
// characters; an encoded byte (or run) is never split across packets.
// Returns the characters written to encoded; *consumed tells how many bytes
// of data they stand for.
uint32_t EncodeData(const DataEncoding& encoding, const uint8_t* data, uint32_t length,
                    uint32_t room, uint8_t* encoded, uint32_t* consumed);

// Decodes a data field. Returns the count of bytes written to decoded (at
// most decodedRoom), or -1 when the field is malformed (a prefix with
// nothing after it, a repeat count of 0, more than decodedRoom bytes).
int32_t DecodeData(const DataEncoding& encoding, const uint8_t* encoded, uint32_t length,
                   uint8_t* decoded, uint32_t decodedRoom);

// What one side tells the other in its Send-Init (S) packet or in the ACK
// to it. Missing fields take the protocol's defaults.
struct SendInit {
    uint32_t maxLength;      // MAXL: the longest normal packet it takes (up to 94)
    uint32_t timeoutSeconds; // TIME: how long the other side should wait for it
    uint32_t padCount;       // NPAD
    uint8_t padCharacter;    // PADC
    uint8_t endOfLine;       // EOL: what it wants after each packet
    uint8_t controlPrefix;   // QCTL
    uint8_t eighthBit;       // QBIN: 'Y' (will), 'N' (won't), or the prefix it asks for
    uint8_t checkType;       // CHKT: '1', '2' or '3'
    uint8_t repeatPrefix;    // REPT: the prefix it offers, or ' ' / 'N' for none
    bool longPackets;        // CAPAS
    bool slidingWindows;     // CAPAS
    bool attributes;         // CAPAS: takes A packets
    uint32_t windowSize;     // WINDO: 1 without windows
    uint32_t longMaxLength;  // MAXLX1 * 95 + MAXLX2: the longest long packet it takes
};

// The defaults of a side that sends no field at all.
SendInit DefaultSendInit();

// Writes the fields of init as an S packet's (or its ACK's) data field.
// Returns the length (at most 16).
uint32_t EncodeSendInit(const SendInit& init, uint8_t data[16]);

// Reads a Send-Init data field of any length; fields it lacks keep their
// defaults.
SendInit DecodeSendInit(const uint8_t* data, uint32_t length);

// What both sides use once the receiver has answered the sender's
// Send-Init.
struct Agreement {
    uint32_t checkType;  // 1, 2 or 3
    uint32_t maxLength;  // the longest packet the receiver takes (a long one where agreed)
    uint32_t windowSize; // 1: stop and wait
    bool attributes;     // the receiver takes A packets
    uint32_t timeoutMs;  // how long the sender waits for an answer
    uint32_t padCount;
    uint8_t padCharacter;
    uint8_t endOfLine;
    DataEncoding encoding;
};

// The agreement from the sender's offer and the receiver's answer.
// eightBitLine: the line passes 8 data bits (no 8th-bit prefixing unless the
// receiver asks for it).
Agreement Agree(const SendInit& offer, const SendInit& answer);

// A packet as the reader found it.
struct Packet {
    uint8_t type;
    uint32_t sequence;
    uint8_t data[PACKET_DATA_MAX + 1]; // NUL after the data, for texts
    uint32_t length;
};

enum ReaderEvent {
    READER_BUSY = 0,   // the byte was taken; nothing complete yet
    READER_PACKET = 1, // a packet with a good check is in the reader's packet
    READER_BAD = 2,    // a packet ended with a wrong check, or its header was broken
    READER_STRAY = 3,  // the byte belongs to no packet (the device's own output)
};

// Takes the line's bytes one at a time. A mark always starts a new packet,
// so that a packet cut short on the line costs only itself.
struct PacketReader {
    uint32_t checkType; // of the packets to come: 1 until the Send-Init is answered
    uint32_t state;
    uint8_t header[6]; // LEN SEQ TYPE [LENX1 LENX2 HCHECK]
    uint32_t headerLength;
    uint32_t expected; // data and check characters still to come
    uint8_t body[PACKET_DATA_MAX + 3];
    uint32_t bodyLength;
    bool longPacket;
    Packet packet;
};

void StartPacketReader(PacketReader* reader, uint32_t checkType);

ReaderEvent ReaderTake(PacketReader* reader, uint8_t byte);

} // namespace kermit
