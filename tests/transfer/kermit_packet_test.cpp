#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kermit_packet.h"

namespace {

using namespace kermit;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// U-Boot's loadb (2023.01, QEMU's x86 board) answered a Send-Init with
// exactly these bytes: the fixture for the framing, the type 1 check and
// the Send-Init fields.
const std::string LOADB_INIT_ACK = "\x01"
                                   "0 Y~! @-#N1N\" ~~#\r";

TEST(KermitCrc, PublishedCheckValue) {
    const std::string digits = "123456789";
    EXPECT_EQ(KermitCrc16(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x2189);
}

TEST(KermitFraming, ReproducesLoadbsAnswerByteForByte) {
    const Bytes data = B("~! @-#N1N\" ~~");
    uint8_t packet[PACKET_BYTES_MAX];
    const uint32_t length =
        FramePacket('Y', 0, data.data(), static_cast<uint32_t>(data.size()), 1, CR, packet);
    EXPECT_EQ(std::string(packet, packet + length), LOADB_INIT_ACK);
}

TEST(KermitFraming, BlockChecksTwoAndThree) {
    // "A" framed as a D packet with sequence 5: the checks cover "LEN SEQ
    // TYPE DATA", here ToChar(2 + 1 + n), '%', 'D', 'A'.
    uint8_t packet[PACKET_BYTES_MAX];
    const uint8_t data[] = {'A'};
    uint32_t length = FramePacket('D', 5, data, 1, 2, 0, packet);
    ASSERT_EQ(length, 7u);
    // Sum of '%' (37) 'D' (68) 'A' (65) and LEN '%' (37) = 207: 0b11'001111.
    EXPECT_EQ(packet[5], ToChar(207 >> 6));
    EXPECT_EQ(packet[6], ToChar(207 & 0x3F));
    length = FramePacket('D', 5, data, 1, 3, 0, packet);
    ASSERT_EQ(length, 8u);
    const uint16_t crc = KermitCrc16(packet + 1, 4);
    EXPECT_EQ(packet[5], ToChar(crc >> 12));
    EXPECT_EQ(packet[6], ToChar((crc >> 6) & 0x3F));
    EXPECT_EQ(packet[7], ToChar(crc & 0x3F));
}

TEST(KermitFraming, LongPacketHeaderAndReadBack) {
    Bytes data(1000, 'x');
    uint8_t packet[PACKET_BYTES_MAX];
    const uint32_t length =
        FramePacket('D', 63, data.data(), static_cast<uint32_t>(data.size()), 3, CR, packet);
    ASSERT_EQ(length, 1u + 6u + 1000u + 3u + 1u);
    EXPECT_EQ(packet[1], ' '); // the length field says: long packet
    EXPECT_EQ(UnChar(packet[4]) * 95 + UnChar(packet[5]), 1003u);
    // The packet is complete with its last check character; the CR after
    // it belongs to no packet.
    ReaderEvent last = READER_BUSY;
    PacketReader again;
    StartPacketReader(&again, 3);
    for (uint32_t i = 0; i + 1 < length; ++i) {
        last = ReaderTake(&again, packet[i]);
        ASSERT_EQ(last, i + 2 < length ? READER_BUSY : READER_PACKET) << i;
    }
    EXPECT_EQ(ReaderTake(&again, packet[length - 1]), READER_STRAY);
    EXPECT_EQ(again.packet.type, 'D');
    EXPECT_EQ(again.packet.sequence, 63u);
    EXPECT_EQ(Bytes(again.packet.data, again.packet.data + again.packet.length), data);
}

TEST(KermitFraming, TooMuchDataForAnyPacket) {
    Bytes data(LONG_PACKET_MAX, 'x');
    uint8_t packet[PACKET_BYTES_MAX];
    EXPECT_EQ(FramePacket('D', 0, data.data(), LONG_PACKET_MAX, 1, CR, packet), 0u);
}

struct EncodingCase {
    const char* name;
    Bytes input;
    DataEncoding encoding;
    Bytes expected;
};

constexpr DataEncoding PLAIN = {'#', 0, 0};
constexpr DataEncoding REPEATS = {'#', 0, '~'};
constexpr DataEncoding SEVEN_BIT = {'#', '&', '~'};

TEST(KermitEncoding, Table) {
    const EncodingCase cases[] = {
        {"printable", B("Az0 "), PLAIN, B("Az0 ")},
        {"control", {0x01, 0x0D, 0x00}, PLAIN, B("#A#M#@")},
        {"delete", {0x7F}, PLAIN, B("#?")},
        {"control with the 8th bit", {0x81}, PLAIN, {'#', 0xC1}},
        {"0xFF", {0xFF}, PLAIN, {'#', 0xBF}},
        {"the control prefix itself", B("#"), PLAIN, B("##")},
        {"the control prefix with the 8th bit", {0xA3}, PLAIN, {'#', 0xA3}},
        {"repeat prefix, repeats off", B("~"), PLAIN, B("~")},
        {"repeat prefix, repeats on", B("~"), REPEATS, B("#~")},
        {"two alike stay as they are", B("AA"), REPEATS, B("AA")},
        {"four alike", B("AAAA"), REPEATS, B("~$A")},
        {"a run of controls", Bytes(5, 0x00), REPEATS, B("~%#@")},
        {"a run longer than 94", Bytes(100, 'q'), REPEATS, B("~~q~&q")},
        {"8th-bit prefix", {0xC1}, SEVEN_BIT, B("&A")},
        {"8th-bit prefix and control", {0x81}, SEVEN_BIT, B("&#A")},
        {"the 8th-bit prefix itself", B("&"), SEVEN_BIT, B("#&")},
        {"the 8th-bit prefix with the 8th bit", {0xA6}, SEVEN_BIT, B("&#&")},
    };
    for (const auto& c : cases) {
        uint8_t encoded[512];
        uint32_t consumed = 0;
        const uint32_t length =
            EncodeData(c.encoding, c.input.data(), static_cast<uint32_t>(c.input.size()),
                       sizeof encoded, encoded, &consumed);
        EXPECT_EQ(Bytes(encoded, encoded + length), c.expected) << c.name;
        EXPECT_EQ(consumed, c.input.size()) << c.name;
        uint8_t decoded[512];
        const int32_t decodedLength =
            DecodeData(c.encoding, encoded, length, decoded, sizeof decoded);
        ASSERT_GE(decodedLength, 0) << c.name;
        EXPECT_EQ(Bytes(decoded, decoded + decodedLength), c.input) << c.name;
    }
}

TEST(KermitEncoding, NeverSplitsAnEncodedByteAcrossPackets) {
    const Bytes input = {'A', 0x01, 'B'};
    uint8_t encoded[8];
    uint32_t consumed = 0;
    // Room for "A" and half of "#A": the control byte waits for the next.
    EXPECT_EQ(EncodeData(PLAIN, input.data(), 3, 2, encoded, &consumed), 1u);
    EXPECT_EQ(consumed, 1u);
    const Bytes run(10, 0x00);
    EXPECT_EQ(EncodeData(REPEATS, run.data(), 10, 3, encoded, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

TEST(KermitEncoding, EveryByteValueSurvivesEachEncoding) {
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<uint8_t>(i));
        all.push_back(static_cast<uint8_t>(i)); // pairs and runs too
        if (i % 7 == 0) {
            all.insert(all.end(), 5, static_cast<uint8_t>(i));
        }
    }
    for (const DataEncoding& encoding : {PLAIN, REPEATS, SEVEN_BIT}) {
        Bytes decodedAll;
        size_t at = 0;
        while (at < all.size()) {
            uint8_t encoded[90];
            uint32_t consumed = 0;
            const uint32_t length =
                EncodeData(encoding, all.data() + at, static_cast<uint32_t>(all.size() - at),
                           sizeof encoded, encoded, &consumed);
            ASSERT_GT(consumed, 0u);
            for (uint32_t i = 0; i < length; ++i) {
                // Nothing on the line is a control character.
                ASSERT_GE(encoded[i] & 0x7F, 0x20);
                ASSERT_NE(encoded[i] & 0x7F, 0x7F);
                if (encoding.eighthBitPrefix != 0) {
                    ASSERT_EQ(encoded[i] & 0x80, 0);
                }
            }
            uint8_t decoded[PACKET_DATA_MAX];
            const int32_t decodedLength =
                DecodeData(encoding, encoded, length, decoded, sizeof decoded);
            ASSERT_EQ(decodedLength, static_cast<int32_t>(consumed));
            decodedAll.insert(decodedAll.end(), decoded, decoded + decodedLength);
            at += consumed;
        }
        EXPECT_EQ(decodedAll, all);
    }
}

TEST(KermitDecoding, MalformedFields) {
    const struct {
        const char* name;
        Bytes field;
    } cases[] = {
        {"control prefix at the end", B("A#")},          {"repeat prefix at the end", B("~")},
        {"repeat count with nothing after it", B("~$")}, {"repeat count of 0", B("~ A")},
        {"8th-bit prefix at the end", B("&")},
    };
    for (const auto& c : cases) {
        uint8_t decoded[64];
        EXPECT_EQ(DecodeData(SEVEN_BIT, c.field.data(), static_cast<uint32_t>(c.field.size()),
                             decoded, sizeof decoded),
                  -1)
            << c.name;
    }
    // More bytes than the room.
    const Bytes run = B("~~A");
    uint8_t small[10];
    EXPECT_EQ(DecodeData(REPEATS, run.data(), 3, small, sizeof small), -1);
}

SendInit Offer() {
    SendInit offer = DefaultSendInit();
    offer.maxLength = 94;
    offer.eighthBit = 'Y';
    offer.checkType = '3';
    offer.repeatPrefix = '~';
    offer.longPackets = true;
    offer.slidingWindows = true;
    offer.attributes = true;
    offer.windowSize = 31;
    offer.longMaxLength = 9024;
    return offer;
}

TEST(KermitSendInit, LoadbsAnswer) {
    const Bytes data = B("~! @-#N1N\" ~~");
    const SendInit answer = DecodeSendInit(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(answer.maxLength, 94u);
    EXPECT_EQ(answer.timeoutSeconds, 1u);
    EXPECT_EQ(answer.padCount, 0u);
    EXPECT_EQ(answer.endOfLine, CR);
    EXPECT_EQ(answer.controlPrefix, '#');
    EXPECT_EQ(answer.eighthBit, 'N');
    EXPECT_EQ(answer.checkType, '1');
    EXPECT_TRUE(answer.longPackets);
    EXPECT_FALSE(answer.slidingWindows);
    EXPECT_FALSE(answer.attributes);
    EXPECT_EQ(answer.windowSize, 1u);
    EXPECT_EQ(answer.longMaxLength, 9024u);

    const Agreement agreed = Agree(Offer(), answer);
    EXPECT_EQ(agreed.checkType, 1u);
    EXPECT_EQ(agreed.maxLength, 9024u);
    EXPECT_EQ(agreed.windowSize, 1u);
    EXPECT_FALSE(agreed.attributes);
    EXPECT_EQ(agreed.encoding.repeatPrefix, 0);
    EXPECT_EQ(agreed.encoding.eighthBitPrefix, 0);
    EXPECT_EQ(agreed.timeoutMs, 1000u);
}

TEST(KermitSendInit, RoundTripAndAgreement) {
    const struct {
        const char* name;
        SendInit answer;
        uint32_t checkType;
        uint32_t maxLength;
        uint32_t window;
        uint8_t eighthBitPrefix;
        uint8_t repeatPrefix;
    } cases[] = {
        {"a receiver of the minimal kind", DefaultSendInit(), 1, 80, 1, 0, 0},
        {"everything offered back", Offer(), 3, 9024, 31, 0, '~'},
        {"a 7-bit line: the receiver asks for '&'",
         [] {
             SendInit s = Offer();
             s.eighthBit = '&';
             return s;
         }(),
         3, 9024, 31, '&', '~'},
        {"a smaller window and long packets",
         [] {
             SendInit s = Offer();
             s.windowSize = 4;
             s.longMaxLength = 2000;
             s.checkType = '2';
             return s;
         }(),
         1, 2000, 4, 0, '~'},
        {"long packets named shorter than a normal one: normal ones",
         [] {
             SendInit s = Offer();
             s.longMaxLength = 40;
             return s;
         }(),
         3, 94, 31, 0, '~'},
    };
    for (const auto& c : cases) {
        uint8_t data[16];
        const uint32_t length = EncodeSendInit(c.answer, data);
        const SendInit decoded = DecodeSendInit(data, length);
        const Agreement agreed = Agree(Offer(), decoded);
        EXPECT_EQ(agreed.checkType, c.checkType) << c.name;
        EXPECT_EQ(agreed.maxLength, c.maxLength) << c.name;
        EXPECT_EQ(agreed.windowSize, c.window) << c.name;
        EXPECT_EQ(agreed.encoding.eighthBitPrefix, c.eighthBitPrefix) << c.name;
        EXPECT_EQ(agreed.encoding.repeatPrefix, c.repeatPrefix) << c.name;
    }
}

TEST(KermitSendInit, AnEmptyAnswerTakesTheDefaults) {
    const SendInit answer = DecodeSendInit(nullptr, 0);
    EXPECT_EQ(answer.maxLength, 80u);
    EXPECT_EQ(answer.endOfLine, CR);
    EXPECT_EQ(answer.checkType, '1');
    EXPECT_FALSE(answer.longPackets);
}

// Feeds text to a reader, returning the events other than READER_BUSY.
std::vector<ReaderEvent> Feed(PacketReader* reader, const std::string& text) {
    std::vector<ReaderEvent> events;
    for (unsigned char byte : text) {
        const ReaderEvent event = ReaderTake(reader, byte);
        if (event != READER_BUSY) {
            events.push_back(event);
        }
    }
    return events;
}

TEST(KermitReader, Events) {
    std::string damaged = LOADB_INIT_ACK;
    damaged[5] = 'x';
    std::string brokenLong = "\x01 #D!&x"; // long header with a wrong header check
    const struct {
        const char* name;
        std::string input;
        std::vector<ReaderEvent> expected;
    } cases[] = {
        {"device output, then a packet and its end of line",
         "=> \x01"
         "0 Y~! @-#N1N\" ~~#\r",
         {READER_STRAY, READER_STRAY, READER_STRAY, READER_PACKET, READER_STRAY}},
        {"a wrong check", damaged, {READER_BAD, READER_STRAY}},
        {"a packet cut by the next one's mark",
         "\x01"
         "0 Y~!" +
             LOADB_INIT_ACK,
         {READER_BAD, READER_PACKET, READER_STRAY}},
        {"a length too short for its check", "\x01\"(D", {READER_BAD}},
        {"a long packet's broken header", brokenLong, {READER_BAD}},
    };
    for (const auto& c : cases) {
        PacketReader reader;
        StartPacketReader(&reader, 1);
        EXPECT_EQ(Feed(&reader, c.input), c.expected) << c.name;
    }
}

} // namespace
