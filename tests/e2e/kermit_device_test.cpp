// ysend --protocol kermit end to end against devsim's Kermit receiver, for
// what the real receivers do not show on demand: NAKs and lost packets on
// purpose, a window, normal packets only, a 7-bit line, the receiver's error
// packet, and noise on the line. devsim checks each file byte for byte
// (--expect); the test checks ysend's outcome and exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds TRANSFER_TIMEOUT(60000);

struct KermitDeviceCase {
    const char* name;
    std::vector<std::string> deviceArguments; // after --kermit
    size_t size;
    int exitCode;                         // ysend's
    std::vector<std::string> ysendShows;  // in its output
    std::vector<std::string> deviceShows; // in devsim's result line
};

const KermitDeviceCase CASES[] = {
    {"NAKs on purpose",
     {"--nak-block", "2:3"},
     30000,
     0,
     {"ysend: sent fw.bin"},
     {"result ok", "NAKs 3"}},
    {"a packet without an answer: the sender's time-out",
     {"--ignore-block", "3"},
     30000,
     0,
     {"ysend: sent fw.bin"},
     {"result ok"}},
    {"a window and long packets of 3000",
     {"--kermit-window", "8", "--kermit-long", "3000"},
     60000,
     0,
     {"ysend: sent fw.bin"},
     {"result ok", "check 3, window 8, longest packet 3001"}},
    {"lost packets in a window",
     {"--kermit-window", "8", "--kermit-long", "3000", "--ignore-block", "4", "--nak-block", "9:1"},
     60000,
     0,
     {"ysend: sent fw.bin"},
     {"result ok", "window 8"}},
    {"normal packets only and the simple check",
     {"--kermit-long", "0", "--kermit-check", "1"},
     5000,
     0,
     {"ysend: sent fw.bin"},
     {"result ok", "check 1, window 1"}},
    {"a 7-bit line", {"--kermit-7bit"}, 20000, 0, {"ysend: sent fw.bin"}, {"result ok"}},
    {"the receiver cancels with an error packet",
     {"--cancel-at-block", "3"},
     30000,
     2,
     {"ysend: the receiver cancelled: devsim: cancelled on purpose"},
     {"result failed"}},
};

TEST(KermitDevice, FaultsOnPurposeAndWhatTheSenderMakesOfThem) {
    struct Running {
        const KermitDeviceCase* what;
        std::unique_ptr<TempDir> dir;
        Process device;
        Process ysend;
    };
    std::vector<std::unique_ptr<Running>> runs;
    unsigned seed = 200;
    for (const KermitDeviceCase& c : CASES) {
        auto run = std::make_unique<Running>();
        run->what = &c;
        run->dir = std::make_unique<TempDir>();
        const std::string image = RandomBytes(c.size, seed++);
        ASSERT_TRUE(WriteWholeFile(run->dir->path / "fw.bin", image));
        std::filesystem::create_directories(run->dir->path / "out");
        std::vector<std::string> arguments = {"--kermit",
                                              "--output-dir",
                                              (run->dir->path / "out").string(),
                                              "--expect",
                                              (run->dir->path / "fw.bin").string(),
                                              "--linger-ms",
                                              "500"};
        arguments.insert(arguments.end(), c.deviceArguments.begin(), c.deviceArguments.end());
        const std::string port = StartDevsim(run->device, arguments);
        ASSERT_NE(port, "") << run->device.output;
        ASSERT_TRUE(StartProcess(
            run->ysend, YsendOptions(run->dir->path, {"-p", port, "-b", "115200", "--protocol",
                                                      "kermit", "-m", "0", "fw.bin"})));
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->what->name);
        EXPECT_EQ(WaitExit(run->ysend, TRANSFER_TIMEOUT), run->what->exitCode) << run->ysend.output;
        WaitExit(run->device, milliseconds(10000));
        for (const std::string& part : run->what->ysendShows) {
            EXPECT_NE(run->ysend.output.find(part), std::string::npos) << part << " in:\n"
                                                                       << run->ysend.output;
        }
        const size_t result = run->device.output.find("devsim: result");
        ASSERT_NE(result, std::string::npos) << run->device.output;
        const std::string line =
            run->device.output.substr(result, run->device.output.find('\n', result) - result);
        for (const std::string& part : run->what->deviceShows) {
            EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
        }
    }
}

// Bits flipped at 1e-4 on a line at 115200 baud, both ways: long packets
// mostly fail at first, and shorter ones get through. Whatever ysend
// reports, it never reports a file as sent that devsim did not get whole.
TEST(KermitDevice, NoisyLineNeverAFalseSuccess) {
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Process>> devices;
    std::vector<std::unique_ptr<Process>> senders;
    for (int seed = 1; seed <= 3; ++seed) {
        dirs.push_back(std::make_unique<TempDir>());
        const auto& path = dirs.back()->path;
        ASSERT_TRUE(WriteWholeFile(path / "fw.bin", RandomBytes(20000, 300 + seed)));
        std::filesystem::create_directories(path / "out");
        devices.push_back(std::make_unique<Process>());
        const std::string port = StartDevsim(
            *devices.back(), {"--kermit", "--output-dir", (path / "out").string(), "--expect",
                              (path / "fw.bin").string(), "--linger-ms", "500", "--baud", "115200",
                              "--ber", "1e-4", "--seed", std::to_string(seed)});
        ASSERT_NE(port, "") << devices.back()->output;
        senders.push_back(std::make_unique<Process>());
        ASSERT_TRUE(StartProcess(*senders.back(),
                                 YsendOptions(path, {"-p", port, "-b", "115200", "--protocol",
                                                     "kermit", "-m", "0", "fw.bin"})));
    }
    int sent = 0;
    for (size_t i = 0; i < senders.size(); ++i) {
        const int exitCode = WaitExit(*senders[i], TRANSFER_TIMEOUT);
        ASSERT_NE(exitCode, kWaitTimedOut) << senders[i]->output;
        WaitExit(*devices[i], milliseconds(10000));
        if (exitCode == 0) {
            ++sent;
            EXPECT_NE(devices[i]->output.find("devsim: result ok"), std::string::npos)
                << "ysend reported success, devsim did not:\n"
                << devices[i]->output << senders[i]->output;
        }
    }
    // Bad, not hopeless: the packets shrink until they get through.
    EXPECT_GE(sent, 2);
}

// A device that never answers the Send-Init (here one that waits for
// YMODEM): the run ends after the first request's wait, with the hint for a
// Kermit receiver.
TEST(KermitDevice, NoAnswerToTheSendInitGetsTheKermitHint) {
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", RandomBytes(1000, 7)));
    Process device;
    const std::string port = StartDevsim(
        device, {"--no-c", "--output", (dir.path / "out.bin").string(), "--timeout-ms", "60000"});
    ASSERT_NE(port, "") << device.output;
    Process ysend;
    ASSERT_TRUE(
        StartProcess(ysend, YsendOptions(dir.path, {"-p", port, "-b", "115200", "--protocol",
                                                    "kermit", "-m", "0", "fw.bin"})));
    EXPECT_EQ(WaitExit(ysend, TRANSFER_TIMEOUT), 1) << ysend.output;
    EXPECT_NE(ysend.output.find("ysend: failed: the device never asked for the file"),
              std::string::npos)
        << ysend.output;
    EXPECT_NE(ysend.output.find("never answered the Kermit Send-Init"), std::string::npos)
        << ysend.output;
}

} // namespace
