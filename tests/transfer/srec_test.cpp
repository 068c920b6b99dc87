// The S-record sender against a board played by the test behind fake
// ReadUART and WriteUART: it reads the records back (parsed here, apart
// from the encoder), and answers each with what a case says: nothing, as
// U-Boot's loads does, its echo, progress dots, or an error line.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial_port.h"
#include "srec.h"

SerialPort serialPort;

namespace {

constexpr uint64_t READ_TIMEOUT_MS = 60;

struct Board {
    uint64_t nowMs = 1000;
    std::deque<std::pair<uint64_t, uint8_t>> incoming; // what the sender reads, from its time on
    std::vector<std::string> lines;                    // every write
    std::vector<uint64_t> writtenAt;
    // What the board prints after a line has arrived (index from 0).
    std::function<std::string(size_t index, const std::string& line)> answer;
    uint64_t lineFreeAt = 0;
};

Board board;

} // namespace

uint64_t GetTickCount64() {
    return board.nowMs;
}

void Sleep(DWORD milliseconds) {
    board.nowMs += milliseconds;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, READ_TIMEOUT_MS);
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    const uint64_t until = board.nowMs + (waitMs < READ_TIMEOUT_MS ? waitMs : READ_TIMEOUT_MS);
    if (board.incoming.empty() || board.incoming.front().first > until) {
        board.nowMs = until;
        return 0;
    }
    board.nowMs = std::max(board.nowMs, board.incoming.front().first);
    *buffer = board.incoming.front().second;
    board.incoming.pop_front();
    return 1;
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    const std::string line(buffer, buffer + length);
    board.lineFreeAt = std::max(board.lineFreeAt, board.nowMs) + (length * 10 * 1000) / 115200;
    board.lines.push_back(line);
    board.writtenAt.push_back(board.nowMs);
    if (board.answer) {
        for (char c : board.answer(board.lines.size() - 1, line)) {
            board.incoming.emplace_back(board.lineFreeAt + 1, static_cast<uint8_t>(c));
        }
    }
    return length;
}

namespace {

std::string FileOf(size_t size) {
    std::string data(size, '\0');
    uint32_t seed = 5;
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

// The bytes a list of records puts in memory, by address, read from their
// hex; and the record types met.
struct Loaded {
    std::map<uint32_t, uint8_t> memory;
    std::string types;
    bool checksumsGood = true;
};

Loaded Parse(const std::vector<std::string>& lines) {
    Loaded loaded;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        EXPECT_EQ(line[0], 'S');
        const int type = line[1] - '0';
        loaded.types += line[1];
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i + 2 < line.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        }
        EXPECT_EQ(bytes[0], bytes.size() - 1);
        uint32_t sum = 0;
        for (uint8_t b : bytes) {
            sum += b;
        }
        loaded.checksumsGood = loaded.checksumsGood && (sum & 0xFF) == 0xFF;
        const size_t addressSize = type == 2 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : 2;
        uint32_t address = 0;
        for (size_t i = 0; i < addressSize; ++i) {
            address = address << 8 | bytes[1 + i];
        }
        if (type >= 1 && type <= 3) {
            for (size_t i = 1 + addressSize; i + 1 < bytes.size(); ++i) {
                loaded.memory[address++] = bytes[i];
            }
        }
    }
    return loaded;
}

class SrecSender : public testing::Test {
  protected:
    void SetUp() override {
        board = Board{};
        serialPort = SerialPort{};
        serialPort.baudRate = 115200;
        srecTransfer = SrecTransfer{};
        transferRunning = false;
    }

    void Run(const std::string& file, uint32_t address, int maxSteps = 100000) {
        const auto* data = reinterpret_cast<const uint8_t*>(file.data());
        ASSERT_EQ(SrecStart(PROTOCOL_SREC, "dir/fw.bin", data, static_cast<uint32_t>(file.size()),
                            nullptr),
                  1);
        StartUpOptions options{};
        options.loadAddress = address;
        SrecStartUp(&options);
        for (int i = 0; i < maxSteps && transferRunning; ++i) {
            SrecStep();
        }
    }
};

TEST_F(SrecSender, TheFileLandsAtItsAddressInRecordsOfTheRightType) {
    const struct {
        uint32_t address;
        size_t size;
        const char* types; // header, data..., end
    } cases[] = {
        {0x0, 200, "011119"},       {0xFFC0, 64, "019"}, {0xFFC0, 65, "0228"},
        {0x40200000, 130, "03337"}, {0x1000, 0, "09"},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string file = FileOf(c.size);
        Run(file, c.address);
        EXPECT_EQ(srecTransfer.status, TRANSFER_DONE);
        const Loaded loaded = Parse(board.lines);
        EXPECT_EQ(loaded.types, c.types) << std::hex << c.address;
        EXPECT_TRUE(loaded.checksumsGood);
        ASSERT_EQ(loaded.memory.size(), c.size);
        for (size_t i = 0; i < c.size; ++i) {
            ASSERT_EQ(loaded.memory.at(c.address + static_cast<uint32_t>(i)),
                      static_cast<uint8_t>(file[i]));
        }
        EXPECT_NE(board.lines[0].find("66772E62696E"), std::string::npos)
            << "the header names fw.bin: " << board.lines[0];
    }
}

TEST_F(SrecSender, WithoutAnEchoEachLineWaitsForTheLastOnesTimeAndTheGap) {
    Run(FileOf(640), 0x1000);
    ASSERT_GE(board.lines.size(), 10u);
    for (size_t i = 1; i < board.lines.size(); ++i) {
        const uint64_t lineMs = (board.lines[i - 1].size() * 10 * 1000 + 115199) / 115200;
        EXPECT_GE(board.writtenAt[i] - board.writtenAt[i - 1], lineMs + SREC_LINE_GAP_MS) << i;
    }
}

TEST_F(SrecSender, ABoardThatEchoesPacesTheLines) {
    // A slow board: the echo comes late, long after the gap.
    const std::string file = FileOf(640);
    uint64_t echoDelay = 40;
    board.answer = [&](size_t, const std::string& line) {
        board.lineFreeAt += echoDelay;
        return line;
    };
    Run(file, 0x1000);
    EXPECT_EQ(srecTransfer.status, TRANSFER_DONE);
    EXPECT_TRUE(srecTransfer.echoes);
    // Until the first echo came, lines went by their time on the line;
    // from then on each waits for the echo of the one before.
    for (size_t i = board.lines.size() / 2; i < board.lines.size(); ++i) {
        EXPECT_GE(board.writtenAt[i] - board.writtenAt[i - 1], echoDelay) << i;
    }
}

TEST_F(SrecSender, StopsAtTheFirstErrorTheBoardPrintsAndDotsAreNoError) {
    board.answer = [](size_t index, const std::string&) -> std::string {
        if (index == 2) {
            return std::string(300, '.'); // more than a line holds
        }
        return index == 4 ? "## S-Record download aborted\r\n=> " : "";
    };
    Run(FileOf(2000), 0x1000);
    EXPECT_EQ(srecTransfer.status, TRANSFER_CANCELLED);
    EXPECT_STREQ(SrecView().receiverMessage, "## S-Record download aborted");
    EXPECT_EQ(board.lines.size(), 5u) << "no record after the error";
}

TEST_F(SrecSender, AnInterruptAbortsTheBoardsLoad) {
    const std::string file = FileOf(2000);
    ASSERT_EQ(SrecStart(PROTOCOL_SREC, "fw.bin", reinterpret_cast<const uint8_t*>(file.data()),
                        2000, nullptr),
              1);
    for (int i = 0; i < 10; ++i) {
        SrecStep();
    }
    SrecInterrupt();
    EXPECT_EQ(srecTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(SrecView().failReason, FAILED_INTERRUPTED);
    // A record whose checksum is wrong: loads stops at it.
    EXPECT_EQ(board.lines.back(), "S3050000000000\r\n");
    EXPECT_FALSE(Parse({board.lines.back()}).checksumsGood);
}

} // namespace
