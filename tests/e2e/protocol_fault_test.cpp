// ysend end to end against a device that breaks the protocol: the real
// program on a pseudo-terminal, its settings in Config.ini, devsim on the far
// side with one fault each; checked are the outcome ysend reports, what the
// device stored and how it ended.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hint_lines.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

// 5000 bytes make four 1024-byte blocks, seven 128-byte blocks and a last
// 128-byte block that carries 8 bytes and padding: data blocks 1 to 12.
// When blocks 1 and 5 have to be sent again, 128-byte blocks follow each,
// and 16 clean ones bring 1024 bytes back: blocks 2 to 21 carry 128 bytes,
// block 22 1024 bytes, and blocks 23 to 26 the rest, the last one padded.
constexpr size_t IMAGE_SIZE = 5000;
constexpr char LAST_BLOCK[] = "12";
constexpr char LAST_BLOCK_AFTER_BLOCKS_1_AND_5_RESENT[] = "26";
constexpr char FINAL_PROGRESS[] = "The amount of data sent: 4 KB (100%)\n";

// Three quarters of a minute covers the sender's longest wait (350 polls of
// a 60 ms read and a 10 ms pause, about 25 s) with room for a loaded machine.
constexpr milliseconds OUTCOME_TIMEOUT(45000);
constexpr milliseconds QUICK_OUTCOME_TIMEOUT(20000);

std::string ConfigFor(const std::string& port, const std::string& fileName) {
    return "[Com]\r\nPort=" + port + "\r\nBaud=115200\r\n[FileName]\r\nfileName=" + fileName +
           "\r\n";
}

// One ysend against one devsim, each in its own process, sharing a folder.
struct Session {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;
    std::string image = RandomBytes(IMAGE_SIZE, 12345);

    std::string ReceivedPath() const { return (dir.path / "received.bin").string(); }
    std::string TracePath() const { return (dir.path / "devsim.log").string(); }
};

// Starts devsim with the given faults and then ysend on its port: without
// arguments, or with ysendArguments and "-p PORT -b 115200 fw.bin". Failures
// are recorded in the running test; the session is then unusable.
std::unique_ptr<Session> StartSession(const std::vector<std::string>& deviceArguments,
                                      const std::vector<std::string>& ysendArguments = {}) {
    auto session = std::make_unique<Session>();
    const auto& dir = session->dir.path;
    if (!WriteWholeFile(dir / "fw.bin", session->image) ||
        !WriteWholeFile(dir / "expected.bin", session->image)) {
        ADD_FAILURE() << "cannot write the image into " << dir;
        return session;
    }
    std::vector<std::string> arguments = {
        "--output", session->ReceivedPath(), "--expect",        (dir / "expected.bin").string(),
        "--log",    session->TracePath(),    "--c-interval-ms", "300"};
    arguments.insert(arguments.end(), deviceArguments.begin(), deviceArguments.end());
    session->port = StartDevsim(session->device, arguments);
    if (session->port.empty()) {
        ADD_FAILURE() << "devsim did not publish its port: " << session->device.output;
        return session;
    }
    EXPECT_TRUE(WriteWholeFile(dir / "Config.ini", ConfigFor(session->port, "fw.bin")));
    ProcessOptions options = YsendOptions(dir, ysendArguments);
    if (!ysendArguments.empty()) {
        options.argv.insert(options.argv.end(), {"-p", session->port, "-b", "115200", "fw.bin"});
    }
    EXPECT_TRUE(StartProcess(session->ysend, options));
    return session;
}

struct FaultCase {
    const char* name;
    std::vector<std::string> deviceArguments;
    const char* statusLine; // the sender's outcome
    int deviceExit;         // 0: the device stored the whole image
    // What devsim's summary must say about the end (how it ended and the
    // CAN bytes it got), or nullptr.
    const char* deviceSummary = nullptr;
    const char* traceShows = nullptr; // a line the device's trace must hold, or nullptr
    // On a noisy line a lost ACK brings a block the device already took
    // again; elsewhere nothing the device acknowledged may come again.
    bool takenBlocksMayComeAgain = false;
    const char* traceLacks = nullptr; // a text the device's trace must not hold, or nullptr
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class ProtocolFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ProtocolFault, EndsWithTheExpectedOutcome) {
    const FaultCase& fault = GetParam();
    auto session = StartSession(fault.deviceArguments);
    ASSERT_FALSE(HasFailure());
    Process& ysend = session->ysend;

    ASSERT_TRUE(WaitForOutput(ysend, fault.statusLine, QUICK_OUTCOME_TIMEOUT)) << ysend.output;
    if (fault.deviceExit == 0) {
        EXPECT_NE(ysend.output.find(std::string(FINAL_PROGRESS) + DONE_LINE), std::string::npos)
            << ysend.output;
    }
    // No other outcome is reported, and none twice.
    for (const char* other : {DONE_LINE, CANCELLED_LINE, TIMEOUT_LINE, RETRIES_LINE}) {
        const size_t count = other == std::string(fault.statusLine) ? 1 : 0;
        size_t seen = 0;
        for (size_t at = ysend.output.find(other); at != std::string::npos;
             at = ysend.output.find(other, at + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, count) << ysend.output;
    }

    EXPECT_EQ(WaitExit(session->device, milliseconds(10000)), fault.deviceExit)
        << session->device.output;
    if (fault.deviceSummary != nullptr) {
        EXPECT_NE(session->device.output.find(fault.deviceSummary), std::string::npos)
            << session->device.output;
    }
    // Nothing the device acknowledged came again: no block, no header and,
    // after an acknowledged first EOT, no second one.
    const std::string trace = ReadWholeFile(session->TracePath());
    if (!fault.takenBlocksMayComeAgain) {
        EXPECT_EQ(trace.find("repeated"), std::string::npos) << trace;
    }
    if (fault.traceShows != nullptr) {
        EXPECT_NE(trace.find(fault.traceShows), std::string::npos) << trace;
    }
    if (fault.traceLacks != nullptr) {
        EXPECT_EQ(trace.find(fault.traceLacks), std::string::npos) << trace;
    }
    if (fault.deviceExit == 0) {
        EXPECT_EQ(ReadWholeFile(session->ReceivedPath()), session->image);
    }
    // Whatever the outcome, ysend stays on the port.
    EXPECT_EQ(WaitExit(ysend, milliseconds(200)), kWaitTimedOut) << ysend.output;
}

// Devsim exits soon after a good transfer (--linger-ms); after a failed one
// it gives up when the sender has stopped (--timeout-ms).
const FaultCase kFaultCases[] = {
    // The run without arguments tells the name and the size, nothing more.
    {"Clean", {"--linger-ms", "300"}, DONE_LINE, 0, nullptr, nullptr, false, "header facts"},
    {"NineNaksOfOneBlockAreRetried", {"--nak-block", "3:9", "--linger-ms", "300"}, DONE_LINE, 0},
    {"NaksOfTheShortLastBlockAreRetried",
     {"--nak-block", std::string(LAST_BLOCK) + ":4", "--linger-ms", "300"},
     DONE_LINE,
     0},
    // ysend gives up and tells the device to cancel: eight CANs, eight
    // backspaces, after the tenth resend of the block.
    {"TenNaksOfOneBlockEndTheTransfer",
     {"--nak-block", "3:10", "--linger-ms", "300"},
     RETRIES_LINE,
     1,
     "(the sender cancelled while waiting for data): name \"fw.bin\", size 5000, stored 3072, "
     "data blocks 3, CAN bytes 8, backspaces 8\n"},
    {"CorruptedCrcsAreRecovered",
     {"--bad-crc-block", "1", "--bad-crc-block", "5", "--bad-crc-block",
      LAST_BLOCK_AFTER_BLOCKS_1_AND_5_RESENT, "--linger-ms", "300"},
     DONE_LINE,
     0},
    // U-Boot asks for a bad block again with 'C', never with NAK.
    {"LikeUbootAsksForBadBlocksWithC",
     {"--like-uboot", "--c-interval-ms", "3000", "--bad-crc-block", "1", "--bad-crc-block", "5",
      "--linger-ms", "300"},
     DONE_LINE,
     0,
     nullptr,
     "rejected: block 5: CRC treated as bad on purpose",
     false,
     "tx NAK"},
    // Three NAKs for each bad block, the last two after the block's copy
    // may have been taken: one resend each, and the late NAKs are no
    // answer to the next block.
    {"NakStormsBringOneResendEach",
     {"--nak-storm", "--bad-crc-block", "3", "--bad-crc-block", "9", "--bad-crc-block", LAST_BLOCK,
      "--linger-ms", "300"},
     DONE_LINE,
     0,
     nullptr,
     "storm NAK"},
    {"NoisyLine",
     {"--ber", "1e-4", "--seed", "7", "--baud", "115200", "--linger-ms", "300"},
     DONE_LINE,
     0,
     nullptr,
     "rejected: block",
     true},
    // A cancel by the receiver gets no answer.
    {"CancelAtABlock",
     {"--cancel-at-block", "2", "--linger-ms", "300"},
     CANCELLED_LINE,
     1,
     "(cancelled at block 2 as asked): name \"fw.bin\", size 5000, stored 1024, data blocks 1, "
     "CAN bytes 0, backspaces 0\n"},
    {"AckOfTheFirstEotEndsTheFile", {"--ack-first-eot", "--linger-ms", "300"}, DONE_LINE, 0},
    {"ThrottledTo115200Baud", {"--baud", "115200", "--linger-ms", "300"}, DONE_LINE, 0},
    // Silent after the header's ACK until its next 'C', 3 s later: block 1
    // goes out unasked about a second after the ACK.
    {"LikeUboot",
     {"--like-uboot", "--c-interval-ms", "3000", "--linger-ms", "300"},
     DONE_LINE,
     0,
     nullptr,
     "unasked"},
    // Its cancel of four CANs and four backspaces gets no answer either.
    // A receiver that asks every 50 ms: its requests pile up while ysend
    // starts, and none of them holds the start up.
    {"RequestsEvery50Ms", {"--c-interval-ms", "50", "--linger-ms", "300"}, DONE_LINE, 0},
    // Every block, and the end of file, answered twice: ACK ACK, and NAK to
    // the first EOT. The second ACK of a block is no answer to what follows
    // it, and the EOT goes twice.
    {"EveryBlockAcknowledgedTwice",
     {"--double-ack", "--linger-ms", "300"},
     DONE_LINE,
     0,
     nullptr,
     "end of file: 5000 of 5000 bytes stored"},
    {"LikeUbootCancelsAtABlock",
     {"--like-uboot", "--c-interval-ms", "3000", "--cancel-at-block", "2", "--linger-ms", "300"},
     CANCELLED_LINE,
     1,
     "(cancelled at block 2 as asked): name \"fw.bin\", size 5000, stored 1024, data blocks 1, "
     "CAN bytes 0, backspaces 0\n"},
};

INSTANTIATE_TEST_SUITE_P(Devsim, ProtocolFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A device that never stops talking holds nothing up: not the start, not an
// interrupt, and not the wait for its first request. Ctrl-C and SIGTERM end
// a run within a moment with their codes, and SIGHUP during a transfer
// tells the receiver to cancel, as SIGTERM does.
TEST(ProtocolFault, ATalkativeDeviceHoldsNothingUp) {
    const std::string log = "[    0.1234] probing bus 3 ... ok\\r\\n";
    // Asks every 50 ms and prints a line with every request.
    auto asksOften = StartSession({"--c-interval-ms", "50", "--chatter", log, "--linger-ms", "300"},
                                  {"-m", "0"});
    // A boot log that never pauses and never asks.
    auto bootLog = [&log]() {
        return StartSession({"--no-c", "--chatter", log, "--c-interval-ms", "40"}, {"-m", "0"});
    };
    auto interrupted = bootLog();
    auto terminated = bootLog();
    // A slow line, so that the transfer is still under way when the signal
    // comes (some 11 s, also when ysend runs slowly, under valgrind).
    auto hungUp = StartSession({"--baud", "4800", "--linger-ms", "300"}, {"-m", "0"});
    ASSERT_FALSE(HasFailure());

    // (Its line may or may not come before the first request ysend sees,
    // depending on where in the device's output the port was opened.)
    EXPECT_EQ(WaitExit(asksOften->ysend, QUICK_OUTCOME_TIMEOUT), 0) << asksOften->ysend.output;
    EXPECT_EQ(WaitExit(asksOften->device, milliseconds(10000)), 0) << asksOften->device.output;

    const struct {
        Session* session;
        int signalNumber;
        int exitStatus;
        const char* seenFirst;
    } signalled[] = {
        {interrupted.get(), SIGINT, 130, "probing bus 3 ... ok\r\n"},
        {terminated.get(), SIGTERM, 143, "probing bus 3 ... ok\r\n"},
        {hungUp.get(), SIGHUP, 129, "The amount of data sent: "},
    };
    for (const auto& s : signalled) {
        SCOPED_TRACE(strsignal(s.signalNumber));
        Process& ysend = s.session->ysend;
        ASSERT_TRUE(WaitForOutput(ysend, s.seenFirst, QUICK_OUTCOME_TIMEOUT)) << ysend.output;
        kill(ysend.pid, s.signalNumber);
        const auto sent = std::chrono::steady_clock::now();
        // It takes a moment (well under 0.5 s); the bound only catches a hang.
        EXPECT_EQ(WaitExit(ysend, milliseconds(3000)), s.exitStatus) << ysend.output;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, milliseconds(3000));
        EXPECT_NE(ysend.output.find("ysend: interrupted\r\n"), std::string::npos) << ysend.output;
    }
    // The receiver that had asked was told to cancel; the boot logs never
    // asked, and got nothing.
    EXPECT_EQ(WaitExit(hungUp->device, milliseconds(10000)), 1) << hungUp->device.output;
    EXPECT_NE(hungUp->device.output.find("CAN bytes 8, backspaces 8"), std::string::npos)
        << hungUp->device.output;
    for (Session* session : {interrupted.get(), terminated.get()}) {
        EXPECT_EQ(ReadWholeFile(session->TracePath()).find("rx CAN"), std::string::npos);
    }
}

// Devices that never ask, and one that stops answering in the middle: the
// sender gives up after its longest wait. They all run at once, so the suite
// waits that long only once.
TEST(ProtocolFault, SilentDevicesTimeOut) {
    const std::string chatter = "Error: flash is write-protected, press 1 after unlocking\r\n";
    auto neverAsks = StartSession({"--no-c"});
    auto talksButNeverAsks = StartSession({"--no-c", "--chatter",
                                           "Error: flash is "
                                           "write-protected, press 1 "
                                           "after unlocking\\r\\n"});
    auto fallsSilent = StartSession({"--silent-after-block", "2"});
    // A command-line run says the outcome in English as well, and exits.
    auto neverAsksScripted = StartSession({"--no-c"}, {"-m", "0"});
    auto fallsSilentScripted = StartSession({"--silent-after-block", "2"}, {"-m", "0"});
    // Every block acknowledged, the end of the file never: the receiver
    // may have it, and the lines say so, but it is no success.
    auto silentAtTheEnd = StartSession({"--silent-after-block", LAST_BLOCK}, {"-m", "0"});
    // Receivers of the other protocol: an XMODEM one that asks with NAK
    // for the checksum (as lrzsz's rx does) while YMODEM is sent, and one
    // that never asks while XMODEM is.
    auto asksOnlyWithNak = StartSession({"--xmodem", "--checksum"}, {"-m", "0"});
    auto neverAsksForXmodem =
        StartSession({"--xmodem", "--no-c"}, {"-m", "0", "--protocol", "xmodem-1k"});
    ASSERT_FALSE(HasFailure());
    const auto started = std::chrono::steady_clock::now();

    for (Session* session : {neverAsks.get(), talksButNeverAsks.get(), fallsSilent.get()}) {
        EXPECT_TRUE(WaitForOutput(session->ysend, TIMEOUT_LINE, OUTCOME_TIMEOUT))
            << session->ysend.output;
        EXPECT_EQ(WaitExit(session->ysend, milliseconds(100)), kWaitTimedOut);
    }
    // The wait is the sender's patience, not an early give-up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

    // No 'C': the header never went out, so nothing was stored. One line
    // told the user what the device should do, and the hint after the
    // time-out what to check.
    EXPECT_TRUE(WaitForOutput(neverAsks->ysend, HINT_NO_FIRST_REQUEST, milliseconds(2000)))
        << neverAsks->ysend.output;
    EXPECT_EQ(neverAsks->ysend.output,
              "Sending fw.bin (5000 bytes, CRC-32 " + Crc32Hex(neverAsks->image) + ") on " +
                  neverAsks->port +
                  " at 115200 baud\r\n"
                  "The amount of data sent: 0 B (0%)\n"
                  "Waiting for the device to ask for the file (put its bootloader into YMODEM "
                  "receive mode)...\r\n" +
                  TIMEOUT_LINE + HINT_NO_FIRST_REQUEST);
    EXPECT_FALSE(FileExists(neverAsks->ReceivedPath()));
    // What a device that does not ask says meanwhile is shown, and the hint
    // points at it.
    EXPECT_TRUE(WaitForOutput(talksButNeverAsks->ysend, HINT_NO_FIRST_REQUEST_AFTER_OUTPUT,
                              milliseconds(2000)))
        << talksButNeverAsks->ysend.output;
    EXPECT_NE(talksButNeverAsks->ysend.output.find(chatter + chatter), std::string::npos)
        << talksButNeverAsks->ysend.output;
    // Silent after block 2: the two acknowledged blocks are all it stored.
    EXPECT_EQ(ReadWholeFile(fallsSilent->ReceivedPath()), fallsSilent->image.substr(0, 2048));
    EXPECT_EQ(fallsSilent->ysend.output.find(DONE_LINE), std::string::npos);
    // It had asked: the hint for a device that never did would mislead.
    EXPECT_EQ(fallsSilent->ysend.output.find("hint: "), std::string::npos);

    // The command-line runs end with the outcome in English, and exit 1.
    const struct {
        Session* session;
        std::string end;
    } scripted[] = {
        {neverAsksScripted.get(), std::string(TIMEOUT_LINE) +
                                      "ysend: failed: the device never asked for the file\r\n" +
                                      HINT_NO_FIRST_REQUEST},
        {fallsSilentScripted.get(),
         std::string(TIMEOUT_LINE) + "ysend: failed: the device stopped answering\r\n"},
        {silentAtTheEnd.get(), std::string(TIMEOUT_LINE) +
                                   "ysend: failed: the receiver acknowledged every block but not "
                                   "the end of the file: it may have the whole file\r\n" +
                                   HINT_END_OF_FILE_UNANSWERED},
        {asksOnlyWithNak.get(), std::string(TIMEOUT_LINE) +
                                    "ysend: failed: the device never asked for the file\r\n" +
                                    HINT_ASKED_ONLY_WITH_NAK},
        {neverAsksForXmodem.get(),
         "Waiting for the device to ask for the file (put its bootloader into XMODEM receive "
         "mode)...\r\n" +
             std::string(TIMEOUT_LINE) + "ysend: failed: the device never asked for the file\r\n" +
             HINT_NO_XMODEM_REQUEST},
    };
    for (const auto& run : scripted) {
        EXPECT_EQ(WaitExit(run.session->ysend, milliseconds(5000)), 1) << run.session->ysend.output;
        const std::string& output = run.session->ysend.output;
        ASSERT_GE(output.size(), run.end.size()) << output;
        EXPECT_EQ(output.substr(output.size() - run.end.size()), run.end) << output;
    }

    // Having given up, ysend told the device that had asked to cancel, and
    // sent nothing to those that never asked: CANs would be keys to them.
    std::this_thread::sleep_for(milliseconds(1000));
    for (Session* session : {neverAsks.get(), talksButNeverAsks.get()}) {
        const std::string trace = ReadWholeFile(session->TracePath());
        EXPECT_EQ(trace.find("rx CAN"), std::string::npos) << trace;
    }
    const auto traced = [&fallsSilent](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
        while (ReadWholeFile(fallsSilent->TracePath()).find(line) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            PumpOutput(fallsSilent->device, milliseconds(50));
        }
        return ReadWholeFile(fallsSilent->TracePath()).find(line) != std::string::npos;
    };
    EXPECT_TRUE(traced("rx CAN (8 in all)")) << ReadWholeFile(fallsSilent->TracePath());
    EXPECT_TRUE(traced("rx backspace after CAN (8 in all)"))
        << ReadWholeFile(fallsSilent->TracePath());
}

} // namespace
