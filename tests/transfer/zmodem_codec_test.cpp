// ZMODEM's framing against bytes worked out apart from the code: rz's own
// ZRINIT as it writes it, and frames computed by hand from the published
// rules (CRC-16/XMODEM high byte first, the zlib CRC-32 low byte first, ZDLE
// and the byte with bit 6 flipped for each escaped byte).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zmodem_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes HexHeader(const ZmodemHeader& header) {
    ZmodemEncoder encoder;
    StartZmodemEncoder(&encoder, false);
    uint8_t out[ZMODEM_HEADER_MAX];
    return Bytes(out, out + EncodeZmodemHexHeader(&encoder, header, out));
}

Bytes BinaryHeader(const ZmodemHeader& header, bool crc32) {
    ZmodemEncoder encoder;
    StartZmodemEncoder(&encoder, false);
    uint8_t out[ZMODEM_HEADER_MAX];
    return Bytes(out, out + EncodeZmodemBinaryHeader(&encoder, header, crc32, out));
}

Bytes Subpacket(const Bytes& data, uint8_t end, bool crc32, bool escapeControl) {
    ZmodemEncoder encoder;
    StartZmodemEncoder(&encoder, escapeControl);
    std::vector<uint8_t> out(ZmodemEncodedSubpacketMax(static_cast<uint32_t>(data.size())));
    const uint32_t length = EncodeZmodemSubpacket(
        &encoder, data.data(), static_cast<uint32_t>(data.size()), end, crc32, out.data());
    out.resize(length);
    return out;
}

// Every event the bytes bring, in order (ZMODEM_NOTHING left out).
std::vector<ZmodemEvent> Decode(ZmodemDecoder* decoder, const Bytes& bytes) {
    std::vector<ZmodemEvent> events;
    for (uint8_t byte : bytes) {
        const ZmodemEvent event = ZmodemDecodeByte(decoder, byte);
        if (event != ZMODEM_NOTHING) {
            events.push_back(event);
        }
    }
    return events;
}

TEST(ZmodemCodecTest, HexHeadersAsRzWritesThem) {
    // rz's ZRINIT (CANFDX, CANOVIO, CANFC32), and with -e ESCCTL too; rz
    // sends the LF with its parity bit, we without.
    EXPECT_EQ(HexHeader(ZmodemFlagsHeader(ZRINIT, 0x23)), B("**\x18"
                                                            "B0100000023be50\r\n\x11"));
    EXPECT_EQ(HexHeader(ZmodemFlagsHeader(ZRINIT, 0x63)), B("**\x18"
                                                            "B0100000063f694\r\n\x11"));
    // No XON after ZFIN (the session ends) nor after ZACK (the data stream).
    EXPECT_EQ(HexHeader(ZmodemPositionHeader(ZFIN, 0)), B("**\x18"
                                                          "B0800000000022d\r\n"));
    EXPECT_EQ(HexHeader(ZmodemPositionHeader(ZACK, 0x4000)), B("**\x18"
                                                               "B0300400000f37f\r\n"));
    EXPECT_EQ(HexHeader(ZmodemPositionHeader(ZRQINIT, 0)), B("**\x18"
                                                             "B00000000000000\r\n\x11"));
}

TEST(ZmodemCodecTest, BinaryHeadersEscapeTheirBytesAndCheck) {
    // ZDATA at 0x00131011: P0..P3 are 11 10 13 00, all three escaped.
    const ZmodemHeader header = ZmodemPositionHeader(ZDATA, 0x00131011);
    EXPECT_EQ(BinaryHeader(header, false),
              B(std::string("\x2a\x18\x41\x0a\x18\x51\x18\x50\x18\x53\x00\x3e\xfe", 13)));
    EXPECT_EQ(BinaryHeader(header, true),
              B(std::string("\x2a\x18\x43\x0a\x18\x51\x18\x50\x18\x53\x00\xa4\x3d\xfe\x19", 15)));
    EXPECT_EQ(ZmodemHeaderPosition(header), 0x00131011u);
}

TEST(ZmodemCodecTest, SubpacketsEscapeAndCheckDataWithTheirEnd) {
    // '@' then CR (escaped, a network's command escape), ZDLE, a plain 'A',
    // NUL, DEL, 0xFF, ZDLE with parity and CR with parity (not after '@').
    const Bytes data = {0x40, 0x0d, 0x18, 0x41, 0x00, 0x7f, 0xff, 0x98, 0x8d};
    EXPECT_EQ(Subpacket(data, ZCRCW, false, false),
              B(std::string("\x40\x18\x4d\x18\x58\x41\x00\x7f\xff\x98\x8d\x18\x6b\x38\x87", 15)));
    EXPECT_EQ(
        Subpacket(data, ZCRCG, true, false),
        B(std::string("\x40\x18\x4d\x18\x58\x41\x00\x7f\xff\x98\x8d\x18\x69\x8f\x7b\x99\x2d", 17)));
    // rz -e: every control byte escaped, the check's too; DEL and 0xFF not.
    EXPECT_EQ(
        Subpacket(data, ZCRCE, false, true),
        B(std::string(
            "\x40\x18\x4d\x18\x58\x41\x18\x40\x7f\xff\x18\xd8\x18\xcd\x18\x68\x18\x48\xe4", 19)));
}

TEST(ZmodemCodecTest, EscapesExactlyTheBytesTheLinkMustNotSee) {
    for (int escapeControl = 0; escapeControl < 2; ++escapeControl) {
        for (int value = 0; value < 256; ++value) {
            const auto byte = static_cast<uint8_t>(value);
            const bool fixed = byte == 0x18 || byte == 0x10 || byte == 0x11 || byte == 0x13 ||
                               byte == 0x90 || byte == 0x91 || byte == 0x93;
            const bool control = escapeControl != 0 && (byte & 0x60) == 0;
            const Bytes encoded = Subpacket({byte}, ZCRCG, false, escapeControl != 0);
            const Bytes expected =
                fixed || control ? Bytes{ZDLE, static_cast<uint8_t>(byte ^ 0x40)} : Bytes{byte};
            EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + expected.size()), expected)
                << "byte " << value << " escapeControl " << escapeControl;
        }
    }
}

TEST(ZmodemCodecTest, DecodesWhatItEncodes) {
    ZmodemDecoder decoder;
    StartZmodemDecoder(&decoder);
    Bytes stream = B("rz waiting\r\n");
    const Bytes hex = HexHeader(ZmodemFlagsHeader(ZRINIT, 0x23));
    stream.insert(stream.end(), hex.begin(), hex.end());
    std::vector<ZmodemEvent> events = Decode(&decoder, stream);
    ASSERT_EQ(events.back(), ZMODEM_HEADER);
    EXPECT_EQ(events.size(), 13u); // the text, byte by byte, then the header
    EXPECT_EQ(decoder.header.type, ZRINIT);
    EXPECT_EQ(decoder.header.bytes[3], 0x23);

    // A data frame: its subpackets follow the ZDATA header until one ends it.
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    for (bool crc32 : {false, true}) {
        Bytes frame = BinaryHeader(ZmodemPositionHeader(ZDATA, 2048), crc32);
        for (uint8_t end : {ZCRCG, ZCRCQ, ZCRCE}) {
            const Bytes subpacket = Subpacket(data, end, crc32, false);
            frame.insert(frame.end(), subpacket.begin(), subpacket.end());
        }
        events = Decode(&decoder, frame);
        EXPECT_EQ(events, (std::vector<ZmodemEvent>{ZMODEM_HEADER, ZMODEM_SUBPACKET,
                                                    ZMODEM_SUBPACKET, ZMODEM_SUBPACKET}));
        EXPECT_EQ(decoder.headerCrc32, crc32);
        EXPECT_EQ(ZmodemHeaderPosition(decoder.header), 2048u);
        EXPECT_EQ(decoder.subpacketEnd, ZCRCE);
        EXPECT_EQ(Bytes(decoder.data, decoder.data + decoder.dataLength), data);
        // After ZCRCE a header comes: text is outside any frame again.
        EXPECT_EQ(ZmodemDecodeByte(&decoder, 'x'), ZMODEM_OUTSIDE_BYTE);
    }
}

TEST(ZmodemCodecTest, FlowControlInsideFramesIsNoData) {
    ZmodemDecoder decoder;
    StartZmodemDecoder(&decoder);
    Bytes frame = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), false);
    Bytes subpacket = Subpacket({1, 2, 3}, ZCRCW, false, false);
    subpacket.insert(subpacket.begin() + 1, 0x11); // an XON from the line
    subpacket.insert(subpacket.begin() + 2, 0x93); // an XOFF with parity
    frame.insert(frame.end(), subpacket.begin(), subpacket.end());
    EXPECT_EQ(Decode(&decoder, frame), (std::vector<ZmodemEvent>{ZMODEM_HEADER, ZMODEM_SUBPACKET}));
    EXPECT_EQ(Bytes(decoder.data, decoder.data + decoder.dataLength), (Bytes{1, 2, 3}));
}

struct DamagedCase {
    const char* name;
    Bytes bytes;
    ZmodemEvent expected; // the last event they bring
};

TEST(ZmodemCodecTest, DamagedFramesAndCancels) {
    Bytes badHex = HexHeader(ZmodemPositionHeader(ZRPOS, 4096));
    badHex[6] ^= 0x01; // a digit of the position
    Bytes badBinary = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), true);
    badBinary[4] ^= 0x20;
    Bytes badSubpacket = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), false);
    const Bytes subpacket = Subpacket({9, 9, 9}, ZCRCW, false, false);
    badSubpacket.insert(badSubpacket.end(), subpacket.begin(), subpacket.end());
    badSubpacket[badSubpacket.size() - 6] ^= 0x04; // a data byte
    Bytes badEscape = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), false);
    badEscape.push_back(ZDLE);
    badEscape.push_back(0x20); // no byte escapes to this
    Bytes oversized = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), false);
    oversized.insert(oversized.end(), ZMODEM_SUBPACKET_MAX + 1, 'a');
    Bytes cut = B("**\x18"
                  "B01000");
    const Bytes next = HexHeader(ZmodemPositionHeader(ZACK, 0));
    cut.insert(cut.end(), next.begin(), next.end());
    const DamagedCase cases[] = {
        {"hex header with a wrong digit", badHex, ZMODEM_BAD_HEADER},
        {"binary header with a flipped bit", badBinary, ZMODEM_BAD_HEADER},
        {"subpacket with a flipped bit", badSubpacket, ZMODEM_BAD_SUBPACKET},
        {"escape of nothing", badEscape, ZMODEM_BAD_SUBPACKET},
        {"subpacket over 1024 bytes", oversized, ZMODEM_BAD_SUBPACKET},
        {"hex header cut by the next one", cut, ZMODEM_HEADER},
        {"five CANs", Bytes(5, ZDLE), ZMODEM_CANCEL},
        {"five CANs inside a frame",
         [&] {
             Bytes bytes = BinaryHeader(ZmodemPositionHeader(ZDATA, 0), false);
             bytes.insert(bytes.end(), 5, ZDLE);
             return bytes;
         }(),
         ZMODEM_CANCEL},
        {"uppercase hex, parity bits",
         B("**\x18"
           "B0300400000F37F\r\x8a"),
         ZMODEM_HEADER},
    };
    for (const DamagedCase& test : cases) {
        ZmodemDecoder decoder;
        StartZmodemDecoder(&decoder);
        const std::vector<ZmodemEvent> events = Decode(&decoder, test.bytes);
        ASSERT_FALSE(events.empty()) << test.name;
        EXPECT_EQ(events.back(), test.expected) << test.name;
    }
    // Four CANs are a header's ZDLE and noise, not a cancel.
    ZmodemDecoder decoder;
    StartZmodemDecoder(&decoder);
    for (const ZmodemEvent event : Decode(&decoder, Bytes(4, ZDLE))) {
        EXPECT_NE(event, ZMODEM_CANCEL);
    }
}

} // namespace
