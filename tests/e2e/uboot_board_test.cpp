// Flashing a U-Boot-like board end to end: the real ysend against devsim
// --uboot, from power-on and at the prompt, with and without the switch to
// a faster rate for the transfer, the board's own crc32 checked; and what a
// user sees when the board's check fails or a rate switch was forgotten.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hint_lines.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(60000);
// Large enough that the rate matters on devsim's throttled line, small
// enough to take a second at 115200 baud.
constexpr size_t IMAGE_SIZE = 12000;

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The parts appear in this order.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        const size_t at = output.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << " (in order) in:\n" << output;
        from = at + part.size();
    }
}

// What the port's termios says its rate is now.
std::string PortSpeed(const std::string& port) {
    Process stty;
    ProcessOptions options;
    options.argv = {"stty", "-F", port, "speed"};
    if (!StartProcess(stty, options) || WaitExit(stty, milliseconds(10000)) != 0) {
        return "stty failed: " + stty.output;
    }
    return stty.output;
}

// From devsim's start to the board's power-on, for the cases where ysend
// must have the port before the board prints anything: ysend under
// valgrind on a busy machine takes a second or two to open it.
const std::string POWER_ON_AFTER_YSEND_MS = "4000";

// devsim as a U-Boot board at 115200 baud, and ysend flashing image.bin
// into it.
struct Board {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;
    std::string image = RandomBytes(IMAGE_SIZE, 29);
    std::string crc = Crc32Hex(image);

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    bool StartBoard(const std::vector<std::string>& extra) {
        if (!WriteWholeFile(PathOf("image.bin"), image) ||
            !WriteWholeFile(PathOf("expected.bin"), image)) {
            return false;
        }
        std::vector<std::string> arguments = {"--uboot",
                                              "--baud",
                                              "115200",
                                              "--output",
                                              PathOf("received.bin").string(),
                                              "--expect",
                                              PathOf("expected.bin").string(),
                                              "--log",
                                              PathOf("devsim.log").string(),
                                              "--linger-ms",
                                              "1500"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        port = StartDevsim(device, arguments);
        return !port.empty();
    }

    // The board once it has printed its prompt, before ysend opens the port.
    bool WaitUntilAtThePrompt() {
        for (int i = 0; i < 100; ++i) {
            if (Contains(Trace(), "power on")) {
                // The banner and the prompt follow at once.
                std::this_thread::sleep_for(milliseconds(300));
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    // ysend with -p and -b before these arguments.
    bool StartYsend(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"-p", port, "-b", "115200"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        if (!StartProcess(ysend, YsendOptions(dir.path, all))) {
            return false;
        }
        CloseInput(ysend);
        return true;
    }

    // ysend has the port (its settings line is out) while the board is
    // still off.
    void ExpectThePortOpenBeforePowerOn() {
        ASSERT_TRUE(WaitForOutput(ysend, "Sending image.bin", EXIT_TIMEOUT)) << Report();
        ASSERT_FALSE(Contains(Trace(), "power on"))
            << "the board powered on before ysend had the port\n"
            << Report();
    }

    int Finish() { return WaitExit(ysend, EXIT_TIMEOUT); }

    std::string Trace() const { return ReadWholeFile(PathOf("devsim.log")); }

    std::string Report() const {
        return "ysend:\n" + ysend.output + "\ndevsim:\n" + device.output + "\ntrace:\n" + Trace();
    }

    std::string MatchLine(const std::string& address) const {
        return "ysend: the board's crc32 at " + address + " matches the file (" + crc + ")\r\n";
    }

    // The board received the file whole, and its line never garbled a byte.
    void ExpectDeliveredCleanly() {
        EXPECT_EQ(WaitExit(device, EXIT_TIMEOUT), 0) << Report();
        EXPECT_TRUE(ReadWholeFile(PathOf("received.bin")) == image) << Report();
        EXPECT_FALSE(Contains(Trace(), "garbage")) << Report();
    }
};

// The first example of the documentation: from power-on (ysend is waiting
// when the board starts), the countdown stopped, loady at 921600 baud with
// both switches, back at 115200 for the board's crc32, which matches; the
// run ends there, at the board's prompt, with the port at the console's
// rate.
TEST(UbootBoard, FromPowerOnWithTheRateSwitch) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--boot-delay-ms", POWER_ON_AFTER_YSEND_MS}));
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "921600", "image.bin"}));
    board.ExpectThePortOpenBeforePowerOn();
    EXPECT_EQ(board.Finish(), 0) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"Hit any key to stop autoboot", "=> loady 0x40200000 921600\r\n",
                   "## Switch baudrate to 921600 bps and press ENTER ...\r\n",
                   "## Ready for binary (ymodem) download to 0x40200000 at 921600 bps...",
                   "ysend: sent image.bin",
                   "## Switch baudrate to 115200 bps and press ESC ...\r\n",
                   "=> crc32 0x40200000 " + Hex(IMAGE_SIZE) + "\r\n", "==> " + board.crc + "\r\n"});
    const std::string match = board.MatchLine("0x40200000");
    EXPECT_EQ(board.ysend.output.substr(board.ysend.output.size() -
                                        std::min(board.ysend.output.size(), match.size())),
              match)
        << board.Report();
    const std::string trace = board.Trace();
    ExpectInOrder(trace, {"power on", "the board's UART now at 921600 baud", "end-of-batch header",
                          "the board's UART now at 115200 baud",
                          "command: crc32 0x40200000 " + Hex(IMAGE_SIZE)});
    EXPECT_EQ(PortSpeed(board.port), "115200\n");
    board.ExpectDeliveredCleanly();
}

// A board at its prompt already: the nudge brings a fresh prompt, and
// without --uboot-baud the transfer stays at the console's rate.
TEST(UbootBoard, AtThePromptAlreadyWithoutTheSwitch) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--autoboot-ms", "-1"}));
    ASSERT_TRUE(board.WaitUntilAtThePrompt()) << board.Report();
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x1000000", "image.bin"}));
    EXPECT_EQ(board.Finish(), 0) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"=> loady 0x1000000\r\n",
                   "## Ready for binary (ymodem) download to 0x01000000 at 115200 bps...",
                   "ysend: sent image.bin", "=> crc32 0x1000000 " + Hex(IMAGE_SIZE) + "\r\n",
                   board.MatchLine("0x1000000")});
    EXPECT_FALSE(Contains(board.ysend.output, "Switch baudrate")) << board.Report();
    EXPECT_EQ(PortSpeed(board.port), "115200\n");
    board.ExpectDeliveredCleanly();
}

// The third example of the documentation, the long form as written, on a
// board whose autoboot is off so that it prints its prompt by itself once
// it is powered: the steps one by one and the placeholders; --until checks
// the board's crc32.
TEST(UbootBoard, TheLongFormAsWritten) {
    Board board;
    ASSERT_TRUE(
        board.StartBoard({"--autoboot-ms", "-1", "--boot-delay-ms", POWER_ON_AFTER_YSEND_MS}));
    ASSERT_TRUE(board.StartYsend({"--wait",
                                  "=> ",
                                  "--send",
                                  "loady 0x40200000 921600\\r",
                                  "--wait",
                                  "press ENTER ...\\r\\n",
                                  "--set-baud",
                                  "921600",
                                  "--pause",
                                  "0.1",
                                  "--send",
                                  "\\r",
                                  "image.bin",
                                  "--after-wait",
                                  "press ESC ...\\r\\n",
                                  "--after-set-baud",
                                  "115200",
                                  "--after-pause",
                                  "0.1",
                                  "--after-send",
                                  "\\x1b",
                                  "--after-wait",
                                  "=> ",
                                  "--after-send",
                                  "crc32 0x40200000 {size_hex}\\r",
                                  "--until",
                                  "==> {crc32}",
                                  "-m",
                                  "10"}));
    board.ExpectThePortOpenBeforePowerOn();
    EXPECT_EQ(board.Finish(), 0) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"## Ready for binary (ymodem) download to 0x40200000 at 921600 bps...",
                   "ysend: sent image.bin", "=> crc32 0x40200000 " + Hex(IMAGE_SIZE) + "\r\n",
                   "==> " + board.crc, "ysend: saw \"==> " + board.crc + "\" after "});
    EXPECT_TRUE(Contains(board.Trace(), "the board's UART now at 921600 baud")) << board.Report();
    board.ExpectDeliveredCleanly();
}

// With XMODEM-1K the recipe types loadx, with the same switches of rate.
TEST(UbootBoard, LoadxForXmodem) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--autoboot-ms", "-1"}));
    ASSERT_TRUE(board.WaitUntilAtThePrompt()) << board.Report();
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "921600", "--protocol",
                                  "xmodem-1k", "image.bin"}));
    EXPECT_EQ(board.Finish(), 0) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"=> loadx 0x40200000 921600\r\n",
                   "## Ready for binary (xmodem) download to 0x40200000 at 921600 bps...",
                   "ysend: sent image.bin",
                   "## Switch baudrate to 115200 bps and press ESC ...\r\n",
                   board.MatchLine("0x40200000")});
    // XMODEM carries no size: the blocks' padding is stored after the file.
    EXPECT_EQ(WaitExit(board.device, EXIT_TIMEOUT), 0) << board.Report();
    EXPECT_TRUE(ReadWholeFile(board.PathOf("received.bin")).substr(0, IMAGE_SIZE) == board.image)
        << board.Report();
    EXPECT_FALSE(Contains(board.Trace(), "garbage")) << board.Report();
}

// The board's crc32 differs from the file's: the failure in words and
// exit 7, although the transfer itself went through.
TEST(UbootBoard, ACrcThatDiffersExitsSeven) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--wrong-crc"}));
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "921600", "image.bin"}));
    EXPECT_EQ(board.Finish(), 7) << board.Report();
    char boardCrc[9];
    std::snprintf(boardCrc, sizeof boardCrc, "%08lx", std::stoul(board.crc, nullptr, 16) ^ 1);
    ExpectInOrder(board.ysend.output,
                  {"ysend: sent image.bin", "ysend: failed: the board's crc32 at 0x40200000 is " +
                                                std::string(boardCrc) + ", the file's is " +
                                                board.crc + "\r\n"});
    EXPECT_FALSE(Contains(board.ysend.output, "matches")) << board.Report();
}

// The board switches its rate for loady and ysend was not told to follow:
// the board waits for its ENTER at the new rate, ysend for a request that
// never comes; the run fails with a hint that names the cause, and nothing
// says that the file was sent.
TEST(UbootBoard, AForgottenRateSwitchFailsAndSaysWhy) {
    Board board;
    ASSERT_TRUE(
        board.StartBoard({"--autoboot-ms", "-1", "--boot-delay-ms", POWER_ON_AFTER_YSEND_MS}));
    ASSERT_TRUE(board.StartYsend({"--wait", "=> ", "--send", "loady 0x40200000 921600\\r",
                                  "image.bin", "--after-wait", "=> ", "-m", "5"}));
    board.ExpectThePortOpenBeforePowerOn();
    EXPECT_EQ(board.Finish(), 1) << board.Report();
    ExpectInOrder(board.ysend.output, {"## Switch baudrate to 921600 bps and press ENTER ...\r\n",
                                       "ysend: failed: the device never asked for the file\r\n",
                                       // Under LC_ALL=C the dash comes in UTF-8.
                                       "hint: it printed `## Switch baudrate to 921600 bps` "
                                       "\xE2\x80\x94 ysend kept 115200; see `--uboot-baud`\r\n"});
    for (const char* success : {"ysend: sent", DONE_LINE, "matches"}) {
        EXPECT_FALSE(Contains(board.ysend.output, success)) << success << "\n" << board.Report();
    }
}

// The board prints its switch and then takes nothing at the new rate, as
// U-Boot for QEMU's arm board does: the hint names the switch, not the
// receive mode that the board is in already.
TEST(UbootBoard, ARateTheBoardNeverTakesFailsAndSaysWhy) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--autoboot-ms", "-1", "--deaf-after-switch"}));
    ASSERT_TRUE(board.WaitUntilAtThePrompt()) << board.Report();
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "921600", "image.bin"}));
    EXPECT_EQ(board.Finish(), 1) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"## Switch baudrate to 921600 bps and press ENTER ...\r\n",
                   "ysend: failed: the device never asked for the file\r\n",
                   "hint: the port was switched to 921600 baud for the transfer, and the device "
                   "never asked at that rate"});
    EXPECT_FALSE(Contains(board.ysend.output, "receive mode (U-Boot: loady)")) << board.Report();
}

// A prompt other than the board's: the first wait gives up, nothing is
// sent, exit 6.
TEST(UbootBoard, AnotherPromptIsNotSeen) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--autoboot-ms", "-1"}));
    ASSERT_TRUE(board.StartYsend({"--uboot", "0x40200000", "--uboot-prompt", "U-Boot> ",
                                  "--wait-timeout", "2", "image.bin"}));
    EXPECT_EQ(board.Finish(), 6) << board.Report();
    EXPECT_TRUE(Contains(board.ysend.output, "Text not seen within 2 s: \"U-Boot> \"\r\n"))
        << board.Report();
    EXPECT_FALSE(Contains(board.Trace(), "command: loady")) << board.Report();
}

// However a run with the rate switch ends (a signal during the transfer,
// the board's cancel, a block refused until ysend gives up), ysend finishes
// the board's side of the switch: once the board asks, an ESC at the
// console's rate. The port is back at that rate, and the next --uboot on
// the same board works.
TEST(UbootBoard, EveryEndGivesTheBoardItsEscAndThePortItsRate) {
    struct Case {
        const char* name;
        int signalNumber; // 0: none
        std::vector<std::string> boardFaults;
        int exitCode;
        const char* outcome;
        const char* signalAfter = "The amount of data sent"; // the text the signal waits for
        bool boardAsks = true;                               // the next run can flash it
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, {}, 130, "ysend: interrupted\r\n"},
        // The board switched and is in loady, but has not asked: it is told
        // to end its receiver, which it would do only after a minute.
        {"Ctrl-C before the board asked",
         SIGINT,
         {"--no-c"},
         130,
         "ysend: interrupted\r\n",
         "## Ready for binary (ymodem) download",
         false},
        {"SIGTERM", SIGTERM, {}, 143, "ysend: interrupted\r\n"},
        {"SIGHUP", SIGHUP, {}, 129, "ysend: interrupted\r\n"},
        {"the board cancels",
         0,
         {"--cancel-at-block", "3"},
         2,
         "ysend: the receiver cancelled\r\n"},
        {"a block refused until ysend gives up",
         0,
         {"--nak-block", "3:10"},
         1,
         "ysend: failed: one block was refused ten times\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        // About 3 s at 921600 baud: long enough to be interrupted.
        board.image = RandomBytes(256 * 1024, 31);
        std::vector<std::string> extra = {"--autoboot-ms", "-1", "--linger-ms", "20000"};
        extra.insert(extra.end(), c.boardFaults.begin(), c.boardFaults.end());
        ASSERT_TRUE(board.StartBoard(extra));
        ASSERT_TRUE(board.WaitUntilAtThePrompt()) << board.Report();
        ASSERT_TRUE(
            board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "921600", "image.bin"}));
        if (c.signalNumber != 0) {
            ASSERT_TRUE(WaitForOutput(board.ysend, c.signalAfter, EXIT_TIMEOUT)) << board.Report();
            kill(board.ysend.pid, c.signalNumber);
        }
        EXPECT_EQ(board.Finish(), c.exitCode) << board.Report();
        ExpectInOrder(board.ysend.output,
                      {c.outcome, "## Switch baudrate to 115200 bps and press ESC ...\r\n",
                       "ysend: sent ESC at 115200 baud, which U-Boot waits for after a transfer "
                       "at another rate\r\n"});
        EXPECT_EQ(PortSpeed(board.port), "115200\n");
        if (!c.boardAsks) {
            continue;
        }

        // The board is at its prompt at the console's rate: the next run
        // flashes it.
        const std::string next = RandomBytes(3000, 37);
        ASSERT_TRUE(WriteWholeFile(board.PathOf("next.bin"), next));
        Process again;
        ASSERT_TRUE(StartProcess(
            again, YsendOptions(board.dir.path, {"-p", board.port, "-b", "115200", "--uboot",
                                                 "0x40200000", "next.bin"})));
        CloseInput(again);
        EXPECT_EQ(WaitExit(again, EXIT_TIMEOUT), 0) << again.output << "\n" << board.Report();
        EXPECT_TRUE(Contains(again.output, "ysend: the board's crc32 at 0x40200000 matches the "
                                           "file (" +
                                               Crc32Hex(next) + ")\r\n"))
            << again.output;
    }
}

// A rate that is not in the board's baud table: U-Boot says so at once,
// and so does ysend, with a hint, instead of waiting out --wait-timeout for
// a switch that will not come. Nothing is sent; the port keeps its rate.
TEST(UbootBoard, ARateTheBoardRefusesEndsTheWaitAtOnce) {
    Board board;
    ASSERT_TRUE(board.StartBoard({"--autoboot-ms", "-1", "--baud-table", "115200,921600"}));
    ASSERT_TRUE(board.WaitUntilAtThePrompt()) << board.Report();
    ASSERT_TRUE(
        board.StartYsend({"--uboot", "0x40200000", "--uboot-baud", "3000000", "image.bin"}));
    EXPECT_EQ(board.Finish(), 6) << board.Report();
    ExpectInOrder(board.ysend.output,
                  {"=> loady 0x40200000 3000000\r\n", "## Baudrate 3000000 bps not supported\r\n",
                   "ysend: failed: the board does not support the baud rate asked for\r\n",
                   HINT_RATE_NOT_SUPPORTED});
    EXPECT_FALSE(Contains(board.ysend.output, "Text not seen")) << board.Report();
    EXPECT_FALSE(Contains(board.Trace(), "the board's UART now at")) << board.Report();
    EXPECT_EQ(PortSpeed(board.port), "115200\n");
}

} // namespace
