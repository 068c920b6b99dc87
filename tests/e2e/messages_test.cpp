// What the real ysend tells its user beyond the transfer itself: the status
// lines in an encoding the terminal's locale can show, the line that names
// the settings in use, and the one hint after a start-up failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hint_lines.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds TRANSFER_TIMEOUT(20000);
// Generous: ysend may run under valgrind on a busy machine.
constexpr milliseconds MESSAGE_TIMEOUT(20000);

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 11 + i / 253) & 0xFF);
    }
    return data;
}

std::string ConfigFor(const std::string& port, const std::string& baud = "115200",
                      const std::string& file = "fw.bin") {
    return "[Com]\r\nPort=" + port + "\r\nBaud=" + baud + "\r\n[FileName]\r\nfileName=" + file +
           "\r\n";
}

// ysend in the folder, under LC_ALL=C unless the environment entries given
// say otherwise, behind the wrapper command when there is one.
bool StartYsendIn(Process& ysend, const TempDir& dir,
                  const std::vector<std::string>& environment = {"LC_ALL=C"},
                  const std::vector<std::string>& wrapper = {},
                  const std::vector<std::string>& arguments = {}) {
    ProcessOptions options;
    options.argv = wrapper;
    options.argv.push_back(YsendBinary());
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.workingDirectory = dir.path;
    options.environment = environment;
    return StartProcess(ysend, options);
}

// devsim for one clean transfer of a small file.
std::string StartReceiver(Process& device, const TempDir& dir) {
    return StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                                "--linger-ms", "300", "--c-interval-ms", "300"});
}

// A zh_CN locale with the GBK character set, built into a folder of the test
// run (LOCPATH points there), since few machines have one installed. Built
// once; "" when localedef or the locale sources (package locales) are
// missing. GB18030 would do as well, but its character map takes localedef
// about ten times as long.
const std::string& GbkLocaleFolder() {
    static TempDir folder;
    static const std::string path = [] {
        const std::string command = "localedef -i zh_CN -f GBK " +
                                    (folder.path / "zh_CN.GBK").string() + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? folder.path.string() : std::string();
    }();
    return path;
}

TEST(Messages, StatusLinesAreGbkOnlyUnderAGbkLocale) {
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        bool gbk;
    };
    const Case cases[] = {
        {"C", {"LC_ALL=C"}, false},
        {"POSIX", {"LC_ALL=POSIX"}, false},
        {"C.UTF-8", {"LC_ALL=C.UTF-8"}, false},
        {"nothing set", {"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
        {"an unknown locale", {"LC_ALL=xx_YY.NOPE"}, false},
        // Last: needs a locale that the test builds.
        {"zh_CN.GBK", {"LC_ALL=zh_CN.GBK"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> environment = c.environment;
        if (c.gbk) {
            if (GbkLocaleFolder().empty()) {
                GTEST_SKIP() << "no GBK locale: localedef could not build zh_CN.GBK (package "
                                "locales); the other locales were checked";
            }
            environment.push_back("LOCPATH=" + GbkLocaleFolder());
        }
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(2000)));
        Process device;
        const std::string port = StartReceiver(device, dir);
        ASSERT_FALSE(port.empty()) << device.output;
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ConfigFor(port)));
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir, environment));
        const std::string expected = c.gbk ? DONE_LINE_GBK : DONE_LINE;
        const std::string other = c.gbk ? DONE_LINE : DONE_LINE_GBK;
        ASSERT_TRUE(WaitForOutput(ysend, "The amount of data sent: 1 KB (100%)\n" + expected,
                                  TRANSFER_TIMEOUT))
            << ysend.output;
        EXPECT_EQ(ysend.output.find(other), std::string::npos);
        EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
    }
}

TEST(Messages, SendingLineNamesTheSettingsWhereverTheyCameFrom) {
    struct Case {
        const char* what;
        const char* config;                 // nullptr: none
        const char* answers;                // to the prompts
        std::vector<std::string> arguments; // a command-line run when there are any
        const char* baud = "115200";        // as the line shows it
    };
    const Case cases[] = {
        // The baud rate as the file spells it in hexadecimal, shown in decimal.
        {"Config.ini",
         "[Com]\r\nPort=%PORT%\r\nBaud=0x1C200\r\n[FileName]\r\nfileName=fw.bin\r\n",
         "",
         {}},
        {"the prompts", nullptr, "%PORT%\n115200\nfw.bin\n", {}},
        {"the command line", nullptr, "", {"-p", "%PORT%", "-b", "115200", "-m", "0", "fw.bin"}},
        {"the command line and Config.ini",
         "[Com]\r\nBaud=115200\r\n",
         "",
         {"--port=%PORT%", "-m", "0", "fw.bin"}},
        // A rate without a termios speed code: a pseudo-terminal runs at it,
        // so the rate read back passes.
        {"a rate the port takes as it is",
         nullptr,
         "",
         {"-p", "%PORT%", "-b", "250000", "-m", "0", "fw.bin"},
         "250000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(3000)));
        Process device;
        const std::string port = StartReceiver(device, dir);
        ASSERT_FALSE(port.empty()) << device.output;
        auto withPort = [&port](std::string text) {
            const size_t at = text.find("%PORT%");
            return at == std::string::npos ? text : text.replace(at, 6, port);
        };
        if (c.config != nullptr) {
            ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", withPort(c.config)));
        }
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(withPort(argument));
        }
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir, {"LC_ALL=C"}, {}, arguments));
        ASSERT_TRUE(WriteInput(ysend, withPort(c.answers)));
        ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, TRANSFER_TIMEOUT)) << ysend.output;
        // After the prompts, if any, and before the first progress line. The
        // CRC-32 is zlib's for the image (zlib.crc32 in Python).
        const std::string sending = "Sending fw.bin (3000 bytes, CRC-32 9e2d6ec9) on " + port +
                                    " at " + c.baud + " baud\r\nThe amount of data sent:";
        const size_t at = ysend.output.find(sending);
        EXPECT_NE(at, std::string::npos) << ysend.output;
        if (c.config == nullptr && c.arguments.empty()) {
            EXPECT_LT(ysend.output.find("Please input file name(such as:xxx.bin):"), at);
        } else {
            EXPECT_EQ(ysend.output.find("Please input"), std::string::npos) << ysend.output;
        }
        EXPECT_EQ(ysend.output.find("Sending ", at + 1), std::string::npos) << ysend.output;
        EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
    }
}

// A pseudo-terminal that the test holds, to stand in for a port that is
// there but cannot be had.
struct TestTerminal {
    int controller = -1;
    int held = -1; // the port side, when the test holds it
    std::string path;

    TestTerminal() {
        controller = posix_openpt(O_RDWR | O_NOCTTY);
        if (controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0) {
            path = ptsname(controller);
        }
    }
    ~TestTerminal() {
        if (held >= 0) {
            close(held);
        }
        if (controller >= 0) {
            close(controller);
        }
    }
    TestTerminal(const TestTerminal&) = delete;
    TestTerminal& operator=(const TestTerminal&) = delete;
};

// One hint a failure, the most specific; then ysend halts as before. The
// hint after a time-out before the device's first request is checked with
// the silent devices of the protocol faults, which wait that long anyway.
TEST(Messages, EachStartUpFailureEndsWithItsHint) {
    enum PortKind { NO_PORT, FREE_PORT, MISSING_PORT, LOCKED_PORT, UNREADABLE_PORT };
    struct Case {
        const char* what;
        PortKind port;
        const char* config; // %PORT% is the port's path
        const char* message;
        const char* hint;
    };
    const Case cases[] = {
        {"missing Port key", NO_PORT, "[Com]\r\nBaud=115200\r\n[FileName]\r\nfileName=fw.bin\r\n",
         "InitUART: Fail to open target port dummy with error code (2)\r\n", HINT_PORT_KEY_MISSING},
        {"missing Baud key", FREE_PORT, "[Com]\r\nPort=%PORT%\r\n[FileName]\r\nfileName=fw.bin\r\n",
         "InitUART: Fail to config serial port\r\n", HINT_BAUD_KEY_MISSING},
        {"empty Baud value", FREE_PORT,
         "[Com]\r\nPort=%PORT%\r\nBaud=\r\n[FileName]\r\nfileName=fw.bin\r\n",
         "InitUART: Fail to config serial port\r\n", HINT_BAUD_KEY_MISSING},
        {"missing fileName key", FREE_PORT, "[Com]\r\nPort=%PORT%\r\nBaud=115200\r\n",
         "ReadSourceFileToMemoryByByte: Fail to open source file: dummy\r\n",
         HINT_FILE_KEY_MISSING},
        // An empty name is a file that does not open; a folder's path is
        // refused before that. Neither gets a hint: the key is there.
        {"empty fileName value", FREE_PORT,
         "[Com]\r\nPort=%PORT%\r\nBaud=115200\r\n[FileName]\r\nfileName=\"\"\r\n",
         "ReadSourceFileToMemoryByByte: Fail to open source file: \r\n", ""},
        {"fileName without a value", FREE_PORT,
         "[Com]\r\nPort=%PORT%\r\nBaud=115200\r\n[FileName]\r\nfileName=\r\n",
         "ReadSourceFileToMemoryByByte: Fail to open source file: \r\n", ""},
        {"fileName of a folder", FREE_PORT,
         "[Com]\r\nPort=%PORT%\r\nBaud=115200\r\n[FileName]\r\nfileName=images/\r\n",
         "YmodemStart: No file name after the last folder separator in: images/\r\n", ""},
        {"no such port (2)", MISSING_PORT, nullptr,
         "InitUART: Fail to open target port %PORT% with error code (2)\r\n", HINT_NO_SUCH_PORT},
        {"held by another program (16)", LOCKED_PORT, nullptr,
         "InitUART: Fail to open target port %PORT% with error code (16)\r\n", HINT_PORT_HELD},
        {"baud rate refused", FREE_PORT,
         "[Com]\r\nPort=%PORT%\r\nBaud=0\r\n[FileName]\r\nfileName=fw.bin\r\n",
         "InitUART: Fail to config serial port\r\n", HINT_LINE_SETTINGS_REFUSED},
        // Last, since it may have to be skipped.
        {"no permission (13)", UNREADABLE_PORT, nullptr,
         "InitUART: Fail to open target port %PORT% with error code (13)\r\n", HINT_NO_PERMISSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(1000)));
        TestTerminal terminal;
        ASSERT_FALSE(terminal.path.empty());
        std::string port = terminal.path;
        std::vector<std::string> wrapper;
        switch (c.port) {
        case MISSING_PORT:
            port = (dir.path / "ttyNOSUCH0").string();
            break;
        case LOCKED_PORT:
            // Held the way ysend holds a port it has open.
            terminal.held = open(port.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(terminal.held, 0);
            ASSERT_EQ(flock(terminal.held, LOCK_EX | LOCK_NB), 0);
            break;
        case UNREADABLE_PORT:
            ASSERT_EQ(chmod(port.c_str(), 0), 0);
            // Root opens it all the same: run ysend without the capability
            // that lets it ignore file permissions.
            if (geteuid() == 0) {
                if (std::system("setpriv --version >/dev/null 2>&1") != 0) {
                    GTEST_SKIP() << "running as root without setpriv: a port without "
                                    "permissions cannot be refused to ysend";
                }
                wrapper = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                           "--inh-caps=-all"};
            }
            break;
        case NO_PORT:
        case FREE_PORT:
            break;
        }
        auto withPort = [&port](std::string text) {
            const size_t at = text.find("%PORT%");
            return at == std::string::npos ? text : text.replace(at, 6, port);
        };
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini",
                                   c.config != nullptr ? withPort(c.config) : ConfigFor(port)));
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir, {"LC_ALL=C"}, wrapper));
        const std::string expected = withPort(c.message) + c.hint;
        ASSERT_TRUE(WaitForOutput(ysend, expected, MESSAGE_TIMEOUT)) << ysend.output;
        // Halted: nothing more comes, and the process stays.
        EXPECT_EQ(WaitExit(ysend, milliseconds(300)), kWaitTimedOut);
        EXPECT_EQ(ysend.output, expected);
    }
}

} // namespace
