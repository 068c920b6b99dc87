// "Config.ini" end to end: the real ysend takes its settings from the file
// when there is one, and otherwise saves each typed answer to it.
#include <gtest/gtest.h>

#include <string>

#include "hint_lines.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr char PORT_PROMPT[] = "Please input com name(such as:COM1):";

void StartYsend(Process& ysend, const TempDir& dir) {
    ASSERT_TRUE(StartProcess(ysend, YsendOptions(dir.path)));
}

TEST(Settings, FileInAnyLetterCaseIsUsedWithoutPrompts) {
    TempDir dir;
    const std::string image(3000, '\x5a');
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
    Process device;
    const std::string port =
        StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                             "--linger-ms", "500", "--c-interval-ms", "300"});
    ASSERT_FALSE(port.empty());
    // A lower-case section, an upper-case key, a hexadecimal baud rate
    // (0x1C200 is 115200), LF-only lines and comments.
    ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", "; my board\n[com]\nPORT = " + port +
                                                            " ; the adapter\nbaud=0x1C200\n"
                                                            "[FILENAME]\nFileName=\"fw.bin\"\n"));
    Process ysend;
    StartYsend(ysend, dir);
    ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
    EXPECT_EQ(ysend.output.find(PORT_PROMPT), std::string::npos);
    EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
    EXPECT_EQ(ReadWholeFile(dir.path / "received.bin"), image);
}

// ASCII text as UTF-16 with its byte order mark, as Notepad saves
// "Unicode" and "Unicode big endian".
std::string Utf16(const std::string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {
        bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return bytes;
}

TEST(Settings, FileSavedByAWindowsEditor) {
    struct Case {
        const char* what;
        std::string (*bytes)(const std::string& text);
        bool sent; // otherwise the run halts on the UTF-16 message
    };
    const Case cases[] = {
        {"UTF-8 with a byte order mark",
         [](const std::string& text) { return "\xEF\xBB\xBF" + text; }, true},
        {"UTF-16 little endian", [](const std::string& text) { return Utf16(text, false); }, false},
        {"UTF-16 big endian", [](const std::string& text) { return Utf16(text, true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image(2000, '\x3c');
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                                 "--linger-ms", "500", "--c-interval-ms", "300"});
        ASSERT_FALSE(port.empty());
        const std::string config = c.bytes("[Com]\r\nPort=" + port +
                                           "\r\nBaud=115200\r\n[FileName]\r\nfileName=fw.bin\r\n");
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", config));
        Process ysend;
        StartYsend(ysend, dir);
        if (c.sent) {
            ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
            EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
            EXPECT_EQ(ReadWholeFile(dir.path / "received.bin"), image);
        } else {
            const std::string expected =
                "Config.ini is saved as UTF-16; save it as UTF-8 or ANSI\r\n";
            ASSERT_TRUE(WaitForOutput(ysend, expected, milliseconds(5000))) << ysend.output;
            EXPECT_EQ(WaitExit(ysend, milliseconds(300)), kWaitTimedOut); // halted, not exited
            EXPECT_EQ(ysend.output, expected);
        }
        EXPECT_EQ(ysend.output.find(PORT_PROMPT), std::string::npos);
        EXPECT_TRUE(ReadWholeFile(dir.path / "Config.ini") == config);
    }
}

TEST(Settings, EmptyFileFallsBackToDummyPort) {
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ""));
    Process ysend;
    StartYsend(ysend, dir);
    const std::string expected =
        "InitUART: Fail to open target port dummy with error code (2)\r\n" +
        std::string(HINT_PORT_KEY_MISSING);
    ASSERT_TRUE(WaitForOutput(ysend, expected, milliseconds(5000))) << ysend.output;
    EXPECT_EQ(ysend.output, expected);
    EXPECT_EQ(WaitExit(ysend, milliseconds(300)), kWaitTimedOut); // halted, not exited
    EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"), "");
}

TEST(Settings, InputEndingAtTheBaudPromptLeavesThePortForTheNextRun) {
    TempDir dir;
    Process device;
    const std::string port = StartDevsim(device, {"--output", (dir.path / "r.bin").string()});
    ASSERT_FALSE(port.empty());

    Process first;
    StartYsend(first, dir);
    ASSERT_TRUE(WriteInput(first, port + "\n"));
    CloseInput(first);
    ASSERT_TRUE(WaitForOutput(first, "Fail to get port baud\r\n", milliseconds(5000)))
        << first.output;
    StopProcess(first);
    EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"), "[Com]\r\nPort=" + port + "\r\n");

    // The next run asks nothing: the port opens, and the missing baud rate
    // (-1) is refused by the port.
    Process second;
    StartYsend(second, dir);
    const std::string expected =
        "InitUART: Fail to config serial port\r\n" + std::string(HINT_BAUD_KEY_MISSING);
    ASSERT_TRUE(WaitForOutput(second, expected, milliseconds(5000))) << second.output;
    EXPECT_EQ(second.output, expected);
}

TEST(Settings, NegativeBaudIsSavedWithItsSign) {
    TempDir dir;
    Process device;
    const std::string port = StartDevsim(device, {"--output", (dir.path / "r.bin").string()});
    ASSERT_FALSE(port.empty());
    Process ysend;
    StartYsend(ysend, dir);
    ASSERT_TRUE(WriteInput(ysend, port + " -9600 fw.bin\n"));
    ASSERT_TRUE(
        WaitForOutput(ysend, "InitUART: Fail to config serial port\r\n", milliseconds(5000)))
        << ysend.output;
    EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"),
              "[Com]\r\nPort=" + port + "\r\nBaud=-9600\r\n[FileName]\r\nfileName=fw.bin\r\n");
}

} // namespace
