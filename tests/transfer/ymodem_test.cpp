#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_port.h"
#include "serial_port.h"
#include "status_lines.h"
#include "ymodem.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FileOf(size_t size) {
    Bytes data(size);
    uint32_t state = 12345;
    for (uint8_t& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return data;
}

// A packet framed independently of the sender's code (the CRC itself is
// checked against its published check value), with the CRC or XMODEM's
// one-byte checksum.
Bytes Packet(uint8_t kind, uint8_t number, Bytes data, bool checksum = false) {
    data.resize(kind == STX ? 1024 : 128, 0);
    Bytes packet(3 + data.size());
    packet[0] = kind;
    packet[1] = number;
    packet[2] = static_cast<uint8_t>(0xFF - number);
    std::copy(data.begin(), data.end(), packet.begin() + 3);
    if (checksum) {
        uint32_t sum = 0;
        for (uint8_t byte : data) {
            sum += byte;
        }
        packet.push_back(static_cast<uint8_t>(sum % 256));
        return packet;
    }
    uint16_t crc = CalcCRC16(data.data(), static_cast<uint32_t>(data.size()));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    packet.push_back(static_cast<uint8_t>(crc & 0xFF));
    return packet;
}

Bytes Slice(const Bytes& data, size_t from, size_t length) {
    return Bytes(data.begin() + from, data.begin() + from + length);
}

std::string Say(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Eight CANs, then eight backspaces.
Bytes CancelSequence() {
    Bytes sequence(8, CAN);
    sequence.resize(16, 0x08);
    return sequence;
}

class YmodemTest : public testing::Test {
  protected:
    void SetUp() override { ResetReceiver(); }
};

// CRC-16/XMODEM in its augmented form: the data and two zero bytes shifted
// through the register bit by bit.
uint16_t AugmentedCrc(const Bytes& data) {
    uint32_t crc = 0;
    for (size_t i = 0; i < data.size() + 2; ++i) {
        uint8_t byte = i < data.size() ? data[i] : 0;
        for (int bit = 7; bit >= 0; --bit) {
            crc = (crc << 1) | ((byte >> bit) & 1u);
            if (crc & 0x10000) {
                crc ^= 0x11021;
            }
        }
    }
    return static_cast<uint16_t>(crc);
}

TEST(CalcCRC16Test, MatchesTheXmodemCheckValue) {
    const char* digits = "123456789";
    EXPECT_EQ(CalcCRC16(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
    uint8_t zeros[128] = {};
    EXPECT_EQ(CalcCRC16(zeros, 128), 0x0000);
}

TEST(CalcCRC16Test, EqualsTheBitwiseAugmentedForm) {
    // Every byte value alone, then after another byte, and whole blocks of
    // mixed bytes.
    std::vector<Bytes> inputs = {{}};
    for (int value = 0; value < 256; ++value) {
        inputs.push_back({static_cast<uint8_t>(value)});
        inputs.push_back({0xA5, static_cast<uint8_t>(value)});
    }
    for (uint32_t length : {SHORT_BLOCK_SIZE, LONG_BLOCK_SIZE}) {
        Bytes block(length);
        for (uint32_t i = 0; i < length; ++i) {
            block[i] = static_cast<uint8_t>(i * 151 + (i >> 3));
        }
        inputs.push_back(block);
    }
    for (const Bytes& input : inputs) {
        EXPECT_EQ(CalcCRC16(input.data(), static_cast<uint32_t>(input.size())), AugmentedCrc(input))
            << input.size() << " bytes, first " << (input.empty() ? -1 : input[0]);
    }
}

TEST(FormatSizeDigitsTest, WritesEveryThirtyTwoBitSize) {
    struct Case {
        uint32_t size;
        const char* digits;
    } cases[] = {{0, "0"},
                 {9, "9"},
                 {10, "10"},
                 {1300, "1300"},
                 {1000000000, "1000000000"},
                 {999999999, "999999999"},
                 {4294967295u, "4294967295"}};
    for (const Case& c : cases) {
        char text[64];
        std::memset(text, '#', sizeof text);
        FormatSizeDigits(text, c.size);
        EXPECT_STREQ(text, c.digits) << c.size;
    }
}

TEST(HeaderBaseNameTest, KeepsWhatFollowsFoldersAndDrive) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"xxx.bin", "xxx.bin"}, {"dir/a.bin", "a.bin"},   {"C:\\fw\\a.bin", "a.bin"},
                 {"C:a.bin", "a.bin"},   {"/abs/path/x", "x"},     {"a\\b/c", "c"},
                 {"dir/", ""},           {"fw:a.bin", "fw:a.bin"}, {"", ""}};
    for (const Case& c : cases) {
        EXPECT_STREQ(HeaderBaseName(c.path), c.name) << c.path;
    }
}

TEST(BuildHeaderBlockTest, HoldsNameSizeAndNuls) {
    uint8_t block[128];
    std::memset(block, 0xEE, sizeof block);
    ASSERT_EQ(BuildHeaderBlock(block, "xxx.bin", 1300), 1);
    Bytes expected = {'x', 'x', 'x', '.', 'b', 'i', 'n', 0, '1', '3', '0', '0', 0};
    expected.resize(128, 0);
    EXPECT_EQ(Bytes(block, block + 128), expected);
}

TEST(BuildHeaderBlockTest, TellsTheDateAndModeInOctalWhereTheyFit) {
    // As the receivers of Unix read them: size, a space, the seconds since
    // 1970 in octal, a space, the mode in octal. Both or neither, and
    // neither where they do not fit or are not known.
    const FileFacts facts = {1588748889, 0100644}; // 2020-05-06 07:08:09 UTC
    const FileFacts unknown = {0, 0};
    struct Case {
        const char* label;
        std::string name;
        const FileFacts* facts;
        std::string afterName;
    } cases[] = {
        {"date and mode", "fw.bin", &facts, "1300 13654461131 100644"},
        {"none given", "fw.bin", nullptr, "1300"},
        {"none known", "fw.bin", &unknown, "1300"},
        {"a name that leaves room for the size only", std::string(122, 'n'), &facts, "1300"},
        {"a name that leaves room for them all", std::string(99, 'n'), &facts,
         "1300 13654461131 100644"},
    };
    for (const Case& c : cases) {
        uint8_t block[128];
        ASSERT_EQ(BuildHeaderBlock(block, c.name.c_str(), 1300, c.facts), 1) << c.label;
        Bytes expected(c.name.begin(), c.name.end());
        expected.push_back(0);
        expected.insert(expected.end(), c.afterName.begin(), c.afterName.end());
        expected.resize(128, 0);
        EXPECT_EQ(Bytes(block, block + 128), expected) << c.label;
    }
}

TEST_F(YmodemTest, StartRefusesANameThatLeavesNoRoomInBlockZero) {
    // Name, NUL, four digits and NUL: 122 name bytes fill the 128 exactly.
    struct Case {
        std::string path;
        int result;
    } cases[] = {{std::string(122, 'n'), 1},
                 {"some/folder/" + std::string(122, 'n'), 1},
                 {std::string(123, 'n'), 0},
                 {"folder/", 0}};
    Bytes data = FileOf(1300);
    for (const Case& c : cases) {
        ResetReceiver();
        EXPECT_EQ(YmodemStart(c.path.c_str(), data.data(), 1300), c.result) << c.path;
        transferRunning = true;
        YmodemStep();
        receiver.incoming.push_back(CRC_REQUEST);
        YmodemStep();
        EXPECT_EQ(ymodemTransfer.status, c.result ? TRANSFER_ACTIVE : TRANSFER_IDLE);
        if (c.result == 1) {
            std::string header = std::string(122, 'n') + '\0' + "1300";
            Bytes expected = Packet(SOH, 0, Bytes(header.begin(), header.end()));
            ASSERT_FALSE(receiver.writes.empty()) << c.path;
            EXPECT_EQ(receiver.writes.front(), expected) << c.path;
        } else {
            EXPECT_TRUE(receiver.writes.empty()) << c.path;
        }
    }
}

TEST_F(YmodemTest, SendsA1300ByteFileAsTheProtocolPrescribes) {
    Bytes file = FileOf(1300);
    Bytes header = {'x', 'x', 'x', '.', 'b', 'i', 'n', 0, '1', '3', '0', '0', 0};
    Bytes tail = Slice(file, 1280, 20);
    tail.resize(128, CPMEOF);

    testing::internal::CaptureStdout();
    RunTransfer("fw/xxx.bin", file);
    std::string output = testing::internal::GetCapturedStdout();

    std::vector<Bytes> expected = {Packet(SOH, 0, header),
                                   Packet(STX, 1, Slice(file, 0, 1024)),
                                   Packet(SOH, 2, Slice(file, 1024, 128)),
                                   Packet(SOH, 3, Slice(file, 1152, 128)),
                                   Packet(SOH, 4, tail),
                                   {EOT},
                                   {EOT},
                                   Packet(SOH, 0, {})};
    EXPECT_EQ(receiver.writes, expected);
    EXPECT_EQ(receiver.writes.back()[131], 0); // the end header's CRC is 0x0000
    EXPECT_EQ(receiver.writes.back()[132], 0);
    EXPECT_TRUE(receiver.incoming.empty()); // every answer was read
    EXPECT_EQ(output, "The amount of data sent: 1 KB (100%)\n" + std::string(DONE_LINE));
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(ymodemTransfer.bytesSent, 1300u);
    EXPECT_FALSE(transferRunning);
}

TEST_F(YmodemTest, ChoosesLongBlocksWhileTheyFillAndPadsOnlyTheLast) {
    struct Case {
        size_t size;
        const char* blocks;
        size_t padding;
    } cases[] = {{0, "", 0},
                 {1000, "SOH SOH SOH SOH SOH SOH SOH SOH", 24},
                 {1024, "STX", 0},
                 {1025, "STX SOH", 127},
                 {3000, "STX STX SOH SOH SOH SOH SOH SOH SOH SOH", 72}};
    for (const Case& c : cases) {
        ResetReceiver();
        Bytes file = FileOf(c.size);
        RunTransfer("a.bin", file);
        ASSERT_EQ(ymodemTransfer.status, TRANSFER_DONE) << c.size;

        std::string blocks;
        Bytes received;
        for (const Bytes& packet : WritesOf(Written::Data)) {
            blocks += std::string(blocks.empty() ? "" : " ") + (packet[0] == STX ? "STX" : "SOH");
            received.insert(received.end(), packet.begin() + 3, packet.end() - 2);
        }
        EXPECT_EQ(blocks, c.blocks) << c.size;
        ASSERT_EQ(received.size(), c.size + c.padding) << c.size;
        EXPECT_EQ(Slice(received, 0, c.size), file) << c.size;
        EXPECT_EQ(Slice(received, c.size, c.padding), Bytes(c.padding, CPMEOF)) << c.size;
        EXPECT_EQ(ymodemTransfer.bytesSent, c.size);
    }
}

TEST_F(YmodemTest, BlockNumbersWrapFrom255To0WithTheirComplements) {
    Bytes file = FileOf(300 * 1024);
    RunTransfer("big.bin", file);
    ASSERT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    std::vector<Bytes> data = WritesOf(Written::Data);
    ASSERT_EQ(data.size(), 300u);
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i], Packet(STX, static_cast<uint8_t>(i + 1), Slice(file, i * 1024, 1024)))
            << "block " << i + 1;
    }
    EXPECT_EQ(data[254][1], 255);
    EXPECT_EQ(data[255][1], 0);
    EXPECT_EQ(data[255][2], 0xFF);
}

TEST_F(YmodemTest, NaksAreAnsweredWithTheSamePacketUpToTheLimit) {
    struct Case {
        const char* label;
        Written nakked;
        int naks;
        size_t writesOfNakked;
        TransferStatus status;
        std::string outputEnd;
    } cases[] = {
        {"header", Written::Header, 10, 11, TRANSFER_FAILED, std::string(RETRIES_LINE)},
        {"data block", Written::Data, 10, 11, TRANSFER_FAILED, std::string(RETRIES_LINE)},
        {"data block, nine times", Written::Data, 9, 10, TRANSFER_DONE, std::string(DONE_LINE)},
        // The second EOT is resent as the EOT byte alone, not as the data
        // block before it.
        {"second EOT", Written::LaterEot, 1, 2, TRANSFER_DONE, std::string(DONE_LINE)},
        {"second EOT, ten times", Written::LaterEot, 10, 11, TRANSFER_FAILED,
         std::string(RETRIES_LINE)},
        {"end header", Written::EndHeader, 10, 11, TRANSFER_FAILED, std::string(RETRIES_LINE)},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.nakked].assign(c.naks, Say({NAK}));
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(1024));
        std::string output = testing::internal::GetCapturedStdout();

        std::vector<Bytes> nakked = WritesOf(c.nakked);
        ASSERT_EQ(nakked.size(), c.writesOfNakked) << c.label;
        for (const Bytes& resend : nakked) {
            EXPECT_EQ(resend, nakked.front()) << c.label;
        }
        size_t dataWrites = c.nakked == Written::Data     ? c.writesOfNakked
                            : c.nakked == Written::Header ? 0
                                                          : 1;
        EXPECT_EQ(WritesOf(Written::Data).size(), dataWrites) << c.label;
        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        EXPECT_FALSE(transferRunning) << c.label;
        ASSERT_GE(output.size(), c.outputEnd.size()) << c.label;
        EXPECT_EQ(output.substr(output.size() - c.outputEnd.size()), c.outputEnd) << c.label;
        if (c.status == TRANSFER_FAILED) {
            EXPECT_EQ(output, std::string(RETRIES_LINE)) << c.label;
        }
    }
}

TEST_F(YmodemTest, AckToTheFirstEotEndsTheFileAtOnce) {
    receiver.scripted[Written::FirstEot] = {Say({ACK, CRC_REQUEST})};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(200));
    std::string output = testing::internal::GetCapturedStdout();

    ASSERT_GE(receiver.writes.size(), 2u);
    EXPECT_EQ(receiver.writes[receiver.writes.size() - 2], Bytes{EOT});
    EXPECT_EQ(receiver.writes.back(), Packet(SOH, 0, {}));
    EXPECT_TRUE(WritesOf(Written::LaterEot).empty());
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(output, "The amount of data sent: 200 B (100%)\n" + std::string(DONE_LINE));
}

TEST_F(YmodemTest, CancelStopsEveryWaitButTheOneForTheEndHeaderAck) {
    // Receivers cancel with two CANs or more in a row.
    const std::string can = Say({CAN, CAN});
    struct Case {
        const char* label;
        std::string firstRequest;
        Written answered;
        std::string answer;
        TransferStatus status;
        std::string output;
    } cases[] = {
        {"first request", can, Written::Header, "", TRANSFER_CANCELLED,
         std::string(CANCELLED_LINE)},
        {"header ACK", "C", Written::Header, can, TRANSFER_CANCELLED, std::string(CANCELLED_LINE)},
        {"request for data", "C", Written::Header, Say({ACK}) + can, TRANSFER_CANCELLED,
         std::string(CANCELLED_LINE)},
        {"data ACK", "C", Written::Data, can, TRANSFER_CANCELLED, std::string(CANCELLED_LINE)},
        {"answer to first EOT", "C", Written::FirstEot, can, TRANSFER_CANCELLED,
         std::string(CANCELLED_LINE)},
        {"answer to second EOT", "C", Written::LaterEot, can, TRANSFER_CANCELLED,
         std::string(CANCELLED_LINE)},
        {"request for end header", "C", Written::LaterEot, Say({ACK}) + can, TRANSFER_CANCELLED,
         std::string(CANCELLED_LINE)},
        // The receiver has stored the file: a CAN there is ignored.
        {"end header ACK", "C", Written::EndHeader, Say({CAN, CAN, ACK}), TRANSFER_DONE,
         "The amount of data sent: 500 B (100%)\n" + std::string(DONE_LINE)},
        // The poll that cancels also counts towards the time-out.
        {"CAN on the last poll", std::string(347, char(NAK)) + can, Written::Header, "",
         TRANSFER_FAILED, std::string(CANCELLED_LINE) + std::string(TIMEOUT_LINE)},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.answered] = {c.answer};
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(500), c.firstRequest);
        size_t writes = receiver.writes.size();
        receiver.incoming.assign(3, CRC_REQUEST); // later steps do nothing at all
        YmodemStep();
        std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        EXPECT_EQ(output, c.output) << c.label;
        EXPECT_FALSE(transferRunning) << c.label;
        EXPECT_EQ(receiver.writes.size(), writes) << c.label;
        EXPECT_EQ(receiver.incoming.size(), 3u) << c.label;
    }
}

TEST_F(YmodemTest, ALoneCanIsADamagedAnswerAndNoCancel) {
    // A noisy line turns a byte into a CAN now and then: one alone cancels
    // nothing, wherever it comes, and a CAN that is not followed by another
    // does not pair with a later one.
    const std::string can = Say({CAN});
    struct Case {
        const char* label;
        std::string firstRequest;
        Written answered;
        std::string answer;
    } cases[] = {
        {"before the first request", can + "C", Written::Header, Say({ACK, 'C'})},
        {"header ACK", "C", Written::Header, can + Say({ACK, 'C'})},
        {"request for data", "C", Written::Header, Say({ACK}) + can + "C"},
        {"data ACK", "C", Written::Data, can + Say({ACK})},
        {"answer to first EOT", "C", Written::FirstEot, can + Say({NAK})},
        {"request for end header", "C", Written::LaterEot, Say({ACK}) + can + "C"},
        {"CAN, NAK, CAN", "C", Written::Data, can + Say({NAK}) + can + Say({ACK})},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.answered] = {c.answer};
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(500), c.firstRequest);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE) << c.label << "\n" << output;
        EXPECT_TRUE(WritesOf(Written::Cancel).empty()) << c.label;
    }
}

TEST_F(YmodemTest, WhatCameBeforeTheEotIsNotItsAnswer) {
    // A receiver that ACKs every block twice and NAKs the first EOT: its
    // second ACK of the last block is no answer to the EOT, which must go
    // a second time before the end header.
    ResetReceiver();
    receiver.scripted[Written::Data] = {Say({ACK, ACK}), Say({ACK, ACK})};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(1100));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(WritesOf(Written::FirstEot).size(), 1u);
    EXPECT_EQ(WritesOf(Written::LaterEot).size(), 1u) << "the second EOT answered the NAK";
    EXPECT_EQ(WritesOf(Written::EndHeader).size(), 1u);

    // A cancel that came just before the EOT still cancels, and no EOT goes.
    ResetReceiver();
    receiver.scripted[Written::Data] = {Say({ACK}), Say({ACK, CAN, CAN})};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(1100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(CANCELLED_LINE));
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_CANCELLED);
    EXPECT_TRUE(WritesOf(Written::FirstEot).empty());
}

TEST_F(YmodemTest, ARequestAfterTheFirstEotSaysWhatWasLost) {
    // A 'C' in answer to the first EOT asks for block 0 when its ACK was lost
    // on the line. An empty file's EOT follows the request for the data at
    // once, and a receiver that cleared its input after asking lost it: its
    // 'C' asks for the data again, and the EOT goes again, counted as any
    // packet's copies.
    struct Case {
        const char* label;
        size_t size;
        std::deque<std::string> eotAnswers; // to the first EOT, then to its copies
        TransferStatus status;
        FailReason reason;
        size_t eotCopies; // written after the first
    } cases[] = {
        {"an empty file's EOT lost once", 0, {"C"}, TRANSFER_DONE, FAILED_NOTHING, 1},
        {"a file's EOT acknowledged, the ACK lost", 300, {"C"}, TRANSFER_DONE, FAILED_NOTHING, 0},
        {"an empty file's EOT never seen", 0, std::deque<std::string>(12, "C"), TRANSFER_FAILED,
         FAILED_RETRIES, 10},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[Written::FirstEot] = {c.eotAnswers.front()};
        receiver.scripted[Written::LaterEot] =
            std::deque<std::string>(c.eotAnswers.begin() + 1, c.eotAnswers.end());
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(c.size));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        EXPECT_EQ(ymodemTransfer.outcome.failReason, c.reason) << c.label;
        EXPECT_EQ(WritesOf(Written::LaterEot).size(), c.eotCopies) << c.label;
        if (c.status == TRANSFER_DONE) {
            EXPECT_EQ(WritesOf(Written::EndHeader).size(), 1u) << c.label;
        }
    }
}

TEST_F(YmodemTest, GivesUpAfter350FruitlessPolls) {
    // Steps counts the calls from the first; the poll in the call that wrote
    // the unanswered packet is the first of the 350.
    struct Case {
        const char* label;
        size_t size;
        std::string firstRequest;
        Written answered;
        std::string answer;
        int steps;
        FailReason reason;
    } cases[] = {
        {"silence instead of the first request", 500, "", Written::Header, "", 350,
         FAILED_NO_FIRST_REQUEST},
        {"NAKs are no request for CRC mode", 500, std::string(400, NAK), Written::Header, "", 350,
         FAILED_NO_FIRST_REQUEST},
        {"silence after the header", 500, "C", Written::Header, "", 351, FAILED_NO_ANSWER},
        // Every block was acknowledged: the receiver may have the file.
        {"silence after the first EOT", 0, "C", Written::FirstEot, "", 351,
         FAILED_END_OF_FILE_UNANSWERED},
        {"silence after the second EOT", 0, "C", Written::LaterEot, "", 351,
         FAILED_END_OF_FILE_UNANSWERED},
        // The file is stored, but an XMODEM receiver asks for nothing more.
        {"NAK instead of the end request", 0, "C", Written::LaterEot,
         Say({ACK}) + std::string(400, NAK), 351, FAILED_NO_END_REQUEST},
        {"silence after the first EOT's ACK", 0, "C", Written::FirstEot, Say({ACK}), 351,
         FAILED_NO_END_REQUEST},
        {"silence after the end header", 0, "C", Written::EndHeader, "", 351,
         FAILED_END_NOT_ACKNOWLEDGED},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.answered] = {c.answer};
        testing::internal::CaptureStdout();
        int steps = RunTransfer("a.bin", FileOf(c.size), c.firstRequest);
        std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(steps, c.steps) << c.label;
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_FAILED) << c.label;
        EXPECT_EQ(ymodemTransfer.outcome.failReason, c.reason) << c.label;
        EXPECT_EQ(output, std::string(TIMEOUT_LINE)) << c.label;
        EXPECT_FALSE(transferRunning) << c.label;
    }
}

// The writes with every resend left out.
std::vector<Bytes> WritesWithoutResends() {
    std::vector<Bytes> writes;
    for (const Bytes& write : receiver.writes) {
        if (writes.empty() || write != writes.back() || write == Bytes{EOT}) {
            writes.push_back(write);
        }
    }
    return writes;
}

TEST_F(YmodemTest, BlockOneFollowsASilentHeaderAckAfterFourteenPolls) {
    // U-Boot's loady: it acknowledges the header, then says nothing for
    // seconds although it would take block 1 at once.
    Bytes file = FileOf(1300);
    RunTransfer("a.bin", file);
    const std::vector<Bytes> asked = receiver.writes;

    ResetReceiver();
    receiver.scripted[Written::Header] = {Say({ACK})};
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 1300), 1);
    transferRunning = true;
    YmodemStep();
    receiver.incoming.push_back(CRC_REQUEST);
    // This call writes the header, reads its ACK and polls once for 'C'.
    YmodemStep();
    ASSERT_EQ(receiver.writes.size(), 1u);
    for (int poll = 2; poll <= 13; ++poll) {
        YmodemStep();
        ASSERT_EQ(receiver.writes.size(), 1u) << "poll " << poll;
    }
    YmodemStep(); // the fourteenth fruitless poll
    ASSERT_EQ(receiver.writes.size(), 2u);
    EXPECT_EQ(receiver.kinds[1], Written::Data);

    testing::internal::CaptureStdout();
    for (int steps = 0; transferRunning && steps < 1000; ++steps) {
        YmodemStep();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The amount of data sent: 1 KB (100%)\n" + std::string(DONE_LINE));
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(receiver.writes, asked);
}

TEST_F(YmodemTest, BlockOneFollowsTheHeaderAckAtOnceForAReceiverKnownToTakeIt) {
    // Told that the receiver is loady: one poll for a 'C' after the header's
    // ACK, then block 1; an empty file still waits for the 'C'.
    Bytes file = FileOf(1300);
    receiver.scripted[Written::Header] = {Say({ACK})};
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 1300), 1);
    ymodemTransfer.startUp.options.blockOneAtOnce = true;
    transferRunning = true;
    YmodemStep();
    receiver.incoming.push_back(CRC_REQUEST);
    // This call writes the header, reads its ACK, polls once for 'C' and
    // writes block 1.
    YmodemStep();
    ASSERT_EQ(receiver.writes.size(), 2u);
    EXPECT_EQ(receiver.kinds[1], Written::Data);

    ResetReceiver();
    receiver.scripted[Written::Header] = {Say({ACK})};
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 0), 1);
    ymodemTransfer.startUp.options.blockOneAtOnce = true;
    transferRunning = true;
    YmodemStep();
    receiver.incoming.push_back(CRC_REQUEST);
    for (int poll = 1; poll <= 20; ++poll) {
        YmodemStep();
    }
    EXPECT_EQ(receiver.writes.size(), 1u) << "the EOT waits for the 'C'";
}

TEST_F(YmodemTest, AskedAgainThePacketGoesOutOnceMoreUnlessItsAckComes) {
    // A NAK, or a 'C' while a header or data block waits for its ACK, asks
    // for the packet again; it is resent after its time on the line and a
    // margin, once for all requests that came meanwhile, and not at all when
    // its ACK comes meanwhile (the request crossed a good packet).
    const std::string c = "C";
    const std::string ack = Say({ACK});
    const std::string nak = Say({NAK});
    struct Case {
        const char* label;
        size_t size;
        Written asked;
        std::deque<std::string> answers; // to the packet's writes, then the cooperative ones
        std::string headerAnswer;        // "" for the cooperative one
        TransferStatus status;
        size_t writesOfAsked;
    } cases[] = {
        // clang-format off
        {"'C' for the header", 1300, Written::Header, {c}, "", TRANSFER_DONE, 2},
        {"'C' for a data block", 1300, Written::Data, {c}, "", TRANSFER_DONE, 2},
        {"'C' for the end header", 1300, Written::EndHeader, {c}, "", TRANSFER_DONE, 2},
        {"'C' crossing a good block", 1300, Written::Data, {c + ack}, "", TRANSFER_DONE, 1},
        {"'C' crossing a good header", 1300, Written::Header, {c + ack + c}, "", TRANSFER_DONE, 1},
        {"a burst of NAKs", 1300, Written::Data, {nak + nak + nak}, "", TRANSFER_DONE, 2},
        {"NAKs and 'C's, then the ACK", 1300, Written::Data, {nak + c + nak + ack}, "",
         TRANSFER_DONE, 1},
        {"each bad copy asked for", 1300, Written::Data, {nak, c + nak, c}, "", TRANSFER_DONE, 4},
        // A lost ACK: the receiver acknowledges the copy again.
        {"an answer damaged on the line", 1300, Written::Data, {"\x86"}, "", TRANSFER_DONE, 2},
        {"a damaged byte, then the ACK", 1300, Written::Data, {"\x86" + ack}, "", TRANSFER_DONE,
         1},
        // Before the data, text from a receiver not yet listening asks for
        // nothing.
        {"text while the header waits", 1300, Written::Header, {"ok\r\n" + ack + c}, "",
         TRANSFER_DONE, 1},
        // U-Boot's loady took no block 1 unasked: it asks with 'C'.
        {"unasked block 1 asked for", 1300, Written::Data, {c}, ack, TRANSFER_DONE, 2},
        {"unasked one-byte block asked for", 1, Written::Data, {c}, ack, TRANSFER_DONE, 2},
        {"nine bad copies", 1300, Written::Data, {c, nak, c, nak, c, nak, c, nak, c}, ack,
         TRANSFER_DONE, 10},
        {"the tenth bad copy fails", 1300, Written::Data, {c, nak, c, nak, c, nak, c, nak, c, c},
         ack, TRANSFER_FAILED, 11},
        {"the tenth bad header fails", 1300, Written::Header,
         {c, nak, c, nak, c, nak, c, nak, c, nak}, "", TRANSFER_FAILED, 11},
        // clang-format on
    };
    for (const Case& c : cases) {
        ResetReceiver();
        Bytes file = FileOf(c.size);
        RunTransfer("a.bin", file);
        const std::vector<Bytes> asked = receiver.writes;

        ResetReceiver();
        receiver.scripted[c.asked] = c.answers;
        if (!c.headerAnswer.empty()) {
            receiver.scripted[Written::Header].push_front(c.headerAnswer);
        }
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", file);
        std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        std::vector<Bytes> writes = WritesOf(c.asked);
        ASSERT_FALSE(writes.empty()) << c.label;
        EXPECT_EQ(static_cast<size_t>(std::count(writes.begin(), writes.end(), writes.front())),
                  c.writesOfAsked)
            << c.label;
        if (c.status == TRANSFER_DONE) {
            EXPECT_EQ(WritesWithoutResends(), asked) << c.label;
            EXPECT_EQ(output.substr(output.size() - std::string(DONE_LINE).size()), DONE_LINE)
                << c.label;
        } else {
            EXPECT_EQ(output, std::string(RETRIES_LINE)) << c.label;
            EXPECT_EQ(receiver.writes.back(), CancelSequence()) << c.label;
        }
    }
}

TEST_F(YmodemTest, AnExtraAckThatCameLateLeavesNoPacketUnansweredAtTheEot) {
    // On a 115200-baud line, a receiver ACKs every block twice, the second
    // ACK 1 ms after the first: too late for the look at the port before the
    // next block, which takes it for its own answer while it is still on the
    // line. From then on the sender runs a block ahead of the answers, so
    // the EOT must wait until the blocks on the line have been answered, or
    // the last block's ACK is read as the answer to the EOT, which this
    // receiver refuses the first time.
    for (TransferProtocol protocol : {PROTOCOL_XMODEM_1K, PROTOCOL_YMODEM}) {
        ResetReceiver();
        YmodemSetProtocol(protocol);
        serialPort.baudRate = 115200;
        receiver.lineBaud = 115200;
        receiver.answerByteGapMs = 1;
        receiver.scripted[Written::Data].assign(20, Say({ACK, ACK}));
        receiver.scripted[Written::FirstEot] = {Say({NAK})};
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(4096));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE) << protocol;
        EXPECT_EQ(WritesOf(Written::FirstEot).size(), 1u) << protocol;
        EXPECT_EQ(WritesOf(Written::LaterEot).size(), 1u) << protocol << ": the NAK was not heard";
    }
    YmodemSetProtocol(PROTOCOL_YMODEM);

    // A pseudo-terminal answers every block before it could have crossed a
    // line at the rate: the line is fast, and the EOT waits only the quiet
    // that the answers measured.
    ResetReceiver();
    serialPort.baudRate = 115200;
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(4096));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(receiver.kinds[5], Written::FirstEot);
    EXPECT_EQ(receiver.writeTimes[5] - receiver.writeTimes[4], 2u);
}

TEST_F(YmodemTest, AResendWaitsForThePacketToCrossTheLineAndForItsAnswer) {
    // At 9600 baud a 1029-byte packet takes 1072 ms. A request that comes
    // while it is on the line is answered once it has crossed and a margin
    // has passed; one that comes later, a margin after it. The margin is
    // 50 ms for a 'C', which receivers repeat while they wait; for a NAK it
    // is what the answers took so far (here at once), twice, and 1 ms.
    struct Case {
        const char* label;
        int emptyPollsBeforeTheRequest;
        uint8_t request;
        uint64_t resendAfterMs; // from the packet's write
    } cases[] = {
        {"'C' at once", 0, CRC_REQUEST, 1072 + 50},
        {"NAK at once", 0, NAK, 1072 + 1},
        {"NAK after the packet crossed", 20, NAK, 20 * READ_TIMEOUT_MS + 1},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        serialPort.baudRate = 9600;
        receiver.scripted[Written::Data] = {""};
        Bytes file = FileOf(1024);
        ASSERT_EQ(YmodemStart("a.bin", file.data(), 1024), 1);
        transferRunning = true;
        YmodemStep();
        receiver.incoming.push_back(CRC_REQUEST);
        YmodemStep(); // header, its ACK and 'C', block 1, its first empty poll
        ASSERT_EQ(WritesOf(Written::Data).size(), 1u) << c.label;
        for (int poll = 1; poll < c.emptyPollsBeforeTheRequest; ++poll) {
            YmodemStep();
        }
        receiver.incoming.push_back(c.request);
        while (WritesOf(Written::Data).size() == 1 && receiver.nowMs < 10000) {
            YmodemStep();
        }
        ASSERT_EQ(WritesOf(Written::Data).size(), 2u) << c.label;
        EXPECT_EQ(receiver.writeTimes.back() - receiver.writeTimes[1], c.resendAfterMs) << c.label;
    }
}

TEST_F(YmodemTest, ANaksMarginFollowsTheAnswersMeasured) {
    // 115200 baud, and every byte read 20 ms after the one before: the
    // header (12 ms on the line) is answered 8 ms after it crossed, so a
    // NAK's margin is 2 * 8 + 1 = 17 ms. Block 1 (90 ms on the line) is
    // refused while it crosses: it goes out again 90 + 17 ms after.
    serialPort.baudRate = 115200;
    receiver.msPerByteRead = 20;
    receiver.scripted[Written::Data] = {Say({NAK})};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(1024));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    ASSERT_EQ(receiver.kinds[1], Written::Data);
    ASSERT_EQ(receiver.kinds[2], Written::Data);
    EXPECT_EQ(receiver.writeTimes[2] - receiver.writeTimes[1], 90u + 17u);
}

TEST_F(YmodemTest, AnAckReadLateIsStillThePacketsAnswer) {
    // A busy machine reads the answers late: two stale requests and the ACK
    // behind them, each read 100 ms after the one before. The resend falls
    // due meanwhile, but the port is not empty: the ACK is the answer.
    receiver.msPerByteRead = 100;
    receiver.scripted[Written::Header] = {Say({CRC_REQUEST, CRC_REQUEST, ACK, CRC_REQUEST})};
    receiver.scripted[Written::Data] = {Say({CRC_REQUEST, CRC_REQUEST, ACK})};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(1300));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(WritesOf(Written::Header).size(), 1u);
    EXPECT_EQ(WritesWithoutResends().size(), receiver.writes.size()) << "something was resent";
}

TEST_F(YmodemTest, ABadLineBrings128ByteBlocksUntilARunOfThemWentThroughClean) {
    // Block 1 (1024 bytes) is asked for again: a lone hit, so one 128-byte
    // block follows. The next 1024-byte block is asked for again too, which
    // shows a bad line: 16 clean 128-byte blocks must follow. The fourth of
    // them is asked for again, which starts the run anew. The 1024-byte
    // block after the run is asked for again: now 32 clean ones bring them
    // back. Four 1024-byte blocks go through, and the fifth, asked for
    // again, is a lone hit once more. The tail still goes in 128-byte
    // blocks, only the last one padded.
    const size_t size =
        1024 + 128 + 1024 + 20 * 128 + 1024 + 32 * 128 + 5 * 1024 + 128 + 1024 + 300;
    Bytes file = FileOf(size);
    const std::string ack = Say({ACK});
    std::deque<std::string> dataAnswers = {Say({NAK}), ack, ack}; // block 1, its copy, block 2
    dataAnswers.insert(dataAnswers.end(), {Say({NAK}), ack});     // block 3
    dataAnswers.insert(dataAnswers.end(), 3, ack);
    dataAnswers.insert(dataAnswers.end(), {Say({CRC_REQUEST}), ack}); // the fourth short one
    dataAnswers.insert(dataAnswers.end(), 16, ack);
    dataAnswers.insert(dataAnswers.end(), {Say({NAK}), ack}); // the long one on trial
    dataAnswers.insert(dataAnswers.end(), 32 + 4, ack);
    dataAnswers.insert(dataAnswers.end(), {Say({NAK}), ack}); // the lone hit
    receiver.scripted[Written::Data] = dataAnswers;
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", file);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ymodemTransfer.status, TRANSFER_DONE);

    std::vector<size_t> sizes;
    Bytes sent;
    std::vector<Bytes> data = WritesOf(Written::Data);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0 && data[i] == data[i - 1]) {
            continue; // a resend
        }
        sizes.push_back(data[i].size());
        sent.insert(sent.end(), data[i].begin() + 3, data[i].end() - 2);
        EXPECT_EQ(data[i][1], static_cast<uint8_t>(sizes.size())) << "block " << sizes.size();
    }
    std::vector<size_t> expected = {LONG_PACKET_SIZE, SHORT_PACKET_SIZE, LONG_PACKET_SIZE};
    expected.insert(expected.end(), 4 + 16, SHORT_PACKET_SIZE);
    expected.push_back(LONG_PACKET_SIZE);
    expected.insert(expected.end(), 32, SHORT_PACKET_SIZE);
    expected.insert(expected.end(), 5, LONG_PACKET_SIZE);
    expected.insert(expected.end(), {SHORT_PACKET_SIZE, LONG_PACKET_SIZE});
    expected.insert(expected.end(), 3, SHORT_PACKET_SIZE);
    EXPECT_EQ(sizes, expected);
    ASSERT_EQ(sent.size(), size - 300 + 3 * 128);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(size)), file);
    EXPECT_EQ(Bytes(sent.begin() + static_cast<long>(size), sent.end()),
              Bytes(3 * 128 - 300, CPMEOF));
}

TEST_F(YmodemTest, AnEmptyFileWaitsForTheRequestAfterTheHeader) {
    // No data block to send unasked, and an EOT the receiver missed would
    // not be asked for again: only the 'C' moves on.
    receiver.scripted[Written::Header] = {Say({ACK}) + std::string(30, '\xFF') + "C"};
    RunTransfer("a.bin", {});
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    std::vector<Bytes> expected = {receiver.writes.front(), {EOT}, {EOT}, Packet(SOH, 0, {})};
    EXPECT_EQ(receiver.writes, expected);

    ResetReceiver();
    receiver.scripted[Written::Header] = {Say({ACK})};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunTransfer("a.bin", {}), 351);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(TIMEOUT_LINE));
    EXPECT_TRUE(WritesOf(Written::Data).empty());
    EXPECT_TRUE(WritesOf(Written::FirstEot).empty());
}

TEST_F(YmodemTest, AnyAnswersEndTheTransferWithWellFormedWrites) {
    // Receivers that answer mostly as they should, followed by random runs of
    // protocol bytes and noise.
    const uint8_t alphabet[] = {ACK, ACK, ACK, NAK, CAN, CRC_REQUEST, CRC_REQUEST, EOT, 0x00, 0xFF};
    const Written kinds[] = {Written::Header, Written::Data, Written::FirstEot, Written::LaterEot,
                             Written::EndHeader};
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        ResetReceiver();
        uint32_t state = seed;
        auto next = [&state](uint32_t range) {
            state = state * 1103515245u + 12345u;
            return (state >> 16) % range;
        };
        for (Written kind : kinds) {
            for (int i = 0; i < 40; ++i) {
                std::string answer = next(3) == 0 ? "" : CooperativeAnswer(kind);
                for (uint32_t n = next(3); n > 0; --n) {
                    answer += char(alphabet[next(sizeof alphabet)]);
                }
                receiver.scripted[kind].push_back(answer);
            }
        }
        Bytes file = FileOf(next(3000));
        // At most 20 waits of 350 polls each for this file.
        RunTransfer("a.bin", file, "C", 20 * 350);
        ASSERT_FALSE(transferRunning) << "seed " << seed;
        EXPECT_NE(ymodemTransfer.status, TRANSFER_ACTIVE) << "seed " << seed;
        // A transfer that failed ends with the cancel sequence, in a write
        // of its own; every write before it is whole.
        const bool cancelled = !receiver.kinds.empty() && receiver.kinds.back() == Written::Cancel;
        EXPECT_EQ(cancelled, ymodemTransfer.status == TRANSFER_FAILED) << "seed " << seed;
        if (cancelled) {
            EXPECT_EQ(receiver.writes.back(), CancelSequence()) << "seed " << seed;
            receiver.writes.pop_back();
        }
        for (const Bytes& write : receiver.writes) {
            if (write.size() == 1) {
                EXPECT_EQ(write[0], EOT) << "seed " << seed;
                continue;
            }
            ASSERT_TRUE(write.size() == SHORT_PACKET_SIZE || write.size() == LONG_PACKET_SIZE)
                << "seed " << seed;
            EXPECT_EQ(write, Packet(write[0], write[1], Slice(write, 3, write.size() - 5)))
                << "seed " << seed;
            EXPECT_EQ(write[0], write.size() == LONG_PACKET_SIZE ? STX : SOH) << "seed " << seed;
        }
    }
}

TEST_F(YmodemTest, RetriesCountPerPacketNotPerTransfer) {
    // Nine NAKs for each of six blocks: 54 resends in all, never ten for one
    // packet. After block 1, a lone hit, the blocks carry 128 bytes until
    // one of them goes through clean: blocks 2 to 6 are refused nine times
    // each, block 7 is not, and 1024 bytes follow: 13 blocks in all.
    Bytes file = FileOf(5 * 1024 + 100);
    for (int block = 0; block < 6; ++block) {
        for (int nak = 0; nak < 9; ++nak) {
            receiver.scripted[Written::Data].push_back(Say({NAK}));
        }
        receiver.scripted[Written::Data].push_back(Say({ACK}));
    }
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", file);
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(WritesOf(Written::Data).size(), 13u + 54u);
    EXPECT_TRUE(WritesOf(Written::Cancel).empty());
    EXPECT_EQ(output, "The amount of data sent: 5 KB (100%)\n" + std::string(DONE_LINE));
}

TEST_F(YmodemTest, NaksDoNotRestartTheWaitForAnAck) {
    // The data block gets no ACK; NAKs now and then bring resends but do not
    // make the wait any longer than plain silence does.
    int steps[2] = {};
    for (bool naks : {false, true}) {
        ResetReceiver();
        receiver.scripted[Written::Data].assign(4, "");
        Bytes file = FileOf(500);
        ASSERT_EQ(YmodemStart("a.bin", file.data(), 500), 1);
        transferRunning = true;
        int& step = steps[naks];
        testing::internal::CaptureStdout();
        while (transferRunning && step < 1000) {
            YmodemStep();
            ++step;
            if (step == 1) {
                receiver.incoming.push_back(CRC_REQUEST);
            }
            if (naks && step % 100 == 0) {
                receiver.incoming.push_back(NAK);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), TIMEOUT_LINE) << naks;
        EXPECT_EQ(WritesOf(Written::Data).size(), naks ? 4u : 1u);
    }
    EXPECT_EQ(steps[1], steps[0]);
}

TEST_F(YmodemTest, GivingUpTellsTheReceiverToCancel) {
    const std::string can = Say({CAN, CAN});
    struct Case {
        const char* label;
        std::string firstRequest;
        Written answered;
        std::vector<std::string> answers;
        TransferStatus status;
        bool toldToCancel;
    } cases[] = {
        // A device that never asked may be in a menu, where CANs are keys.
        {"time-out waiting for the first request", "", Written::Header, {}, TRANSFER_FAILED, false},
        {"time-out waiting for a data ACK", "C", Written::Data, {""}, TRANSFER_FAILED, true},
        {"retry limit", "C", Written::Data, std::vector<std::string>(10, Say({NAK})),
         TRANSFER_FAILED, true},
        // A receiver that cancels needs no answer, also when the time-out
        // comes in the same poll.
        {"receiver cancels", "C", Written::Data, {can}, TRANSFER_CANCELLED, false},
        {"receiver cancels on the last poll",
         std::string(348, char(NAK)) + can,
         Written::Header,
         {},
         TRANSFER_FAILED,
         false},
        {"done", "C", Written::Data, {}, TRANSFER_DONE, false},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.answered].assign(c.answers.begin(), c.answers.end());
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(500), c.firstRequest);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        ASSERT_FALSE(c.toldToCancel && receiver.writes.empty()) << c.label;
        EXPECT_EQ(WritesOf(Written::Cancel).size(), c.toldToCancel ? 1u : 0u) << c.label;
        if (c.toldToCancel) {
            EXPECT_EQ(receiver.writes.back(), CancelSequence()) << c.label;
        }
    }
}

TEST_F(YmodemTest, AnInterruptBetweenStepsTellsTheReceiverToCancel) {
    Bytes file = FileOf(5000);
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 5000), 1);
    transferRunning = true;
    YmodemStep(); // drains the port
    receiver.incoming.push_back(CRC_REQUEST);
    testing::internal::CaptureStdout();
    YmodemStep(); // header, then block 1
    YmodemStep(); // block 2
    YmodemInterrupt();
    YmodemInterrupt(); // once is enough
    YmodemStep();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(ymodemTransfer.status, TRANSFER_FAILED);
    EXPECT_FALSE(transferRunning);
    EXPECT_EQ(WritesOf(Written::Data).size(), 2u);
    EXPECT_EQ(WritesOf(Written::Cancel).size(), 1u);
    EXPECT_EQ(receiver.writes.back(), CancelSequence());
}

TEST_F(YmodemTest, BeforeTheFirstRequestTheDeviceIsNotReceiving) {
    // Its output is handed on as it comes, a 'C' in it starts the transfer,
    // and an interrupt before that sends no cancel sequence.
    static std::string shown;
    shown.clear();
    Bytes file = FileOf(300);
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 300), 1);
    ymodemTransfer.startUp.options.deviceOutput = [](uint8_t byte) {
        shown += static_cast<char>(byte);
    };
    transferRunning = true;
    YmodemStep(); // drains the port
    const std::string text = "press 1 to flash\r\n";
    receiver.incoming.assign(text.begin(), text.end());
    const uint32_t waited = ymodemTransfer.waitCounter;
    for (size_t i = 0; i < text.size(); ++i) {
        YmodemStep();
        EXPECT_TRUE(ymodemTransfer.startUp.pollBroughtDeviceOutput);
    }
    EXPECT_EQ(shown, text);
    EXPECT_EQ(ymodemTransfer.waitCounter, waited) << "output is no silence";
    EXPECT_EQ(ymodemTransfer.startUp.bytesBeforeFirstRequest, text.size());
    YmodemInterrupt();
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(ymodemTransfer.outcome.failReason, FAILED_INTERRUPTED);
    EXPECT_TRUE(receiver.writes.empty());

    // After the first 'C', the rest is protocol: nothing more is shown.
    ResetReceiver();
    shown.clear();
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 300), 1);
    ymodemTransfer.startUp.options.deviceOutput = [](uint8_t byte) {
        shown += static_cast<char>(byte);
    };
    receiver.scripted[Written::Header] = {Say({ACK}) + "xyC"};
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", file, "okC");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(shown, "ok");
}

TEST_F(YmodemTest, AStartCanKeepWhatThePortHoldsOrTakeTheFirstRequestAsRead) {
    // After a conversation with the device, its first 'C' may already wait
    // in the port: no drain may discard it. A terminal that saw the 'C' has
    // read it: the header goes out at once.
    Bytes file = FileOf(300);
    for (bool taken : {false, true}) {
        ResetReceiver();
        ASSERT_EQ(YmodemStart("a.bin", file.data(), 300), 1);
        if (taken) {
            ymodemTransfer.startUp.options.keepInput = true;
            ymodemTransfer.startUp.options.requestTaken = true;
        } else {
            ymodemTransfer.startUp.options.keepInput = true;
            receiver.incoming.push_back(CRC_REQUEST);
        }
        transferRunning = true;
        YmodemStep();
        ASSERT_EQ(receiver.kinds.size(), 2u) << taken; // the header and block 1
        EXPECT_EQ(receiver.kinds[0], Written::Header) << taken;
        EXPECT_TRUE(ymodemTransfer.startUp.receiverAsked) << taken;
    }
}

TEST_F(YmodemTest, ADeviceThatNeverStopsTalkingNeitherHoldsTheStartNorTheTimeOut) {
    // A boot log that never pauses, one byte every 20 ms: the start reads
    // what the port holds for a bounded time and shows it; a 'C' among it is
    // the first request, and what came with it is read and shown for up to a
    // second; and without a 'C' the wait ends after 25 s however much the
    // device writes.
    static std::string shown;
    Bytes file = FileOf(300);
    for (bool asks : {false, true}) {
        SCOPED_TRACE(asks ? "asks within the drain" : "never asks");
        ResetReceiver();
        shown.clear();
        receiver.msPerByteRead = 20;
        const std::string log = std::string(3000, 'x');
        receiver.incoming.assign(log.begin(), log.end());
        if (asks) {
            receiver.incoming[3] = CRC_REQUEST;
        }
        ASSERT_EQ(YmodemStart("a.bin", file.data(), 300), 1);
        ymodemTransfer.startUp.options.deviceOutput =
            ([](uint8_t byte) { shown += static_cast<char>(byte); });
        const uint64_t started = receiver.nowMs;
        testing::internal::CaptureStdout();
        YmodemStep();
        if (asks) {
            testing::internal::GetCapturedStdout();
            // Three before the 'C', and what it reads in the second after it.
            EXPECT_EQ(shown, std::string(3 + 50, 'x'));
            // The drain, the read after the request, and the header's look
            // at what the port holds, which gives up after a second.
            EXPECT_LE(receiver.nowMs - started, 2300u) << "the first step is bounded";
            ASSERT_FALSE(receiver.kinds.empty());
            EXPECT_EQ(receiver.kinds[0], Written::Header);
            continue;
        }
        EXPECT_LE(receiver.nowMs - started, 160u) << "the first step is bounded";
        for (int steps = 0; transferRunning && steps < 5000; ++steps) {
            YmodemStep();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(TIMEOUT_LINE));
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_FAILED);
        EXPECT_EQ(ymodemTransfer.outcome.failReason, FAILED_NO_FIRST_REQUEST);
        EXPECT_GE(receiver.nowMs - started, 25000u);
        EXPECT_LE(receiver.nowMs - started, 25100u);
        EXPECT_TRUE(receiver.writes.empty()) << "no cancel to a device that never asked";
    }
}

TEST_F(YmodemTest, ALostPortEndsTheTransferAtTheNextPoll) {
    Bytes file = FileOf(5000);
    ASSERT_EQ(YmodemStart("a.bin", file.data(), 5000), 1);
    transferRunning = true;
    receiver.scripted[Written::Data] = {Say({ACK}), ""};
    YmodemStep(); // drains the port
    receiver.incoming.push_back(CRC_REQUEST);
    testing::internal::CaptureStdout();
    YmodemStep(); // header, block 1
    YmodemStep(); // block 2, unanswered
    ASSERT_EQ(ymodemTransfer.state, WAIT_DATA_ACK);
    // Almost timed out: the lost port must not add the time-out's line.
    ymodemTransfer.waitCounter = 3490;
    serialPort.portLost = true;
    YmodemStep();
    YmodemStep();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The port was lost during the transfer\r\n");

    EXPECT_EQ(ymodemTransfer.status, TRANSFER_PORT_LOST);
    EXPECT_FALSE(transferRunning);
    // The receiver restarted with its board: nobody to tell to cancel.
    EXPECT_TRUE(WritesOf(Written::Cancel).empty());
}

TEST_F(YmodemTest, FinalAmountTakesItsUnitFromTheBytesSent) {
    struct Case {
        uint32_t bytesSent;
        const char* line;
    } cases[] = {{0, "The amount of data sent: 0 B (100%)\n"},
                 {1023, "The amount of data sent: 1023 B (100%)\n"},
                 {1024, "The amount of data sent: 1 KB (100%)\n"},
                 {1048576, "The amount of data sent: 1024 KB (100%)\n"},
                 {1048577, "The amount of data sent: 1 MB (100%)\n"},
                 {4294967295u, "The amount of data sent: 4095 MB (100%)\n"}};
    for (const Case& c : cases) {
        ResetReceiver();
        ymodemTransfer.status = TRANSFER_ACTIVE;
        ymodemTransfer.state = WAIT_END_ACK;
        ymodemTransfer.bytesSent = c.bytesSent;
        ymodemTransfer.inFlight.lastPacketLength = SHORT_PACKET_SIZE;
        transferRunning = true;
        receiver.incoming.push_back(ACK);
        testing::internal::CaptureStdout();
        YmodemStep();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + std::string(DONE_LINE));
        EXPECT_EQ(ymodemTransfer.state, SEND_START);
    }
}

// XMODEM and XMODEM-1K: no header, blocks numbered from 1, the last block
// padded with 0x1A, one EOT; the receiver's first request chooses the check.

TEST(CalcChecksumTest, IsTheSumOfTheBytesModulo256) {
    const char* digits = "123456789"; // 0x1DD in all
    EXPECT_EQ(CalcChecksum(reinterpret_cast<const uint8_t*>(digits), 9), 0xDD);
    Bytes ones(128, 0xFF); // 128 * 255 = 0x7F80
    EXPECT_EQ(CalcChecksum(ones.data(), 128), 0x80);
    EXPECT_EQ(CalcChecksum(ones.data(), 0), 0x00);
}

// The data packets' kinds ("STX SOH ..."), checked packet by packet against
// the file, and the bytes they carry after it. Resends are left out.
struct DataSent {
    std::string blocks;
    Bytes padding;
};

DataSent CheckDataPackets(const Bytes& file, bool checksum, const std::string& label) {
    DataSent sent;
    size_t offset = 0;
    uint8_t number = 1;
    const std::vector<Bytes> packets = WritesOf(Written::Data);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& packet = packets[i];
        if (i > 0 && packet == packets[i - 1]) {
            continue; // a resend
        }
        const bool longBlock = packet[0] == STX;
        const size_t length = longBlock ? 1024 : 128;
        sent.blocks += std::string(sent.blocks.empty() ? "" : " ") + (longBlock ? "STX" : "SOH");
        Bytes data = Slice(file, offset, std::min(length, file.size() - offset));
        data.resize(length, CPMEOF);
        EXPECT_EQ(packet, Packet(packet[0], number, data, checksum))
            << label << ", block " << int(number);
        if (offset + length > file.size()) {
            sent.padding = Slice(data, file.size() - offset, offset + length - file.size());
        }
        offset += length;
        ++number;
    }
    EXPECT_GE(offset, file.size()) << label;
    return sent;
}

TEST_F(YmodemTest, XmodemSendsTheBlocksWithTheCheckThatTheFirstRequestChose) {
    const std::string nak = Say({NAK});
    const std::string soh24 = [] {
        std::string blocks = "SOH";
        for (int i = 1; i < 24; ++i) {
            blocks += " SOH";
        }
        return blocks;
    }();
    struct Case {
        const char* label;
        TransferProtocol protocol;
        std::string firstRequest;
        size_t size;
        std::string blocks;
        size_t padding;
    } cases[] = {
        {"XMODEM, 'C'", PROTOCOL_XMODEM, "C", 3000, soh24, 72},
        {"XMODEM-1K, 'C': 1024 bytes while they fill, then 128", PROTOCOL_XMODEM_1K, "C", 3000,
         "STX STX SOH SOH SOH SOH SOH SOH SOH SOH", 72},
        {"XMODEM-1K, exactly 1024", PROTOCOL_XMODEM_1K, "C", 1024, "STX", 0},
        {"XMODEM-1K, one byte more", PROTOCOL_XMODEM_1K, "C", 1025, "STX SOH", 127},
        // A receiver that asks with NAK is a classic one: the checksum, and
        // 128-byte blocks even with XMODEM-1K.
        {"XMODEM, NAK", PROTOCOL_XMODEM, nak, 1000, "SOH SOH SOH SOH SOH SOH SOH SOH", 24},
        {"XMODEM-1K, NAK", PROTOCOL_XMODEM_1K, nak, 3000, soh24, 72},
        {"XMODEM, an empty file", PROTOCOL_XMODEM, "C", 0, "", 0},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        YmodemSetProtocol(c.protocol);
        const Bytes file = FileOf(c.size);
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", file, c.firstRequest);
        const std::string output = testing::internal::GetCapturedStdout();

        const bool checksum = c.firstRequest == nak;
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE) << c.label;
        EXPECT_EQ(std::string(YmodemView().protocolShown).find("(checksum)") != std::string::npos,
                  checksum)
            << c.label;
        const DataSent sent = CheckDataPackets(file, checksum, c.label);
        EXPECT_EQ(sent.blocks, c.blocks) << c.label;
        EXPECT_EQ(sent.padding, Bytes(c.padding, CPMEOF)) << c.label;
        // No header, no end of the batch: the data, then one EOT.
        const size_t dataBlocks = c.blocks.empty() ? 0 : (c.blocks.size() + 1) / 4;
        EXPECT_EQ(receiver.writes.size(), dataBlocks + 1) << c.label;
        EXPECT_EQ(receiver.writes.back(), Bytes{EOT}) << c.label;
        EXPECT_TRUE(WritesOf(Written::Header).empty()) << c.label;
        EXPECT_TRUE(receiver.incoming.empty()) << c.label;
        EXPECT_EQ(ymodemTransfer.bytesSent, c.size) << c.label;
        EXPECT_EQ(output.substr(output.size() - std::string(DONE_LINE).size()), DONE_LINE)
            << c.label;
    }
}

TEST_F(YmodemTest, XmodemTakesEveryRequestBeforeTheFirstBlockAsTheStart) {
    // A ROM asks with a run of 'C's; the first one starts, the check is the
    // first one's, and the rest, read while block 1 waits, ask for nothing
    // once its ACK has come: no copy, no retry.
    const std::string c20(20, 'C');
    const std::string nak20(20, char(NAK));
    struct Case {
        const char* label;
        std::string requests;
        bool checksum;
    } cases[] = {
        {"twenty 'C's", c20, false},
        {"twenty NAKs", nak20, true},
        {"a NAK, then 'C's", Say({NAK}) + "CCC", true},
        {"a 'C', then NAKs", "C" + Say({NAK, NAK, NAK}), false},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        YmodemSetProtocol(PROTOCOL_XMODEM_1K);
        const Bytes file = FileOf(2100);
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", file, c.requests);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE) << c.label;
        EXPECT_EQ(std::string(YmodemView().protocolShown).find("(checksum)") != std::string::npos,
                  c.checksum)
            << c.label;
        CheckDataPackets(file, c.checksum, c.label);
        EXPECT_EQ(WritesWithoutResends(), receiver.writes) << c.label;
    }

    // Under YMODEM a NAK asks for nothing, but is counted, for the hint
    // that the device seems to want XMODEM.
    ResetReceiver();
    testing::internal::CaptureStdout();
    RunTransfer("a.bin", FileOf(100), nak20);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ymodemTransfer.outcome.failReason, FAILED_NO_FIRST_REQUEST);
    EXPECT_EQ(YmodemView().naksBeforeFirstRequest, 20u);
    EXPECT_TRUE(receiver.writes.empty());
}

TEST_F(YmodemTest, XmodemSendsTheEotAgainWhenAskedUpToTheLimit) {
    const std::string nak = Say({NAK});
    struct Case {
        const char* label;
        std::deque<std::string> firstAnswer;  // to the first EOT
        std::deque<std::string> laterAnswers; // to its copies, then an ACK
        size_t eots;
        TransferStatus status;
    } cases[] = {
        {"NAKed, then ACKed", {nak}, {}, 2, TRANSFER_DONE},
        // U-Boot's loadx asks with 'C' for what it did not take.
        {"asked for with 'C'", {"C"}, {}, 2, TRANSFER_DONE},
        {"a burst of NAKs is one request", {nak + nak + nak}, {}, 2, TRANSFER_DONE},
        {"NAKed nine times", {nak}, std::deque<std::string>(8, nak), 10, TRANSFER_DONE},
        {"NAKed ten times", {nak}, std::deque<std::string>(9, nak), 11, TRANSFER_FAILED},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        YmodemSetProtocol(PROTOCOL_XMODEM);
        receiver.scripted[Written::FirstEot] = c.firstAnswer;
        receiver.scripted[Written::LaterEot] = c.laterAnswers;
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(300));
        const std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        const size_t eots = WritesOf(Written::FirstEot).size() + WritesOf(Written::LaterEot).size();
        EXPECT_EQ(eots, c.eots) << c.label;
        EXPECT_EQ(WritesOf(Written::Data).size(), 3u) << c.label;
        if (c.status == TRANSFER_DONE) {
            EXPECT_EQ(receiver.writes.back(), Bytes{EOT}) << c.label;
            EXPECT_EQ(output, "The amount of data sent: 300 B (100%)\n" + std::string(DONE_LINE))
                << c.label;
        } else {
            EXPECT_EQ(output, std::string(RETRIES_LINE)) << c.label;
            EXPECT_EQ(receiver.writes.back(), CancelSequence()) << c.label;
        }
    }
}

TEST_F(YmodemTest, AfterXmodemsEndALoneRequestIsAYmodemReceiverAskingForMore) {
    // A YMODEM receiver takes XMODEM's blocks and then asks for the next
    // block 0: a 'C' and quiet. The device's own output after the end,
    // a 'C' that starts it included, is no request: it is handed back to
    // the port for the monitor, and the file is sent.
    struct Case {
        const char* label;
        std::string afterTheEnd; // what follows the EOT's ACK
        TransferStatus status;
        std::string handedBack; // what the next read finds
    } cases[] = {
        {"loady: ACK and 'C' again", Say({ACK, CRC_REQUEST}), TRANSFER_FAILED, ""},
        {"loadx: its summary", "## Total Size = 0x12c", TRANSFER_DONE, "#"},
        {"a 'C' that starts a word", "Checking", TRANSFER_DONE, "Ch"},
        {"silence", "", TRANSFER_DONE, ""},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        YmodemSetProtocol(PROTOCOL_XMODEM_1K);
        receiver.scripted[Written::FirstEot] = {Say({ACK}) + c.afterTheEnd};
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", FileOf(300));
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        if (c.status == TRANSFER_FAILED) {
            EXPECT_EQ(ymodemTransfer.outcome.failReason, FAILED_YMODEM_RECEIVER) << c.label;
            EXPECT_EQ(receiver.writes.back(), CancelSequence()) << c.label;
            EXPECT_EQ(output, std::string(CANCELLED_LINE)) << c.label;
        } else {
            EXPECT_EQ(receiver.writes.back(), Bytes{EOT}) << c.label;
            const std::string next(
                receiver.incoming.begin(),
                receiver.incoming.begin() +
                    static_cast<long>(std::min(receiver.incoming.size(), c.handedBack.size())));
            EXPECT_EQ(next, c.handedBack) << c.label;
        }
    }
}

TEST_F(YmodemTest, ABurstOfNaksForOneBadBlockIsOneRequest) {
    // One boot ROM answers a bad block with more than ten NAKs in a row.
    // Only the copies sent count toward the ten retries.
    const std::string burst(15, char(NAK));
    const std::string ack = Say({ACK});
    struct Case {
        const char* label;
        size_t bursts; // for block 2's copies in a row
        size_t copies;
        TransferStatus status;
    } cases[] = {
        {"one burst", 1, 2, TRANSFER_DONE},
        {"a burst for nine copies", 9, 10, TRANSFER_DONE},
        {"a burst for ten copies", 10, 11, TRANSFER_FAILED},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        YmodemSetProtocol(PROTOCOL_XMODEM);
        receiver.scripted[Written::Data] = {ack};
        receiver.scripted[Written::Data].insert(receiver.scripted[Written::Data].end(), c.bursts,
                                                burst);
        const Bytes file = FileOf(3 * 128);
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", file);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        const std::vector<Bytes> data = WritesOf(Written::Data);
        ASSERT_GE(data.size(), 2u) << c.label;
        EXPECT_EQ(static_cast<size_t>(std::count(data.begin(), data.end(), data[1])), c.copies)
            << c.label;
        if (c.status == TRANSFER_DONE) {
            CheckDataPackets(file, false, c.label);
        }
    }
}

TEST_F(YmodemTest, ABatchSendsEachFileWithItsHeaderThenEndsOnce) {
    // Three files, the second empty; a step that finds a file stored ends
    // there, so that the driver can say so before the next header goes out.
    const Bytes a = FileOf(1300);
    const Bytes empty;
    const Bytes c = FileOf(200);
    ASSERT_EQ(YmodemStart("fw/a.bin", a.data(), 1300), 1);
    ASSERT_EQ(YmodemAddFile("empty.bin", empty.data(), 0), 1);
    ASSERT_EQ(YmodemAddFile("c.cfg", c.data(), 200), 1);
    transferRunning = true;
    std::vector<uint32_t> filesAfterStep;
    std::vector<size_t> writesAfterStep;
    testing::internal::CaptureStdout();
    for (int step = 0; transferRunning && step < 1000; ++step) {
        YmodemStep();
        if (step == 0) {
            receiver.incoming.push_back(CRC_REQUEST);
        }
        filesAfterStep.push_back(YmodemView().fileIndex);
        writesAfterStep.push_back(receiver.writes.size());
    }
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    auto header = [](const std::string& name, const std::string& size) {
        std::string text = name + '\0' + size;
        return Packet(SOH, 0, Bytes(text.begin(), text.end()));
    };
    Bytes aTail = Slice(a, 1280, 20);
    aTail.resize(128, CPMEOF);
    Bytes cTail = Slice(c, 128, 72);
    cTail.resize(128, CPMEOF);
    const std::vector<Bytes> expected = {header("a.bin", "1300"),
                                         Packet(STX, 1, Slice(a, 0, 1024)),
                                         Packet(SOH, 2, Slice(a, 1024, 128)),
                                         Packet(SOH, 3, Slice(a, 1152, 128)),
                                         Packet(SOH, 4, aTail),
                                         {EOT},
                                         {EOT},
                                         header("empty.bin", "0"),
                                         {EOT},
                                         {EOT},
                                         header("c.cfg", "200"),
                                         Packet(SOH, 1, Slice(c, 0, 128)),
                                         Packet(SOH, 2, cTail),
                                         {EOT},
                                         {EOT},
                                         Packet(SOH, 0, {})};
    EXPECT_EQ(receiver.writes, expected);
    EXPECT_TRUE(receiver.incoming.empty());
    EXPECT_EQ(output, "The amount of data sent: 1 KB (100%)\n" + std::string(DONE_LINE) +
                          "The amount of data sent: 0 B (100%)\n" + std::string(DONE_LINE) +
                          "The amount of data sent: 200 B (100%)\n" + std::string(DONE_LINE));

    // The steps in which the file changed wrote the EOT last: the next
    // header waited for a later step.
    int changes = 0;
    for (size_t i = 1; i < filesAfterStep.size(); ++i) {
        if (filesAfterStep[i] != filesAfterStep[i - 1]) {
            ++changes;
            EXPECT_EQ(receiver.writes[writesAfterStep[i] - 1], Bytes{EOT}) << "step " << i;
        }
    }
    EXPECT_EQ(changes, 2);
    const TransferView view = YmodemView();
    EXPECT_EQ(view.fileCount, 3u);
    EXPECT_EQ(view.filesStored, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const FileTimes times = YmodemFileTimes(i);
        EXPECT_GT(times.requestedAt, 0u) << i;
        EXPECT_GE(times.storedAt, times.requestedAt) << i;
        if (i > 0) {
            EXPECT_GE(times.requestedAt, YmodemFileTimes(i - 1).storedAt) << i;
        }
    }
}

TEST_F(YmodemTest, ABatchEndsWhereTheReceiverStops) {
    // What the receiver does after the first file's second EOT, and how far
    // the batch of two got.
    const std::string ack = Say({ACK});
    struct Case {
        const char* label;
        std::string answer;
        TransferStatus status;
        FailReason reason;
        uint32_t filesStored;
    } cases[] = {
        {"asks for the next header", ack + "C", TRANSFER_DONE, FAILED_NOTHING, 2},
        // Its ACK was lost: the 'C' alone says that it took the EOT.
        {"asks without the ACK", "C", TRANSFER_DONE, FAILED_NOTHING, 2},
        // An XMODEM receiver, or U-Boot, which takes one file.
        {"asks for nothing more", ack, TRANSFER_FAILED, FAILED_NO_ANSWER, 1},
        {"cancels", ack + Say({CAN, CAN}), TRANSFER_CANCELLED, FAILED_NOTHING, 1},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        const Bytes a = FileOf(300);
        const Bytes b = FileOf(400);
        ASSERT_EQ(YmodemStart("a.bin", a.data(), 300), 1);
        ASSERT_EQ(YmodemAddFile("b.bin", b.data(), 400), 1);
        receiver.scripted[Written::LaterEot] = {c.answer};
        testing::internal::CaptureStdout();
        RunStartedTransfer();
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(ymodemTransfer.status, c.status) << c.label;
        EXPECT_EQ(ymodemTransfer.outcome.failReason, c.reason) << c.label;
        const TransferView view = YmodemView();
        EXPECT_EQ(view.filesStored, c.filesStored) << c.label;
        EXPECT_EQ(view.fileIndex, 1u) << c.label;
        EXPECT_EQ(WritesOf(Written::Header).size(), c.status == TRANSFER_DONE ? 2u : 1u) << c.label;
    }
}

TEST_F(YmodemTest, OnlyYmodemTakesFilesAfterTheFirstAndOnlyAsManyAsABatchHolds) {
    const Bytes data = FileOf(10);
    ASSERT_EQ(YmodemStart("a.bin", data.data(), 10), 1);
    EXPECT_EQ(YmodemAddFile("folder/", data.data(), 10), 0);                     // no name
    EXPECT_EQ(YmodemAddFile(std::string(125, 'n').c_str(), data.data(), 10), 0); // 129 bytes
    std::vector<std::string> names;
    for (int i = 1; i < BATCH_CAPACITY; ++i) {
        names.push_back("f" + std::to_string(i));
    }
    for (const std::string& name : names) {
        EXPECT_EQ(YmodemAddFile(name.c_str(), data.data(), 10), 1) << name;
    }
    EXPECT_EQ(YmodemAddFile("one.more", data.data(), 10), 0);
    EXPECT_EQ(ymodemTransfer.batch.count, static_cast<uint32_t>(BATCH_CAPACITY));

    // XMODEM carries no name: any file goes, but only one.
    ResetReceiver();
    YmodemSetProtocol(PROTOCOL_XMODEM_1K);
    const std::string longName(200, 'n');
    ASSERT_EQ(YmodemStart(longName.c_str(), data.data(), 10), 1);
    EXPECT_EQ(YmodemAddFile("b.bin", data.data(), 10), 0);
    EXPECT_EQ(ymodemTransfer.batch.count, 1u);
}

} // namespace

int main(int argc, char** argv) {
    // The status lines follow the locale's character set: pin it so that
    // they come out as UTF-8, as under the C locale of the end-to-end tests,
    // whatever shell runs the tests.
    setenv("LC_ALL", "C", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
