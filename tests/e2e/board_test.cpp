// What real boards do, end to end against devsim: the user interrupts a
// transfer, the board resets and its port vanishes and comes back, the
// bootloader is not in receive mode yet, the device talks after a transfer
// that failed.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "fault_helpers.h"

namespace {

using namespace fault_test;

constexpr char INTERRUPTED_LINE[] = "Transfer interrupted: the receiver was told to cancel\r\n";
constexpr char LOST_LINE[] = "The port was lost during the transfer\r\n";
constexpr char DEVICE_WAIT_LINE[] = "Waiting for the device to ask for the file (put its "
                                    "bootloader into YMODEM receive mode)...\r\n";

std::string PortWaitLine(const std::string& port) {
    return "Waiting for " + port + " to come back (Ctrl-C ends)...\r\n";
}

std::string PortBackLine(const std::string& port) {
    return port + " is back\r\n";
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The parts appear in this order, each once.
void ExpectInOrderOnce(const std::string& output, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        EXPECT_EQ(CountOf(output, part), 1u) << part << " in:\n" << output;
        const size_t at = output.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << " out of order in:\n" << output;
        from = at + part.size();
    }
}

void ExpectNoOutcomeLine(const std::string& output) {
    for (const char* line : {DONE_LINE, CANCELLED_LINE, TIMEOUT_LINE, RETRIES_LINE}) {
        EXPECT_EQ(output.find(line), std::string::npos) << output;
    }
}

// devsim with the common options and these, its port in Config.ini; then
// ysend in the folder. Port: the link when there is one, else the pty.
struct Bench {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;
    std::string image;

    std::string Link() const { return (dir.path / "port").string(); }

    // ysendArguments empty: a run without arguments, settings from
    // Config.ini; else a command-line run with these options, then the
    // port, the baud rate and the file.
    void Start(size_t imageSize, std::vector<std::string> deviceArguments, bool withLink,
               std::vector<std::string> ysendArguments = {}) {
        ASSERT_NO_FATAL_FAILURE(StartDevice(imageSize, deviceArguments, withLink));
        if (ysendArguments.empty()) {
            ASSERT_TRUE(StartYsendIn(ysend, dir));
            return;
        }
        ProcessOptions options = YsendOptions(dir.path, ysendArguments);
        options.argv.insert(options.argv.end(), {"-p", port, "-b", "115200", "fw.bin"});
        ASSERT_TRUE(StartProcess(ysend, options));
    }

    void StartDevice(size_t imageSize, std::vector<std::string> deviceArguments, bool withLink) {
        image = Pattern(imageSize);
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
        std::vector<std::string> arguments = {
            "--output",        (dir.path / "received.bin").string(),
            "--log",           (dir.path / "devsim.log").string(),
            "--c-interval-ms", "300"};
        if (withLink) {
            arguments.insert(arguments.end(), {"--link", Link()});
        }
        arguments.insert(arguments.end(), deviceArguments.begin(), deviceArguments.end());
        port = StartDevsim(device, arguments);
        ASSERT_FALSE(port.empty()) << device.output;
        if (withLink) {
            port = Link();
        }
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ConfigFor(port)));
    }
};

TEST(Board, InterruptTellsTheDeviceToCancelAndExits) {
    struct Case {
        const char* what;
        int signalNumber;
        int exitStatus;
        std::vector<std::string> ysendArguments; // none: a run without arguments
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, 130, {}},
        {"SIGTERM", SIGTERM, 143, {}},
        {"Ctrl-C in a command-line run", SIGINT, 130, {"-m", "60"}},
        {"SIGTERM in a command-line run", SIGTERM, 143, {"--until", "login:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        // 200 KB at 115200 baud take about 18 s: the signal comes mid-transfer.
        ASSERT_NO_FATAL_FAILURE(bench.Start(200000, {"--baud", "115200", "--linger-ms", "300"},
                                            false, c.ysendArguments));
        ASSERT_TRUE(WaitForOutput(bench.ysend, " KB (", milliseconds(20000))) << bench.ysend.output;
        ASSERT_EQ(kill(bench.ysend.pid, c.signalNumber), 0);

        // The device hears of it at once.
        EXPECT_TRUE(WaitForOutput(bench.device,
                                  "devsim: result failed (the sender cancelled while waiting for "
                                  "data)",
                                  milliseconds(3000)))
            << bench.device.output;
        EXPECT_NE(bench.device.output.find(", CAN bytes 8, backspaces 8\n"), std::string::npos)
            << bench.device.output;
        EXPECT_EQ(WaitExit(bench.ysend, milliseconds(5000)), c.exitStatus) << bench.ysend.output;
        const std::string& output = bench.ysend.output;
        // A command-line run adds its outcome in English.
        const std::string end = std::string(INTERRUPTED_LINE) +
                                (c.ysendArguments.empty() ? "" : "ysend: interrupted\r\n");
        ASSERT_GE(output.size(), end.size());
        EXPECT_EQ(output.substr(output.size() - end.size()), end) << output;
        ExpectNoOutcomeLine(output);
        EXPECT_EQ(WaitExit(bench.device, milliseconds(5000)), 1) << bench.device.output;
    }
}

// Before the device's first 'C' it is not receiving: an interrupt sends it
// nothing, since CANs would only be keys to a bootloader's menu.
TEST(Board, InterruptBeforeTheFirstRequestSendsNothing) {
    for (bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine ? "command-line run" : "run without arguments");
        Bench bench;
        // The device waits longer than a slow start of ysend (under
        // valgrind) takes; it is stopped once ysend has ended.
        ASSERT_NO_FATAL_FAILURE(bench.Start(1000, {"--no-c", "--timeout-ms", "60000"}, false,
                                            commandLine ? std::vector<std::string>{"-m", "60"}
                                                        : std::vector<std::string>{}));
        ASSERT_TRUE(WaitForOutput(bench.ysend, "Sending fw.bin", milliseconds(5000)))
            << bench.ysend.output;
        ASSERT_EQ(kill(bench.ysend.pid, SIGINT), 0);
        EXPECT_EQ(WaitExit(bench.ysend, milliseconds(5000)), 130) << bench.ysend.output;
        const std::string end =
            std::string("Transfer interrupted before the device asked for the file\r\n") +
            (commandLine ? "ysend: interrupted\r\n" : "");
        const std::string& output = bench.ysend.output;
        ASSERT_GE(output.size(), end.size()) << output;
        EXPECT_EQ(output.substr(output.size() - end.size()), end) << output;
        kill(bench.device.pid, SIGTERM);
        EXPECT_TRUE(
            WaitForOutput(bench.device, ", CAN bytes 0, backspaces 0\n", milliseconds(8000)))
            << bench.device.output;
    }
}

// The port vanishes as a board's USB serial port does when the board resets,
// and comes back a second later under the same name (a link, as
// /dev/serial/by-id/... names are): ysend waits for it and shows the boot
// log that follows.
TEST(Board, VanishedPortIsWaitedForAndTheOutputGoesOn) {
    struct Case {
        const char* what;
        std::vector<std::string> deviceArguments;
        bool duringTransfer;
    };
    const Case cases[] = {
        {"during the transfer", {"--hangup-after-block", "2"}, true},
        {"while the monitor shows the boot log", {"--linger-ms", "300"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        std::vector<std::string> arguments = {"--boot-log", "U-Boot 2026.01\\r\\n=> ",
                                              "--reappear-after-ms", "1000"};
        arguments.insert(arguments.end(), c.deviceArguments.begin(), c.deviceArguments.end());
        ASSERT_NO_FATAL_FAILURE(bench.Start(20000, arguments, true));
        const std::string bootLog = "U-Boot 2026.01\r\n=> ";
        const std::string back = PortBackLine(bench.port) + bootLog;
        ASSERT_TRUE(WaitForOutput(bench.ysend, back, milliseconds(20000))) << bench.ysend.output;

        const std::string& output = bench.ysend.output;
        const std::string openFailure =
            "InitUART: Fail to open target port " + bench.port + " with error code (2)\r\n";
        if (c.duringTransfer) {
            ExpectNoOutcomeLine(output);
            ExpectInOrderOnce(output, {openFailure, LOST_LINE, PortWaitLine(bench.port), back});
        } else {
            EXPECT_EQ(output.find(LOST_LINE), std::string::npos) << output;
            ExpectInOrderOnce(output, {std::string(DONE_LINE) + bootLog, openFailure,
                                       PortWaitLine(bench.port), back});
        }
        // The wait tries quietly: one report of the failure in all.
        EXPECT_EQ(CountOf(output, "Fail"), 2u) << output;
        EXPECT_EQ(WaitExit(bench.ysend, milliseconds(100)), kWaitTimedOut) << output;
    }
}

// A command-line run with -m: the wait for a lost port counts toward the
// seconds, and when they run out the transfer's code stands: 4 when the
// port was lost during the transfer, else the code of its outcome. A port
// that comes back in time goes on as in a run without arguments.
TEST(Board, WaitForALostPortCountsTowardTheMonitorTime) {
    struct Case {
        const char* what;
        std::vector<std::string> deviceArguments;
        std::vector<std::string> ysendArguments;
        int exitStatus;
        bool comesBack;
    };
    const Case cases[] = {
        {"lost during the transfer", {"--hangup-after-block", "2"}, {"-m", "3"}, 4, false},
        {"lost after a completed transfer", {"--linger-ms", "300"}, {"-m", "3"}, 0, false},
        {"lost after a completed transfer, --until text not seen",
         {"--linger-ms", "300"},
         {"-m", "3", "--until", "login:"},
         6,
         false},
        {"lost during the transfer, back in time",
         {"--hangup-after-block", "2", "--reappear-after-ms", "1000", "--boot-log",
          "buildroot login: "},
         {"-m", "3"},
         4,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        ASSERT_NO_FATAL_FAILURE(bench.Start(20000, c.deviceArguments, true, c.ysendArguments));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitExit(bench.ysend, milliseconds(20000)), c.exitStatus) << bench.ysend.output;
        EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(3000));
        const std::string& output = bench.ysend.output;
        if (c.comesBack) {
            ExpectInOrderOnce(output, {LOST_LINE, PortWaitLine(bench.port),
                                       PortBackLine(bench.port) + "buildroot login: "});
        } else {
            EXPECT_NE(output.find(PortWaitLine(bench.port)), std::string::npos) << output;
            EXPECT_EQ(output.find(PortBackLine(bench.port)), std::string::npos) << output;
        }
    }
}

// The bootloader asks late: one line says what to do, and the transfer then
// goes on as usual.
TEST(Board, DeviceThatHasNotAskedAfterTwoSecondsGetsOneHint) {
    Bench bench;
    ASSERT_NO_FATAL_FAILURE(bench.StartDevice(3000, {"--linger-ms", "300"}, false));
    // The device says nothing until ysend has shown the hint: stopped, it
    // cannot ask (its first 'C', if out already, is discarded when ysend
    // opens the port).
    ASSERT_EQ(kill(bench.device.pid, SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartYsendIn(bench.ysend, bench.dir));
    const bool hinted = WaitForOutput(bench.ysend, DEVICE_WAIT_LINE, milliseconds(15000));
    const auto hintedAfter = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(kill(bench.device.pid, SIGCONT), 0);
    ASSERT_TRUE(hinted) << bench.ysend.output;
    EXPECT_GE(hintedAfter, milliseconds(2000));

    ASSERT_TRUE(WaitForOutput(bench.ysend, DONE_LINE, milliseconds(20000))) << bench.ysend.output;
    EXPECT_EQ(CountOf(bench.ysend.output, DEVICE_WAIT_LINE), 1u) << bench.ysend.output;
    EXPECT_EQ(WaitExit(bench.device, milliseconds(5000)), 0) << bench.device.output;
    EXPECT_EQ(ReadWholeFile(bench.dir.path / "received.bin"), bench.image);
}

// Whatever the outcome, the monitor shows what the device says next.
TEST(Board, DeviceOutputIsShownAfterAFailedOrCancelledTransfer) {
    struct Case {
        const char* what;
        std::vector<std::string> deviceArguments;
        const char* statusLine;
    };
    const Case cases[] = {
        {"ysend gives up", {"--nak-block", "2:10"}, RETRIES_LINE},
        {"the device cancels", {"--cancel-at-block", "2"}, CANCELLED_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        std::vector<std::string> arguments = {"--abort-log", "## download aborted\\r\\n=> "};
        arguments.insert(arguments.end(), c.deviceArguments.begin(), c.deviceArguments.end());
        ASSERT_NO_FATAL_FAILURE(bench.Start(5000, arguments, false));
        ASSERT_TRUE(WaitForOutput(bench.ysend, "## download aborted\r\n=> ", milliseconds(20000)))
            << bench.ysend.output;
        ExpectInOrderOnce(bench.ysend.output, {c.statusLine, "## download aborted\r\n=> "});
        EXPECT_EQ(WaitExit(bench.ysend, milliseconds(100)), kWaitTimedOut) << bench.ysend.output;
    }
}

} // namespace
