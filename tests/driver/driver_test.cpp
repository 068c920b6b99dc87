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
#include "monitor.h"
#include "serial_port.h"
#include "settings_prompt.h"
#include "status_lines.h"
#include "transfer_run.h"
#include "ymodem.h"

// The driver runs here against a receiver model in place of the serial link:
// it answers every packet, each answer arriving only after a few empty polls.
namespace {

struct ReceiverModel {
    int answerDelay = 0;         // empty polls before each answer
    int naksForFirstBlock = 0;   // NAKs before the first data block is acknowledged
    int bytesBeforeSilence = -1; // answer bytes given before the device falls silent; -1: all
    std::deque<uint8_t> answers;
    int idlePolls = 0;
    bool started = false;
    int eotCount = 0;
    int dataBlocks = 0;
    int bytesGiven = 0;
    // Polls that did not bring the byte the sender waited for, and were not
    // waiting for a resend. The driver must pause after each of them, and
    // only then: every poll checks that the pauses so far match.
    int fruitlessPolls = 0;
    bool pausesOutOfStep = false;
    std::vector<std::string> writes;
} receiver;

void Answer(std::initializer_list<uint8_t> bytes) {
    receiver.answers.insert(receiver.answers.end(), bytes);
}

} // namespace

SerialPort serialPort;

void InitUART(const char*, int32_t) {}

int WaitForLostPort() {
    return 1;
}

const char* lostPortEndKeys = "Ctrl-C";

bool LineSetByServer() {
    return false;
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    waitMs = waitMs < 60 ? waitMs : 60;
    if (!receiver.started) {
        // The first poll is the sender's drain; the request follows it.
        receiver.started = true;
        Answer({'C'});
        return 0;
    }
    const bool answerDue = !receiver.answers.empty() &&
                           receiver.idlePolls >= receiver.answerDelay &&
                           receiver.bytesGiven != receiver.bytesBeforeSilence;
    // Before an EOT or a header the sender waits for a quiet line, and
    // before any packet it looks without waiting: neither is a poll.
    const SendState state = ymodemTransfer.state;
    const bool beforePacket = state == SEND_HEADER || state == SEND_FIRST_EOT ||
                              state == SEND_SECOND_EOT || state == SEND_END_HEADER;
    if ((waitMs == 0 || beforePacket) && !answerDue) {
        fakePlatform.nowMs += waitMs;
        return 0;
    }
    if (static_cast<int>(fakePlatform.sleeps.size()) != receiver.fruitlessPolls) {
        receiver.pausesOutOfStep = true;
    }
    if (receiver.answers.empty() || receiver.idlePolls < receiver.answerDelay ||
        receiver.bytesGiven == receiver.bytesBeforeSilence) {
        ++receiver.idlePolls;
        // A poll while a resend is due waits for it, instead of the pause.
        if (!ymodemTransfer.resend.pending) {
            ++receiver.fruitlessPolls;
        }
        fakePlatform.nowMs += waitMs;
        return 0;
    }
    receiver.idlePolls = 0;
    ++receiver.bytesGiven;
    *buffer = receiver.answers.front();
    receiver.answers.pop_front();
    return 1;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, 60);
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
    } else if (receiver.dataBlocks == 0 && receiver.naksForFirstBlock > 0) {
        --receiver.naksForFirstBlock;
        Answer({NAK});
    } else {
        ++receiver.dataBlocks;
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
        RunTransferLoop(nullptr);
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

TEST_F(DriverTest, ProgressLinesChangeOnlyEveryTenthPass) {
    // Every tenth pass prints the percentage when it changed; the amount is
    // in B below 1024 and in KB from there on. The sender adds its own final
    // line at 100%.
    struct Case {
        uint32_t size;
        int answerDelay;
        const char* lines;
    };
    const Case cases[] = {
        {3000, 3,
         "The amount of data sent: 1 KB (34%)\n"
         "The amount of data sent: 2 KB (72%)\n"
         "The amount of data sent: 2 KB (85%)\n"
         "The amount of data sent: 2 KB (93%)\n"
         "The amount of data sent: 2 KB (100%)\n"
         "The amount of data sent: 2 KB (100%)\n"},
        // Slower answers: several tenth passes see the same amount and print
        // nothing.
        {3000, 12,
         "The amount of data sent: 0 B (0%)\n"
         "The amount of data sent: 1 KB (34%)\n"
         "The amount of data sent: 2 KB (68%)\n"
         "The amount of data sent: 2 KB (72%)\n"
         "The amount of data sent: 2 KB (76%)\n"
         "The amount of data sent: 2 KB (81%)\n"
         "The amount of data sent: 2 KB (85%)\n"
         "The amount of data sent: 2 KB (89%)\n"
         "The amount of data sent: 2 KB (93%)\n"
         "The amount of data sent: 2 KB (98%)\n"
         "The amount of data sent: 2 KB (100%)\n"
         "The amount of data sent: 2 KB (100%)\n"},
        {1000, 3,
         "The amount of data sent: 128 B (12%)\n"
         "The amount of data sent: 384 B (38%)\n"
         "The amount of data sent: 768 B (76%)\n"
         "The amount of data sent: 1000 B (100%)\n"
         "The amount of data sent: 1000 B (100%)\n"},
    };
    for (const Case& c : cases) {
        receiver = ReceiverModel();
        receiver.answerDelay = c.answerDelay;
        EXPECT_EQ(RunTransfer(c.size), std::string(c.lines) + DONE_LINE) << c.size;
        EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
        EXPECT_FALSE(transferRunning);
    }
}

TEST_F(DriverTest, PausesOnlyAfterPollsThatBroughtNothing) {
    // A reply that is there at once lets the next step follow without a
    // pause; a poll that brought nothing, or a NAK, is followed by one pause
    // before the next poll. A device that never answers gets a pause after
    // every one of the 350 polls that end the wait.
    struct Case {
        const char* name;
        int answerDelay;
        int naksForFirstBlock;
        int bytesBeforeSilence;
        int sleeps;
        TransferStatus status;
    };
    // 3000 bytes are 2 long and 8 short blocks; with the request, the
    // header's ACK and 'C', the end of file's NAK, ACK and 'C', and the end
    // header's ACK the device answers 17 times. A refused block is sent
    // again 5 ms after the NAK (answers came at once), the poll waiting for
    // that instead of the pause.
    const Case cases[] = {
        {"every answer at once", 0, 0, -1, 0, TRANSFER_DONE},
        {"three empty polls before each answer", 3, 0, -1, 17 * 3, TRANSFER_DONE},
        {"block 1 refused twice", 0, 2, -1, 0, TRANSFER_DONE},
        {"device never answers", 0, 0, 0, 350, TRANSFER_FAILED},
        {"device silent after the data request", 3, 0, 3, 3 * 3 + 350, TRANSFER_FAILED},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        receiver = ReceiverModel();
        receiver.answerDelay = c.answerDelay;
        receiver.naksForFirstBlock = c.naksForFirstBlock;
        receiver.bytesBeforeSilence = c.bytesBeforeSilence;
        RunTransfer(3000);
        EXPECT_EQ(ymodemTransfer.status, c.status) << c.name;
        EXPECT_EQ(fakePlatform.sleeps, std::vector<DWORD>(static_cast<size_t>(c.sleeps), 10))
            << c.name << ": one 10 ms pause after each fruitless poll";
        EXPECT_EQ(receiver.fruitlessPolls, c.sleeps) << c.name;
        EXPECT_FALSE(receiver.pausesOutOfStep) << c.name;
    }
}

TEST_F(DriverTest, EmptyFileShowsOneHundredPercent) {
    receiver.answerDelay = 3;
    std::string output = RunTransfer(0);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "The amount of data sent: 0 B (100%)\n");
    EXPECT_EQ(ymodemTransfer.status, TRANSFER_DONE);
}

constexpr char PORT_PROMPT[] = "Please input com name(such as:COM1):";
constexpr char BAUD_PROMPT[] = "Please input baud(such as:115200):";
constexpr char FILE_PROMPT[] = "Please input file name(such as:xxx.bin):";

TEST_F(DriverTest, PromptsSaveEachAnswerAndStopAtTheEndOfInput) {
    const std::string longWord(128, 'p');
    const std::string maxWord(127, 'p');
    struct Case {
        std::string input;
        std::string output; // after the prompts shown
        bool halted;
        std::string configIni;
        int32_t baudRate;
        std::string filePath;
    };
    const std::string all = std::string(PORT_PROMPT) + BAUD_PROMPT + FILE_PROMPT;
    const Case cases[] = {
        {"", std::string(PORT_PROMPT) + "Fail to get port name\r\n", true, "", 0, ""},
        {"COM3\n", std::string(PORT_PROMPT) + BAUD_PROMPT + "Fail to get port baud\r\n", true,
         "[Com]\r\nPort=COM3\r\n", 0, ""},
        {"COM3 115200\n", all + "Fail to get file name\r\n", true,
         "[Com]\r\nPort=COM3\r\nBaud=115200\r\n", 115200, ""},
        {"  COM3\r\n\t115200\nfw.bin\n", all, false,
         "[Com]\r\nPort=COM3\r\nBaud=115200\r\n[FileName]\r\nfileName=fw.bin\r\n", 115200,
         "fw.bin"},
        // Not a number: the baud rate keeps its value and the text answers
        // the file prompt.
        {"COM3 abc fw.bin", all, false,
         "[Com]\r\nPort=COM3\r\nBaud=0\r\n[FileName]\r\nfileName=abc\r\n", 0, "abc"},
        {"COM3 115200x fw.bin", all, false,
         "[Com]\r\nPort=COM3\r\nBaud=115200\r\n[FileName]\r\nfileName=x\r\n", 115200, "x"},
        {"COM3 -5 a.bin", all, false,
         "[Com]\r\nPort=COM3\r\nBaud=-5\r\n[FileName]\r\nfileName=a.bin\r\n", -5, "a.bin"},
        {"COM3 -2147483648 a.bin", all, false,
         "[Com]\r\nPort=COM3\r\nBaud=-2147483648\r\n[FileName]\r\nfileName=a.bin\r\n", INT32_MIN,
         "a.bin"},
        {"COM3 2147483648 a.bin",
         std::string(PORT_PROMPT) + BAUD_PROMPT +
             "Fail to get port baud: 2147483648 is outside the range -2147483648 to "
             "2147483647\r\n",
         true, "[Com]\r\nPort=COM3\r\n", 0, ""},
        {longWord + " 9600 a.bin",
         std::string(PORT_PROMPT) +
             "Fail to get port name: the answer is longer than 127 characters\r\n",
         true, "", 0, ""},
        {maxWord + " 9600 a.bin", all, false,
         "[Com]\r\nPort=" + maxWord + "\r\nBaud=9600\r\n[FileName]\r\nfileName=a.bin\r\n", 9600,
         "a.bin"},
        {"COM3 9600 " + std::string(100000, 'f'),
         all + "Fail to get file name: the answer is longer than 127 characters\r\n", true,
         "[Com]\r\nPort=COM3\r\nBaud=9600\r\n", 9600, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("Config.ini");
        bool halted;
        EXPECT_EQ(Prompt(c.input, &halted), c.output) << c.input.substr(0, 40);
        EXPECT_EQ(halted, c.halted) << c.input.substr(0, 40);
        EXPECT_EQ(ReadFile("Config.ini"), c.configIni) << c.input.substr(0, 40);
        EXPECT_EQ(settings.baudRate, c.baudRate) << c.input.substr(0, 40);
        if (!c.halted) {
            EXPECT_EQ(settings.filePath, c.filePath) << c.input.substr(0, 40);
        }
    }
}

TEST_F(DriverTest, FileLoadingRefusesWhatCannotBeSent) {
    std::filesystem::create_directory("folder");
    std::ofstream("empty.bin").close();
    std::ofstream("some.bin") << "0123456789";
    struct Case {
        const char* path;
        const char* message; // empty: loads
        uint32_t length;
    };
    const Case cases[] = {
        {"missing.bin", "ReadSourceFileToMemoryByByte: Fail to open source file: missing.bin\r\n",
         0},
        {"folder", "ReadSourceFileToMemoryByByte: Not a regular file: folder\r\n", 0},
        {"empty.bin", "", 0},
        {"some.bin", "", 10},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        uint32_t length = 12345;
        // A file that cannot be sent comes back as nothing, after its
        // message; the caller decides whether that halts.
        uint8_t* image = ReadSourceFileToMemoryByByte(c.path, &length);
        const bool halted = image == nullptr;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.path;
        EXPECT_EQ(halted, c.message[0] != '\0') << c.path;
        if (!halted) {
            EXPECT_EQ(length, c.length) << c.path;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(image), length),
                      std::string("0123456789").substr(0, length));
            std::free(image);
        }
    }
}

// --until's watch: the text is found byte for byte wherever it starts, also
// when a partial match has to fall back to a shorter one.
TEST(TextWatch, FindsTheTextAtTheByteThatCompletesIt) {
    struct Case {
        const char* text;
        std::string output;
        int seenAt; // index of the byte that completes the text; -1: never
    };
    const Case cases[] = {
        {"login:", "Booting...\r\nbuildroot login: ", 27},
        {"aab", "aaab", 3},
        {"abcabd", "abcabcabd", 8},
        {"aaa", "aa aaa", 5},
        {"abab", "abaabab", 6},
        {"login:", "Login: logi n: login", -1},
        {"\xb7\xa2", std::string("\x00\xb7\xb7\xa2", 4), 3},
        {"x", "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextWatch watch;
        StartTextWatch(&watch, c.text);
        int seenAt = -1;
        for (size_t i = 0; i < c.output.size(); ++i) {
            if (TextWatchSees(&watch, static_cast<uint8_t>(c.output[i])) && seenAt < 0) {
                seenAt = static_cast<int>(i);
            }
        }
        EXPECT_EQ(seenAt, c.seenAt);
        if (seenAt >= 0) {
            EXPECT_TRUE(TextWatchSees(&watch, 'z')) << "stays seen";
        }
    }
}

// The check's watch: the text and then the hex digits wanted, kept as the
// device wrote them; a text followed by anything else is not it, and the
// watch goes on for the next.
TEST(TextWatch, ReadsTheHexDigitsAfterTheText) {
    struct Case {
        std::string output;
        int seenAt; // index of the byte that completes the digits; -1: never
        const char* digits;
    };
    const Case cases[] = {
        {"crc32 for 40200000 ... 40201fff ==> 1a2b3c4d\r\n=> ", 43, "1a2b3c4d"},
        {"==> 1A2B3C4D", 11, "1A2B3C4D"},
        {"==> 1a2b3c4\r\n==> 00000000", 24, "00000000"},
        {"==> ==> deadbeef", 15, "deadbeef"},
        {"==>  1a2b3c4d", -1, ""},
        {"==> 1a2b", -1, "1a2b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TextWatch watch;
        StartTextWatch(&watch, "==> ");
        watch.hexDigitsWanted = 8;
        int seenAt = -1;
        for (size_t i = 0; i < c.output.size() && seenAt < 0; ++i) {
            if (TextWatchSees(&watch, static_cast<uint8_t>(c.output[i]))) {
                seenAt = static_cast<int>(i);
            }
        }
        EXPECT_EQ(seenAt, c.seenAt);
        EXPECT_STREQ(watch.hexDigits, c.digits);
    }
}

TEST(TransferExitCode, OutcomesMapToTheirCodes) {
    EXPECT_EQ(TransferExitCode(TRANSFER_DONE), 0);
    EXPECT_EQ(TransferExitCode(TRANSFER_FAILED), 1);
    EXPECT_EQ(TransferExitCode(TRANSFER_CANCELLED), 2);
    EXPECT_EQ(TransferExitCode(TRANSFER_PORT_LOST), 4);
}

// A path that ends in a separator names a folder; an empty one names
// nothing at all and fails as a missing file does.
TEST_F(DriverTest, PathWithoutAFileNameIsRefusedWithItsOwnMessage) {
    // On this system a backslash may end a file's name, but block 0 would
    // carry nothing after it; a folder path carries nothing either.
    std::ofstream("fw\\") << "0123456789";
    std::filesystem::create_directory("folder");
    const std::string folderOnly = "YmodemStart: No file name after the last folder separator in: ";
    const std::string cannotOpen = "ReadSourceFileToMemoryByByte: Fail to open source file: ";
    struct Case {
        const char* value; // of fileName in Config.ini
        std::string message;
    };
    const Case cases[] = {
        {"fw\\", folderOnly + "fw\\\r\n"}, {"folder/", folderOnly + "folder/\r\n"},
        {"C:", folderOnly + "C:\r\n"},     {"\"\"", cannotOpen + "\r\n"},
        {"", cannotOpen + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::ofstream("Config.ini")
            << "[Com]\r\nPort=COM3\r\nBaud=115200\r\n[FileName]\r\nfileName=" << c.value << "\r\n";
        testing::internal::CaptureStdout();
        ExitCode code = EXIT_SENT;
        try {
            RunYsend(stdin);
        } catch (const HaltCalled& halt) {
            code = halt.code;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(code, EXIT_FILE_ERROR);
    }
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
