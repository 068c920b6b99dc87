// Answers and files that cannot be used: over-long or out-of-range answers
// at the prompts, and a file path that names a directory, a FIFO or
// nothing. ysend must refuse them with a message and halt quietly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "fault_helpers.h"

namespace {

using namespace fault_test;

TEST(InputFault, UnusableAnswersAreRefusedWithAMessage) {
    const std::string huge(100 * 1024, '7');
    struct Case {
        const char* what;
        std::string input;
        std::string message;
        const char* savedBefore; // "Config.ini" afterwards, or nullptr for none
    };
    const Case cases[] = {
        {"a port name of 100 KB", huge + "\n115200\nfw.bin\n",
         "Fail to get port name: the answer is longer than 127 characters\r\n", nullptr},
        {"a baud rate of 100 KB", "COM1\n" + huge + "\nfw.bin\n",
         "Fail to get port baud: the answer is longer than 127 characters\r\n",
         "[Com]\r\nPort=COM1\r\n"},
        {"a baud rate beyond 32 bits", "COM1 99999999999 fw.bin\n",
         "Fail to get port baud: 99999999999 is outside the range -2147483648 to 2147483647\r\n",
         "[Com]\r\nPort=COM1\r\n"},
        {"a file name of 100 KB", "COM1\n115200\n" + huge + "\n",
         "Fail to get file name: the answer is longer than 127 characters\r\n",
         "[Com]\r\nPort=COM1\r\nBaud=115200\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        ASSERT_TRUE(WriteInput(ysend, c.input));
        ASSERT_TRUE(WaitForOutput(ysend, c.message, milliseconds(5000))) << ysend.output;
        EXPECT_EQ(ysend.output.substr(ysend.output.size() - c.message.size()), c.message);
        ExpectHaltedQuietly(ysend);
        EXPECT_EQ(FileExists(dir.path / "Config.ini"), c.savedBefore != nullptr);
        if (c.savedBefore != nullptr) {
            EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"), c.savedBefore);
        }
    }
}

TEST(InputFault, FileThatCannotBeSentIsRefusedAfterThePortOpened) {
    struct Case {
        const char* what;
        const char* path;
        void (*make)(const std::filesystem::path& file);
        const char* message;
    };
    const Case cases[] = {
        {"a directory", "images",
         [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "ReadSourceFileToMemoryByByte: Not a regular file: images\r\n"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO", "fw.fifo", [](const std::filesystem::path& file) { mkfifo(file.c_str(), 0600); },
         "ReadSourceFileToMemoryByByte: Not a regular file: fw.fifo\r\n"},
        {"nothing", "missing.bin", [](const std::filesystem::path&) {},
         "ReadSourceFileToMemoryByByte: Fail to open source file: missing.bin\r\n"},
        // A kernel file says it holds 0 bytes, but reading it brings more:
        // sending 0 bytes and reporting success would be a lie.
        {"a file that holds more than its size", "status",
         [](const std::filesystem::path& file) {
             std::filesystem::create_symlink("/proc/self/status", file);
         },
         "ReadSourceFileToMemoryByByte: Source file holds more than its size of 0 bytes (it "
         "changed while being read, or it is no file of fixed size): status\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path / c.path);
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (dir.path / "received.bin").string()});
        ASSERT_FALSE(port.empty()) << device.output;
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ConfigFor(port, c.path)));
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        ASSERT_TRUE(WaitForOutput(ysend, c.message, milliseconds(5000))) << ysend.output;
        EXPECT_EQ(ysend.output, c.message);
        ExpectHaltedQuietly(ysend);
    }
}

} // namespace
