// ZMODEM faults end to end, which rz cannot show: the real ysend against
// devsim --zmodem, each case on a device of its own, the cases side by side.
// The outcome lines, the exit code, what devsim stored and how it says the
// data came (frames: ZDATA headers taken; rejected: subpackets refused).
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

struct FaultCase {
    const char* name;
    std::vector<std::string> device; // devsim's options beyond --zmodem
    std::vector<std::string> ysend;  // beyond the port, the rate and -m 0; then a.bin b.bin
    int exitCode;
    std::vector<std::string> ysendSays;  // lines of ysend's output, each in it
    std::vector<std::string> deviceSays; // the same of devsim's
};

struct FaultRun {
    Process device;
    Process ysend;
};

TEST(ZmodemFaults, EachFaultHasItsOutcome) {
    TempDir dir;
    const std::string a = RandomBytes(50000, 21);
    const std::string b = RandomBytes(7000, 22);
    ASSERT_TRUE(WriteWholeFile(dir.path / "a.bin", a));
    ASSERT_TRUE(WriteWholeFile(dir.path / "b.bin", b));
    const std::string expectA = (dir.path / "a.bin").string();
    const std::string expectB = (dir.path / "b.bin").string();
    const FaultCase cases[] = {
        // Eight ZRPOS for one damaged subpacket are one request: the data go
        // again once (two frames for a.bin).
        {"ZRPOS storm",
         {"--bad-crc-block", "5", "--zrpos-storm", "8", "--expect", expectA, "--expect", expectB},
         {"--protocol", "zmodem"},
         0,
         {"ysend: sent 2 files, 57000 bytes in "},
         {"name \"a.bin\", size 50000, stored 50000, subpackets ", ", frames 2, rejected 1\n",
          "devsim: batch ok"}},
        // A buffer of 2048 bytes that cannot take data while it writes:
        // segments that end in ZCRCW, each waited for; devsim fails an overrun.
        {"small buffer",
         {"--zmodem-buffer", "2048", "--expect", expectA, "--expect", expectB},
         {"--protocol", "zmodem"},
         0,
         {"ysend: sent 2 files, 57000 bytes in "},
         {"size 50000, stored 50000, subpackets ", ", frames 25, rejected 0", "devsim: batch ok"}},
        {"ZSKIP",
         {"--zskip", "1", "--expect", expectA, "--expect", expectB},
         {"--protocol", "zmodem"},
         0,
         {"ysend: skipped a.bin: the receiver has it\r\n", "ysend: sent b.bin, 7000 bytes in ",
          "ysend: sent 1 files, 7000 bytes in ", ", 1 skipped\r\n"},
         {"(skipped): ZMODEM, name \"a.bin\""}},
        {"cancel mid-file",
         {"--cancel-at-block", "10"},
         {"--protocol", "zmodem"},
         2,
         {"ysend: the receiver cancelled\r\n", "ysend: not sent: a.bin\r\n",
          "ysend: not sent: b.bin\r\n"},
         {"cancelled at subpacket 10"}},
        // Every file stored, the end of the session not answered.
        {"no ZFIN",
         {"--no-zfin"},
         {"--protocol", "zmodem"},
         1,
         {"ysend: sent a.bin, 50000 bytes in ", "ysend: sent b.bin, 7000 bytes in ",
          "ysend: failed: the receiver did not acknowledge the end of the batch\r\n"},
         {"devsim: result ok (complete): ZMODEM, name \"b.bin\""}},
        {"silent receiver",
         {"--silent-after-block", "5"},
         {"--protocol", "zmodem"},
         1,
         {"ysend: failed: the device stopped answering\r\n", "ysend: not sent: a.bin\r\n"},
         {}},
        // Bits flipped both ways on a 115200 baud line.
        {"noise",
         {"--ber", "0.0001", "--seed", "2", "--baud", "115200", "--expect", expectA, "--expect",
          expectB},
         {"--protocol", "zmodem"},
         0,
         {"ysend: sent 2 files, 57000 bytes in "},
         {"devsim: batch ok"}},
        // Without --protocol the receiver's ZRINIT chooses ZMODEM.
        {"the receiver chooses",
         {"--expect", expectA, "--expect", expectB},
         {},
         0,
         {" with ZMODEM on ", "ysend: sent 2 files, 57000 bytes in "},
         {"devsim: batch ok"}},
        // With --protocol ymodem a ZRINIT gets the hint.
        {"YMODEM asked for",
         {},
         {"--protocol", "ymodem"},
         1,
         {"ysend: failed: the device never asked for the file\r\n",
          "hint: the device started a ZMODEM receiver (such as lrzsz's rz), which never asks for "
          "YMODEM or XMODEM: send with --protocol zmodem\r\n"},
         {}},
    };
    // Three devices at a time: the streams' timers are the wall clock's,
    // and a machine with nine senders at once (under valgrind too) starves
    // them beyond any receiver's patience.
    constexpr size_t AT_ONCE = 3;
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t first = 0; first < count; first += AT_ONCE) {
        std::vector<std::unique_ptr<FaultRun>> runs;
        for (size_t i = first; i < count && i < first + AT_ONCE; ++i) {
            const FaultCase& c = cases[i];
            auto run = std::make_unique<FaultRun>();
            const std::string out = (dir.path / ("out" + std::to_string(i))).string();
            ASSERT_TRUE(std::filesystem::create_directory(out));
            std::vector<std::string> device = {"--zmodem", "--output-dir", out,    "--linger-ms",
                                               "3000",     "--timeout-ms", "40000"};
            device.insert(device.end(), c.device.begin(), c.device.end());
            const std::string port = StartDevsim(run->device, device);
            ASSERT_FALSE(port.empty()) << c.name << run->device.output;
            std::vector<std::string> arguments = {"-p", port, "-b", "115200", "-m", "0"};
            arguments.insert(arguments.end(), c.ysend.begin(), c.ysend.end());
            arguments.insert(arguments.end(), {"a.bin", "b.bin"});
            ASSERT_TRUE(StartProcess(run->ysend, YsendOptions(dir.path, arguments))) << c.name;
            runs.push_back(std::move(run));
        }
        for (size_t j = 0; j < runs.size(); ++j) {
            const FaultCase& c = cases[first + j];
            SCOPED_TRACE(c.name);
            FaultRun& run = *runs[j];
            EXPECT_EQ(WaitExit(run.ysend, TRANSFER_TIMEOUT), c.exitCode) << run.ysend.output;
            for (const std::string& line : c.ysendSays) {
                EXPECT_NE(run.ysend.output.find(line), std::string::npos) << line << "\n"
                                                                          << run.ysend.output;
            }
            StopProcess(run.device);
            for (const std::string& line : c.deviceSays) {
                EXPECT_NE(run.device.output.find(line), std::string::npos) << line << "\n"
                                                                           << run.device.output;
            }
        }
    }
}

} // namespace
