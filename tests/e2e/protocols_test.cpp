// ysend end to end with each protocol against devsim: XMODEM and XMODEM-1K
// with the CRC and with the checksum, on a clean line and with the faults
// that boot ROMs and loaders show, and YMODEM batches. Each file is checked
// byte for byte by devsim (--expect); ysend's lines and exit code by the
// test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <ostream>
#include <string>
#include <vector>

#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds TRANSFER_TIMEOUT(30000);
constexpr size_t IMAGE_SIZE = 5000;

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct XmodemCase {
    const char* name;
    const char* protocol;                     // --protocol's value
    std::vector<std::string> deviceArguments; // after --xmodem
    const char* settings;                     // on the "Sending" line: " with XMODEM-1K on "
    const char* deviceResult;                 // devsim's result line, from "XMODEM, "
    size_t padBytesAtTheEnd = 0;              // the image ends in this many 0x1A bytes
    const char* traceShows = nullptr;         // a line devsim's trace must hold
};

void PrintTo(const XmodemCase& c, std::ostream* out) {
    *out << c.name;
}

// 5000 bytes: 40 blocks of 128 bytes, the last one with 120 bytes of
// padding; or 4 blocks of 1024 and 8 of 128.
const XmodemCase XMODEM_CASES[] = {
    {"Xmodem",
     "xmodem",
     {},
     " with XMODEM on ",
     "XMODEM, CRC-16, stored 5120, padding 120, "
     "data blocks 40, 1K blocks 0"},
    {"Xmodem1k",
     "XMODEM-1K",
     {},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding "
     "120, data blocks 12, 1K blocks 4"},
    // A receiver that asks with NAK gets the checksum, and 128-byte blocks
    // even with XMODEM-1K; the settings line says so once it has asked.
    {"XmodemChecksum",
     "xmodem",
     {"--checksum"},
     " with XMODEM (checksum) on ",
     "XMODEM, checksum, stored 5120, padding 120, data blocks 40, 1K blocks 0"},
    {"Xmodem1kChecksum",
     "xmodem-1k",
     {"--checksum"},
     " with XMODEM-1K (checksum) on ",
     "XMODEM, checksum, stored 5120, padding 120, data blocks 40, 1K blocks 0"},
    // A boot ROM that answers a bad block with fifteen NAKs in a row: one
    // copy goes again, not ten.
    {"BurstOfFifteenNaks",
     "xmodem-1k",
     {"--nak-burst", "15", "--bad-crc-block", "2"},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding 120, data blocks 12",
     0,
     "tx NAK x15"},
    {"EotNakedFirst",
     "xmodem-1k",
     {"--nak-first-eot"},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding 120, data blocks 12, 1K blocks 4"},
    // U-Boot's loadx: 'C' for a bad block, a 'C' every few seconds while a
    // block is due.
    {"LikeLoadx",
     "xmodem-1k",
     {"--like-uboot", "--c-interval-ms", "3000", "--bad-crc-block", "3"},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding 120",
     0,
     "rejected: block 3"},
    {"NoisyLine",
     "xmodem-1k",
     {"--ber", "1e-4", "--seed", "7", "--baud", "115200"},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding 120",
     0,
     "rejected: block"},
    // Every block acknowledged twice and the first EOT refused, on a line
    // whose second ACK comes a moment after the first: it is no answer to
    // the EOT, which goes twice.
    {"EveryBlockAcknowledgedTwiceAtTheLinesRate",
     "xmodem-1k",
     {"--double-ack", "--baud", "115200"},
     " with XMODEM-1K on ",
     "XMODEM, CRC-16, stored 5120, padding 120, data blocks 12, 1K blocks 4",
     0,
     "first EOT"},
    // A file that ends in 0x1A bytes goes as it is, after a warning.
    {"FileEndsInPadBytes",
     "xmodem",
     {},
     " with XMODEM on ",
     "XMODEM, CRC-16, stored 5120, padding 120, data blocks 40, 1K blocks 0",
     3},
};

class XmodemToDevsim : public ::testing::TestWithParam<XmodemCase> {};

TEST_P(XmodemToDevsim, TheFileArrivesWhole) {
    const XmodemCase& c = GetParam();
    TempDir dir;
    std::string image = RandomBytes(IMAGE_SIZE - c.padBytesAtTheEnd, 28);
    image.append(c.padBytesAtTheEnd, '\x1A');
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
    const std::string trace = (dir.path / "devsim.log").string();
    std::vector<std::string> arguments = {"--xmodem",
                                          "--output",
                                          (dir.path / "received.bin").string(),
                                          "--expect",
                                          (dir.path / "fw.bin").string(),
                                          "--log",
                                          trace,
                                          "--c-interval-ms",
                                          "300",
                                          "--linger-ms",
                                          "300"};
    arguments.insert(arguments.end(), c.deviceArguments.begin(), c.deviceArguments.end());
    Process device;
    const std::string port = StartDevsim(device, arguments);
    ASSERT_NE(port, "") << device.output;

    Process ysend;
    ASSERT_TRUE(
        StartProcess(ysend, YsendOptions(dir.path, {"-p", port, "-b", "115200", "--protocol",
                                                    c.protocol, "fw.bin", "-m", "0"})));
    EXPECT_EQ(WaitExit(ysend, TRANSFER_TIMEOUT), 0) << ysend.output;
    EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;

    const std::string& output = ysend.output;
    EXPECT_NE(output.find("Sending fw.bin (5000 bytes, CRC-32 " + Crc32Hex(image) + ")" +
                          c.settings + port + " at 115200 baud\r\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(std::string("The amount of data sent: 4 KB (100%)\n") + DONE_LINE),
              std::string::npos)
        << output;
    EXPECT_EQ(output.rfind("ysend: "), output.find("ysend: sent fw.bin, 5000 bytes in ")) << output;
    const std::string warning =
        "Warning: fw.bin ends with 3 bytes 0x1A, which an XMODEM receiver may drop as padding\r\n";
    EXPECT_EQ(Count(output, warning), c.padBytesAtTheEnd == 3 ? 1u : 0u) << output;
    EXPECT_NE(
        device.output.find(std::string("devsim: result ok (transfer complete): ") + c.deviceResult),
        std::string::npos)
        << device.output;
    // devsim took the image and the padding a correct sender adds; here
    // is what it stored.
    std::string padded = image;
    padded.append(5120 - IMAGE_SIZE, '\x1A');
    EXPECT_TRUE(ReadWholeFile(dir.path / "received.bin") == padded);
    if (c.traceShows != nullptr) {
        EXPECT_NE(ReadWholeFile(trace).find(c.traceShows), std::string::npos)
            << ReadWholeFile(trace);
    }
    // No block went more than twice: a burst of NAKs is one request.
    EXPECT_EQ(ReadWholeFile(trace).find("repeated"), std::string::npos) << ReadWholeFile(trace);
}

INSTANTIATE_TEST_SUITE_P(Devsim, XmodemToDevsim, ::testing::ValuesIn(XMODEM_CASES),
                         [](const ::testing::TestParamInfo<XmodemCase>& info) {
                             return std::string(info.param.name);
                         });

// Three files in one YMODEM batch, one of them empty: each under its name,
// each with its own lines, then the sum.
struct Batch {
    TempDir dir;
    std::vector<std::string> names = {"a.bin", "empty.bin", "c.cfg"};
    std::vector<std::string> images = {RandomBytes(3000, 1), "", "speed=115200\n"};
    Process device;
    Process ysend;
    std::string port;

    bool Write() {
        std::filesystem::create_directory(dir.path / "in");
        std::filesystem::create_directory(dir.path / "out");
        for (size_t i = 0; i < names.size(); ++i) {
            if (!WriteWholeFile(dir.path / "in" / names[i], images[i])) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> Expects() const {
        std::vector<std::string> arguments;
        for (const std::string& name : names) {
            arguments.insert(arguments.end(), {"--expect", (dir.path / "in" / name).string()});
        }
        return arguments;
    }
};

TEST(YmodemBatchToDevsim, EachFileArrivesUnderItsName) {
    Batch batch;
    ASSERT_TRUE(batch.Write());
    const std::string trace = (batch.dir.path / "devsim.log").string();
    std::vector<std::string> arguments = {"--output-dir",    (batch.dir.path / "out").string(),
                                          "--c-interval-ms", "300",
                                          "--linger-ms",     "300",
                                          "--log",           trace};
    const std::vector<std::string> expects = batch.Expects();
    arguments.insert(arguments.end(), expects.begin(), expects.end());
    batch.port = StartDevsim(batch.device, arguments);
    ASSERT_NE(batch.port, "") << batch.device.output;
    ASSERT_TRUE(StartProcess(
        batch.ysend, YsendOptions(batch.dir.path / "in", {"-p", batch.port, "-b", "115200", "a.bin",
                                                          "empty.bin", "c.cfg", "-m", "0"})));
    EXPECT_EQ(WaitExit(batch.ysend, TRANSFER_TIMEOUT), 0) << batch.ysend.output;
    EXPECT_EQ(WaitExit(batch.device, milliseconds(10000)), 0) << batch.device.output;

    const std::string& output = batch.ysend.output;
    size_t at = 0;
    for (size_t i = 0; i < batch.names.size(); ++i) {
        const std::string& name = batch.names[i];
        const std::string size = std::to_string(batch.images[i].size());
        for (const std::string& line :
             {"Sending " + name + " (" + size + " bytes, CRC-32 " + Crc32Hex(batch.images[i]) +
                  ") on " + batch.port + " at 115200 baud\r\n",
              std::string(DONE_LINE), "ysend: sent " + name + ", " + size + " bytes in "}) {
            const size_t next = output.find(line, at);
            ASSERT_NE(next, std::string::npos) << line << " after " << at << " in\n" << output;
            at = next + line.size();
        }
        EXPECT_TRUE(ReadWholeFile(batch.dir.path / "out" / name) == batch.images[i]) << name;
    }
    EXPECT_EQ(output.find("ysend: sent 3 files, 3013 bytes in ", at), output.rfind("ysend: "))
        << output;
    EXPECT_NE(batch.device.output.find("devsim: batch ok: files 3, ok 3"), std::string::npos)
        << batch.device.output;
    // A command-line run tells each file's date and mode after its size,
    // in octal, so that the receiver can keep them.
    for (const std::string& name : batch.names) {
        struct stat sent = {};
        ASSERT_EQ(stat((batch.dir.path / "in" / name).c_str(), &sent), 0);
        char facts[64];
        std::snprintf(facts, sizeof facts, "header facts after the size: \"%llo %o\"",
                      static_cast<unsigned long long>(sent.st_mtime),
                      static_cast<unsigned>(sent.st_mode));
        EXPECT_NE(ReadWholeFile(trace).find(facts), std::string::npos) << facts;
    }
}

// A receiver that takes one file of a batch and cancels the next, as
// U-Boot's loady does: the lines say which file arrived.
TEST(YmodemBatchToDevsim, ALoaderThatKeepsOneFileCancelsTheRest) {
    Batch batch;
    ASSERT_TRUE(batch.Write());
    batch.port = StartDevsim(batch.device,
                             {"--output", (batch.dir.path / "out" / "x").string(), "--like-uboot",
                              "--c-interval-ms", "1000", "--linger-ms", "300"});
    ASSERT_NE(batch.port, "") << batch.device.output;
    ASSERT_TRUE(StartProcess(
        batch.ysend, YsendOptions(batch.dir.path / "in", {"-p", batch.port, "-b", "115200", "a.bin",
                                                          "empty.bin", "c.cfg", "-m", "0"})));
    EXPECT_EQ(WaitExit(batch.ysend, TRANSFER_TIMEOUT), 2) << batch.ysend.output;
    const std::string& output = batch.ysend.output;
    const std::string end = std::string(CANCELLED_LINE) + "ysend: the receiver cancelled\r\n"
                                                          "ysend: not sent: empty.bin\r\n"
                                                          "ysend: not sent: c.cfg\r\n";
    ASSERT_GE(output.size(), end.size()) << output;
    EXPECT_EQ(output.substr(output.size() - end.size()), end) << output;
    EXPECT_NE(output.find("ysend: sent a.bin, 3000 bytes in "), std::string::npos) << output;
    EXPECT_EQ(Count(output, "ysend: sent"), 1u) << output;
    EXPECT_TRUE(ReadWholeFile(batch.dir.path / "out" / "x") == batch.images[0]);
}

// Every file is loaded before anything goes out: a missing third file ends
// the run before the device hears a byte.
TEST(YmodemBatchToDevsim, AMissingFileFailsBeforeAnythingIsSent) {
    Batch batch;
    ASSERT_TRUE(batch.Write());
    const std::string trace = (batch.dir.path / "devsim.log").string();
    batch.port = StartDevsim(batch.device, {"--output-dir", (batch.dir.path / "out").string(),
                                            "--log", trace, "--c-interval-ms", "300"});
    ASSERT_NE(batch.port, "") << batch.device.output;
    ASSERT_TRUE(StartProcess(
        batch.ysend, YsendOptions(batch.dir.path / "in", {"-p", batch.port, "-b", "115200", "a.bin",
                                                          "empty.bin", "missing.cfg", "-m", "0"})));
    EXPECT_EQ(WaitExit(batch.ysend, TRANSFER_TIMEOUT), 5) << batch.ysend.output;
    EXPECT_EQ(batch.ysend.output,
              "ReadSourceFileToMemoryByByte: Fail to open source file: missing.cfg\r\n");
    // devsim asked a few times, and heard nothing.
    PumpOutput(batch.device, milliseconds(700));
    StopProcess(batch.device);
    EXPECT_EQ(ReadWholeFile(trace).find("rx "), std::string::npos) << ReadWholeFile(trace);
}

// Starts devsim with arguments, output in out/, then ysend on the files in
// in/; returns ysend's exit code.
int SendBatch(Batch& batch, std::vector<std::string> deviceArguments,
              const std::vector<std::string>& files) {
    deviceArguments.insert(deviceArguments.end(),
                           {"--output-dir", (batch.dir.path / "out").string(), "--log",
                            (batch.dir.path / "devsim.log").string(), "--c-interval-ms", "300"});
    batch.port = StartDevsim(batch.device, deviceArguments);
    if (batch.port.empty()) {
        ADD_FAILURE() << batch.device.output;
        return -1;
    }
    std::vector<std::string> arguments = {"-p", batch.port, "-b", "115200", "-m", "0"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    if (!StartProcess(batch.ysend, YsendOptions(batch.dir.path / "in", arguments))) {
        ADD_FAILURE() << "ysend did not start";
        return -1;
    }
    return WaitExit(batch.ysend, TRANSFER_TIMEOUT);
}

// An empty file's EOT follows the receiver's request for its data at once.
// A receiver that clears its input right after it asked (rb on a terminal
// does, later on a busy machine) must not lose it: the empty file arrives
// alone and inside a batch, however late the receiver clears.
TEST(YmodemBatchToDevsim, AnEmptyFileReachesAReceiverThatClearsItsInputAfterAsking) {
    const std::vector<std::vector<std::string>> batches = {{"empty.bin"},
                                                           {"a.bin", "empty.bin", "c.cfg"}};
    for (const char* clearMs : {"20", "300"}) {
        for (const std::vector<std::string>& files : batches) {
            SCOPED_TRACE(std::string("cleared after ") + clearMs + " ms, " +
                         std::to_string(files.size()) + " files");
            Batch batch;
            ASSERT_TRUE(batch.Write());
            EXPECT_EQ(
                SendBatch(batch, {"--clear-after-request", clearMs, "--linger-ms", "300"}, files),
                0)
                << batch.ysend.output;
            EXPECT_EQ(WaitExit(batch.device, milliseconds(10000)), 0) << batch.device.output;
            EXPECT_TRUE(FileExists(batch.dir.path / "out" / "empty.bin"));
            EXPECT_EQ(ReadWholeFile(batch.dir.path / "out" / "empty.bin"), "");
        }
    }
}

// A receiver that took every file but refuses the block that ends the
// batch: each file whose end it acknowledged is sent, and the failure line
// says what failed.
TEST(YmodemBatchToDevsim, ARefusedEndOfTheBatchFailsWithoutDenyingTheFiles) {
    Batch batch;
    ASSERT_TRUE(batch.Write());
    EXPECT_EQ(SendBatch(batch, {"--refuse-end-header", "--timeout-ms", "3000"}, batch.names), 1)
        << batch.ysend.output;
    const std::string& output = batch.ysend.output;
    for (const std::string& name : batch.names) {
        EXPECT_EQ(Count(output, "ysend: sent " + name + ", "), 1u) << output;
    }
    const std::string end = std::string(RETRIES_LINE) + "ysend: sent c.cfg, 13 bytes in ";
    EXPECT_NE(output.find(end), std::string::npos) << output;
    EXPECT_EQ(output.substr(output.rfind("ysend: ")),
              "ysend: failed: the receiver did not acknowledge the end of the batch\r\n")
        << output;
    EXPECT_EQ(output.find("not sent"), std::string::npos) << output;
    StopProcess(batch.device);
    for (size_t i = 0; i < batch.names.size(); ++i) {
        EXPECT_TRUE(ReadWholeFile(batch.dir.path / "out" / batch.names[i]) == batch.images[i])
            << batch.names[i];
    }
}

} // namespace
