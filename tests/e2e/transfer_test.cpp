// ysend end to end: the real program on a pseudo-terminal, answers typed on
// its standard input, devsim receiving on the far side.
#include <gtest/gtest.h>

#include <string>

#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

TEST(Transfer, PromptsThenSendsThenShowsTheBootLog) {
    TempDir dir;
    const std::string image = Pattern(5000);
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
    ASSERT_TRUE(WriteWholeFile(dir.path / "expected.bin", image));

    Process device;
    const std::string port = StartDevsim(device, {"--output", (dir.path / "received.bin").string(),
                                                  "--expect", (dir.path / "expected.bin").string(),
                                                  "--boot-log", "U-Boot 2026.01\r\nboot> ",
                                                  "--linger-ms", "3000", "--c-interval-ms", "300"});
    ASSERT_FALSE(port.empty());

    Process ysend;
    ASSERT_TRUE(StartProcess(ysend, YsendOptions(dir.path)));
    ASSERT_TRUE(WriteInput(ysend, port + "\n115200\nfw.bin\n"));

    ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
    EXPECT_EQ(ysend.output.find("Please input com name(such as:COM1):"), 0u) << ysend.output;
    EXPECT_NE(ysend.output.find("Please input baud(such as:115200):"), std::string::npos);
    EXPECT_NE(ysend.output.find("Please input file name(such as:xxx.bin):"), std::string::npos);
    EXPECT_NE(ysend.output.find("The amount of data sent: 4 KB (100%)\n" + std::string(DONE_LINE)),
              std::string::npos)
        << ysend.output;

    // Monitor mode: the device's boot log appears, byte for byte, and ysend
    // keeps running.
    const size_t monitorStart = ysend.output.find(DONE_LINE) + sizeof DONE_LINE - 1;
    EXPECT_TRUE(WaitForOutput(ysend, "U-Boot 2026.01\r\nboot> ", milliseconds(5000), monitorStart))
        << ysend.output;
    EXPECT_EQ(WaitExit(ysend, milliseconds(300)), kWaitTimedOut);

    EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
    EXPECT_EQ(ReadWholeFile(dir.path / "received.bin"), image);
    EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"),
              "[Com]\r\nPort=" + port + "\r\nBaud=115200\r\n[FileName]\r\nfileName=fw.bin\r\n");
}

TEST(Transfer, WrongFileIsReportedAfterThePortOpened) {
    TempDir dir;
    Process device;
    const std::string port = StartDevsim(device, {"--output", (dir.path / "r.bin").string()});
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", "[Com]\r\nPort=" + port +
                                                            "\r\nBaud=115200\r\n[FileName]\r\n"
                                                            "fileName=missing.bin\r\n"));
    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary()};
    options.workingDirectory = dir.path;
    ASSERT_TRUE(StartProcess(ysend, options));
    ASSERT_TRUE(WaitForOutput(
        ysend, "ReadSourceFileToMemoryByByte: Fail to open source file: missing.bin\r\n",
        milliseconds(5000)))
        << ysend.output;
    // A halt waits for the user: the process is still there.
    EXPECT_EQ(WaitExit(ysend, milliseconds(300)), kWaitTimedOut);
}

} // namespace
