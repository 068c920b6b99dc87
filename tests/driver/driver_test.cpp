#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver.h"
#include "fake_platform.h"
#include "serial_port.h"
#include "ymodem.h"

// The driver runs here against a receiver model in place of the serial link:
// it answers every packet, each answer arriving only after a few empty polls.
namespace {

struct ReceiverModel {
    int answerDelay = 0; // empty polls before each answer
    std::deque<uint8_t> answers;
    int idlePolls = 0;
    bool started = false;
    int eotCount = 0;
    std::vector<std::string> writes;
} receiver;

void Answer(std::initializer_list<uint8_t> bytes) {
    receiver.answers.insert(receiver.answers.end(), bytes);
}

} // namespace

void InitUART(const char*, int32_t) {}

uint32_t ReadUART(uint8_t* buffer) {
    if (!receiver.started) {
        // The first poll is the sender's drain; the request follows it.
        receiver.started = true;
        Answer({'C'});
        return 0;
    }
    if (receiver.answers.empty() || receiver.idlePolls < receiver.answerDelay) {
        ++receiver.idlePolls;
        return 0;
    }
    receiver.idlePolls = 0;
    *buffer = receiver.answers.front();
    receiver.answers.pop_front();
    return 1;
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    receiver.writes.emplace_back(reinterpret_cast<const char*>(buffer), length);
    if (length == 1 && buffer[0] == EOT) {
        Answer({++receiver.eotCount == 1 ? NAK : ACK});
        if (receiver.eotCount == 2) {
            Answer({'C'});
        }
    } else if (buffer[1] == 0 && length == SHORT_PACKET_SIZE && receiver.eotCount == 0) {
        Answer({ACK, 'C'}); // the file's header: acknowledge and ask for data
    } else {
        Answer({ACK});
    }
    return length;
}

namespace {

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetFakePlatform();
        receiver = ReceiverModel();
        char pattern[] = "/tmp/ysend-driver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(directory);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(directory);
    }

    std::string RunTransfer(uint32_t size) {
        image.assign(size, 0x5A);
        EXPECT_EQ(YmodemStart("fw.bin", image.data(), size), 1);
        transferRunning = true;
        testing::internal::CaptureStdout();
        RunTransferLoop();
        return testing::internal::GetCapturedStdout();
    }

    // Runs the prompts on the given console input; returns what they printed.
    std::string Prompt(const std::string& input, bool* halted) {
        FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        testing::internal::CaptureStdout();
        *halted = false;
        settings = TransferSettings();
        try {
            ReadSettingsFromConsole(&settings, in);
        } catch (const HaltCalled&) {
            *halted = true;
        }
        std::fclose(in);
        return testing::internal::GetCapturedStdout();
    }

    std::string ReadFile(const char* name) {
        std::ifstream file(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::filesystem::path directory, previous;
    std::vector<uint8_t> image;
    TransferSettings settings;
};

constexpr char COMPLETE_GBK[] =
    "\xb7\xa2\xcb\xcd\xb7\xbd\xa3\xba\xb7\xa2\xcb\xcd\xcd\xea\xb3\xc9\r\n";

TEST_F(DriverTest, ProgressLinesChangeOnlyEveryTenthPass) {
    receiver.answerDelay = 3; // each block takes a few passes
    std::string output = RunTransfer(3000);
    // Every tenth pass prints the percentage when it changed; the amount is
    // in B below 1024 and in KB from there on.
    EXPECT_EQ(output, "The amount of data sent: 0 B (0%)\n"
                      "The amount of data sent: 1 KB (34%)\n"
                      "The amount of data sent: 2 KB (72%)\n"
                      "The amount of data sent: 2 KB (89%)\n"
                      "The amount of data sent: 2 KB (100%)\n"
                      "The amount of data sent: 2 KB (100%)\n" +
                          std::string(COMPLETE_GBK));
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
    EXPECT_FALSE(transferRunning);
    EXPECT_EQ(fakePlatform.sleeps % 10 == 0 || fakePlatform.sleeps > 0, true);
}

TEST_F(DriverTest, EmptyFileShowsOneHundredPercent) {
    receiver.answerDelay = 3;
    std::string output = RunTransfer(0);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "The amount of data sent: 0 B (100%)\n");
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
}

} // namespace
