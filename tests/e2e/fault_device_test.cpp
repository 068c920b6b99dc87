// The device misbehaves: it vanishes in the middle of a transfer or while
// ysend shows its output, or another program holds the port. ysend must say
// what happened, try to reopen the port, and then wait for it quietly: no
// crash, no silent hang, no busy loop, no message per try.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_helpers.h"

namespace {

using namespace fault_test;

TEST(DeviceFault, VanishingDeviceIsReportedOnceAndWaitedForQuietly) {
    struct Case {
        const char* what;
        std::vector<std::string> devsimArguments;
        const char* bootLog; // shown before the device vanishes, or nullptr
    };
    const Case cases[] = {
        {"hang-up after data block 2", {"--hangup-after-block", "2"}, nullptr},
        {"device exits after its boot log",
         {"--boot-log", "U-Boot 2026.01\\r\\nboot> ", "--linger-ms", "300"},
         "U-Boot 2026.01\r\nboot> "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(20000)));
        Process device;
        // The port is named by a link that goes with the device: a bare
        // /dev/pts/N could be handed to another test's device while ysend
        // waits for this one to come back.
        const std::string port = (dir.path / "port").string();
        std::vector<std::string> arguments = {
            "--output", (dir.path / "received.bin").string(), "--c-interval-ms", "300", "--link",
            port};
        arguments.insert(arguments.end(), c.devsimArguments.begin(), c.devsimArguments.end());
        ASSERT_FALSE(StartDevsim(device, arguments).empty()) << device.output;
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ConfigFor(port)));

        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        const std::string reopenFailure = "Close port: " + port +
                                          "\r\nInitUART: Fail to open target port " + port +
                                          " with error code (2)\r\n";
        // A transfer that loses its port ends at once; then the wait.
        const std::string wait = std::string(c.bootLog == nullptr ? "The port was lost during the "
                                                                    "transfer\r\n"
                                                                  : "") +
                                 "Waiting for " + port + " to come back (Ctrl-C ends)...\r\n";
        ASSERT_TRUE(WaitForOutput(ysend, reopenFailure + wait, milliseconds(20000)))
            << ysend.output;

        // Whichever call met the vanished port reports it, then the retry.
        const size_t failure = ysend.output.find(reopenFailure);
        const std::string before = ysend.output.substr(0, failure);
        const bool readFailed =
            before.size() >= 56 &&
            before.compare(before.size() - 56, 56,
                           "ReadUART: Fail to read serial port\r\nReadUART: Retry...\r\n") == 0;
        const bool writeFailed =
            before.size() >= 58 &&
            before.compare(before.size() - 58, 58,
                           "WriteUART: Fail to write serial port\r\nWriteUART: Retry...\r\n") == 0;
        EXPECT_TRUE(readFailed || writeFailed) << ysend.output;
        if (c.bootLog != nullptr) {
            EXPECT_NE(before.find(std::string(DONE_LINE) + c.bootLog), std::string::npos)
                << ysend.output;
        } else {
            EXPECT_EQ(before.find(DONE_LINE), std::string::npos) << ysend.output;
        }
        // Nothing follows while the port stays away, and the wait is cheap.
        ExpectHaltedQuietly(ysend);
        EXPECT_EQ(ysend.output.size(), failure + reopenFailure.size() + wait.size())
            << ysend.output;
    }
}

TEST(DeviceFault, PortHeldByAnotherProgramIsRefusedAtOnce) {
    TempDir first;
    TempDir second;
    Process device;
    const std::string port =
        StartDevsim(device, {"--output", (first.path / "received.bin").string(), "--boot-log",
                             "booted\\r\\n", "--c-interval-ms", "300"});
    ASSERT_FALSE(port.empty()) << device.output;
    for (const TempDir* dir : {&first, &second}) {
        ASSERT_TRUE(WriteWholeFile(dir->path / "fw.bin", Pattern(3000)));
        ASSERT_TRUE(WriteWholeFile(dir->path / "Config.ini", ConfigFor(port)));
    }

    Process holder;
    ASSERT_TRUE(StartYsendIn(holder, first));
    ASSERT_TRUE(WaitForOutput(holder, "booted\r\n", milliseconds(20000))) << holder.output;

    Process intruder;
    ASSERT_TRUE(StartYsendIn(intruder, second));
    const std::string refusal =
        "InitUART: Fail to open target port " + port + " with error code (16)\r\n" + HINT_PORT_HELD;
    ASSERT_TRUE(WaitForOutput(intruder, refusal, milliseconds(5000))) << intruder.output;
    EXPECT_EQ(intruder.output, refusal);
    ExpectHaltedQuietly(intruder);
    // The holder keeps the port and goes on showing the device's output.
    EXPECT_EQ(WaitExit(holder, milliseconds(100)), kWaitTimedOut) << holder.output;
    EXPECT_EQ(holder.output.find("Fail"), std::string::npos) << holder.output;
}

} // namespace
