// ysend against U-Boot's loady: U-Boot for QEMU's arm64 "virt" board runs
// under qemu-system-aarch64 with its console UART on a pseudo-terminal. The
// test types on that console as a user would: `loady`, then (with ysend
// gone again) `crc32` over what arrived. ysend is the real program, run as
// a script would run it: the pty and the file on its command line, and
// `--until "=> "` so that it exits once U-Boot's prompt is back. It holds the
// port only between the two commands.
//
// --uboot, whose rate switch U-Boot for the arm board does not survive under
// QEMU, runs against U-Boot for QEMU's x86 board (qemu-system-i386), from
// power-on and then through ser2net.
//
// Each QEMU boots once for its suite and is stopped by its process id at
// the end. The test has the pty open only while ysend is not running: ysend
// refuses a port that another program has open.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <thread>
#include <sys/un.h>
#include <sys/socket.h>
#include <vector>

#include "ser2net.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// QEMU emulates the CPU (TCG); on a loaded machine the boot can take long.
constexpr milliseconds BOOT_TIMEOUT(300000);
constexpr milliseconds COMMAND_TIMEOUT(20000);
// loady asks with 'C' every 4.75 s and its UART moves about 15 KB/s.
constexpr milliseconds TRANSFER_TIMEOUT(90000);
// From ysend's start, right after U-Boot's first 'C', to the outcome line:
// the next 'C' comes 4.75 s later, and U-Boot then stays silent for another
// 4.7 s after the header's ACK unless block 1 comes unasked.
constexpr milliseconds WITHOUT_THE_STALL(7000);
// Once the batch has ended, loady reports and gives the prompt back: ysend
// exits then, or after its monitor's 20 s with code 6.
constexpr char MONITOR_SECONDS[] = "20";
constexpr milliseconds MONITOR_END(30000);

constexpr char LOAD_ADDRESS[] = "0x40200000";
constexpr char PROMPT[] = "=> ";

// CRC-32 as U-Boot's crc32 command computes it (the zlib one).
uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string Hex(uint64_t value, int width) {
    char text[32];
    snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

// The test's end of U-Boot's console.
struct Console {
    int fd = -1;
    std::string path;
    std::string seen; // everything read from the console so far

    ~Console() { Close(); }

    void Close() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    bool Open(const std::string& ptyPath) {
        path = ptyPath;
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios line{};
        if (fd < 0 || tcgetattr(fd, &line) != 0) {
            return false;
        }
        cfmakeraw(&line);
        return tcsetattr(fd, TCSANOW, &line) == 0;
    }

    bool Type(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t count = write(fd, text.data() + done, text.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
            } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd room = {fd, POLLOUT, 0};
                poll(&room, 1, 100);
            } else {
                return false;
            }
        }
        return true;
    }

    // Reads until seen holds text at or after from; the offset just past the
    // text, or npos after the timeout.
    size_t WaitFor(const std::string& text, milliseconds timeout, size_t from) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const size_t at = seen.find(text, from);
            if (at != std::string::npos) {
                return at + text.size();
            }
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return std::string::npos;
            }
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[1024];
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count > 0) {
                seen.append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                return std::string::npos; // QEMU is gone
            }
        }
    }
};

// What one transfer to loady showed.
struct Outcome {
    std::string ysendOutput;
    milliseconds ysendToOutcome{0};
    std::string crcLine;     // U-Boot's crc32 line, from "==> " to its end
    std::string cableOutput; // linerelay's, when ysend went through it
};

class UbootLoady : public ::testing::Test {
  protected:
    static std::unique_ptr<Process> qemu;
    static std::unique_ptr<Console> console;
    static std::string bootProblem;             // empty once U-Boot's prompt came
    static std::unique_ptr<TempDir> monitorDir; // QEMU's monitor socket, to reset the board

    static void SetUpTestSuite() {
        qemu = std::make_unique<Process>();
        console = std::make_unique<Console>();
        monitorDir = std::make_unique<TempDir>();
        if (std::string(QEMU_AARCH64_PATH).empty()) {
            return;
        }
        const std::string monitor = "unix:" + MonitorSocket() + ",server,nowait";
        ProcessOptions options;
        options.argv = {
            QEMU_AARCH64_PATH, "-machine", "virt",  "-cpu",          "cortex-a57", "-m",   "256",
            "-nographic",      "-display", "none",  "-monitor",      monitor,      "-nic", "none",
            "-serial",         "pty",      "-bios", UBOOT_IMAGE_PATH};
        if (!StartProcess(*qemu, options)) {
            bootProblem = "qemu-system-aarch64 did not start";
            return;
        }
        // "char device redirected to /dev/pts/N (label serial0)"
        const std::string marker = "redirected to ";
        if (!WaitForOutput(*qemu, " (label", milliseconds(30000))) {
            bootProblem = "QEMU named no pty: " + qemu->output;
            return;
        }
        const size_t start = qemu->output.find(marker) + marker.size();
        const std::string pty = qemu->output.substr(start, qemu->output.find(' ', start) - start);
        if (!console->Open(pty)) {
            bootProblem = "cannot open " + pty + ": " + strerror(errno);
            return;
        }
        if (console->WaitFor(PROMPT, BOOT_TIMEOUT, 0) == std::string::npos) {
            bootProblem = "no U-Boot prompt; the console showed:\n" + console->seen;
        }
    }

    static void TearDownTestSuite() {
        console.reset();
        StopProcess(*qemu); // the process group whose id is QEMU's pid
        qemu.reset();
    }

    void SetUp() override {
        if (std::string(QEMU_AARCH64_PATH).empty()) {
            GTEST_SKIP() << "no qemu-system-aarch64 or no U-Boot for its virt board";
        }
        ASSERT_EQ(bootProblem, "") << qemu->output;
    }

    static std::string MonitorSocket() { return (monitorDir->path / "monitor").string(); }

    // Resets the board through QEMU's monitor, as its reset button would.
    static bool ResetBoard() {
        const std::string path = MonitorSocket();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        const std::string command = "system_reset\n";
        const bool sent =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
        // Give the monitor time to read the command before the socket closes.
        std::this_thread::sleep_for(milliseconds(500));
        close(fd);
        return sent;
    }

    // Types loady, runs ysend on the console's pty with image as fw.bin
    // until U-Boot is back at its prompt, then types crc32. With
    // afterFirstRequest the test first reads loady's first 'C' itself. With
    // cable arguments, ysend's port is linerelay's, a cable to the console.
    // With rfc2217, it is ser2net's RFC 2217 port in front of the console.
    static void SendToLoady(const std::string& image, bool afterFirstRequest, Outcome& outcome,
                            const std::vector<std::string>& cable = {}, bool rfc2217 = false) {
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
        const std::string pty = console->path;

        size_t mark = console->seen.size();
        ASSERT_TRUE(console->Type(std::string("loady ") + LOAD_ADDRESS + "\r"));
        const std::string ready = "## Ready for binary (ymodem) download";
        mark = console->WaitFor(ready, COMMAND_TIMEOUT, mark);
        ASSERT_NE(mark, std::string::npos) << console->seen;
        if (afterFirstRequest) {
            ASSERT_NE(console->WaitFor("...\r\nC", COMMAND_TIMEOUT, mark), std::string::npos)
                << console->seen;
        }

        // Nothing else may have the console open while ysend (or the relay
        // in front of it) runs: ysend refuses a port that another program
        // has open.
        console->Close();
        Process relay;
        std::string port = pty;
        if (!cable.empty()) {
            std::vector<std::string> arguments = {"--device", pty};
            arguments.insert(arguments.end(), cable.begin(), cable.end());
            port = StartLinerelay(relay, arguments);
            ASSERT_NE(port, "") << relay.output;
        }
        Process server;
        std::vector<Ser2netConnection> served = {{"telnet(rfc2217)", pty, {"chardelay: false"}}};
        if (rfc2217) {
            ASSERT_TRUE(StartSer2net(server, dir.path, served)) << server.output;
            port = "rfc2217://127.0.0.1:" + std::to_string(served[0].port);
        }
        Process ysend;
        ProcessOptions options;
        options.argv = {YsendBinary(), "--port",        port,      "--baud", "115200",
                        "--monitor",   MONITOR_SECONDS, "--until", PROMPT,   "fw.bin"};
        options.workingDirectory = dir.path;
        options.environment = {"LC_ALL=C"};
        const auto started = Clock::now();
        ASSERT_TRUE(StartProcess(ysend, options));
        const bool done = WaitForOutput(ysend, DONE_LINE, TRANSFER_TIMEOUT);
        outcome.ysendToOutcome = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        const int exitCode = WaitExit(ysend, MONITOR_END);
        StopProcess(ysend);
        outcome.ysendOutput = ysend.output;
        if (!cable.empty()) {
            StopProcess(relay);
            outcome.cableOutput = relay.output;
        }
        StopProcess(server);
        ASSERT_TRUE(done) << "no outcome from ysend:\n" << ysend.output;
        EXPECT_EQ(exitCode, 0) << "ysend did not see U-Boot's prompt:\n" << ysend.output;

        ASSERT_TRUE(console->Open(pty)) << strerror(errno);
        tcflush(console->fd, TCIFLUSH);
        mark = console->seen.size();
        ASSERT_TRUE(console->Type("crc32 " + std::string(LOAD_ADDRESS) + " " +
                                  Hex(image.size(), 1) + "\r"));
        const size_t crc = console->WaitFor("==> ", COMMAND_TIMEOUT, mark);
        ASSERT_NE(crc, std::string::npos) << console->seen.substr(mark);
        const size_t end = console->WaitFor(PROMPT, COMMAND_TIMEOUT, crc);
        ASSERT_NE(end, std::string::npos) << console->seen.substr(mark);
        outcome.crcLine = console->seen.substr(crc - 4, console->seen.find('\r', crc) - crc + 4);
    }

    static void ExpectDelivered(const std::string& image, const Outcome& outcome) {
        const std::string& output = outcome.ysendOutput;
        const size_t size = image.size();
        const std::string amount =
            size < 1024 ? std::to_string(size) + " B" : std::to_string(size >> 10) + " KB";
        EXPECT_NE(output.find("The amount of data sent: " + amount + " (100%)\n" + DONE_LINE),
                  std::string::npos)
            << output;
        for (const char* other : {CANCELLED_LINE, TIMEOUT_LINE, RETRIES_LINE}) {
            EXPECT_EQ(output.find(other), std::string::npos) << output;
        }
        // loady's own account, shown by ysend's monitor.
        const size_t summary = output.find("## Total Size");
        ASSERT_NE(summary, std::string::npos) << output;
        const std::string line = output.substr(summary, output.find('\n', summary) - summary);
        const std::string sizes = "= 0x" + Hex(size, 8) + " = " + std::to_string(size) + " Bytes\r";
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), sizes.size())), sizes) << line;
        EXPECT_EQ(outcome.crcLine, "==> " + Hex(Crc32(image), 8))
            << "U-Boot's crc32 of " << size << " bytes";
        // The settings line showed the same CRC-32 before the transfer.
        EXPECT_NE(output.find(" bytes, CRC-32 " + Hex(Crc32(image), 8) + ") on "),
                  std::string::npos)
            << output;
    }
};

std::unique_ptr<Process> UbootLoady::qemu;
std::unique_ptr<Console> UbootLoady::console;
std::string UbootLoady::bootProblem;
std::unique_ptr<TempDir> UbootLoady::monitorDir;

// An empty file, one block of 128 bytes, a long block and three short ones,
// and 64 long blocks and a tail; the emulated UART is slow, so nothing
// larger.
TEST_F(UbootLoady, FilesArriveIntact) {
    unsigned seed = 1;
    for (size_t size : {0, 1, 1300, 65543}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string image = RandomBytes(size, seed++);
        Outcome outcome;
        SendToLoady(image, false, outcome);
        ASSERT_FALSE(HasFatalFailure());
        ExpectDelivered(image, outcome);
        printf("%zu bytes: %lld ms from ysend's start to its outcome line\n", size,
               static_cast<long long>(outcome.ysendToOutcome.count()));
    }
}

// loady acknowledges the header and then says nothing until its next 'C',
// 4.7 s later, although it takes block 1 at once: ysend sends block 1 after
// about a second without a request instead of waiting for it.
TEST_F(UbootLoady, NoStallAfterTheHeader) {
    const std::string image = RandomBytes(1300, 99);
    Outcome outcome;
    SendToLoady(image, true, outcome);
    ASSERT_FALSE(HasFatalFailure());
    ExpectDelivered(image, outcome);
    printf("1300 bytes after loady's first 'C': %lld ms from ysend's start to its outcome line\n",
           static_cast<long long>(outcome.ysendToOutcome.count()));
    EXPECT_LT(outcome.ysendToOutcome.count(), WITHOUT_THE_STALL.count())
        << "milliseconds from ysend's start to its outcome line";
}

// A byte of data block 3 damaged on its way: loady asks for the block again
// with 'C', and ysend sends it again.
TEST_F(UbootLoady, ABlockDamagedOnTheWayIsSentAgain) {
    const std::string image = RandomBytes(5000, 33);
    Outcome outcome;
    SendToLoady(image, false, outcome, {"--corrupt-block", "3"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(outcome.cableOutput.find("block 3 damaged"), std::string::npos)
        << outcome.cableOutput;
    ExpectDelivered(image, outcome);
}

// The steps one by one, without the rate switch (which U-Boot for this
// board does not survive under QEMU): ysend alone flashes the board from
// its reset, stopping autoboot, typing loady, and checking the image with
// crc32, whose line --until waits for.
TEST_F(UbootLoady, YsendAloneFlashesFromReset) {
    const std::string image = RandomBytes(5000, 44);
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "image.bin", image));
    const std::string pty = console->path;
    console->Close(); // ysend refuses a port that another program has open

    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary(),
                    "-p",
                    pty,
                    "-b",
                    "115200",
                    "--wait",
                    "autoboot",
                    "--send",
                    " ",
                    "--wait",
                    PROMPT,
                    "--send",
                    std::string("loady ") + LOAD_ADDRESS + "\\r",
                    "image.bin",
                    "--after-wait",
                    PROMPT,
                    "--after-send",
                    "crc32 " + std::string(LOAD_ADDRESS) + " " + Hex(image.size(), 1) + "\\r",
                    "--until",
                    "==> " + Hex(Crc32(image), 8),
                    "-m",
                    "10"};
    options.workingDirectory = dir.path;
    options.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(ysend, options));
    // The port is open once the settings line is out: now the reset.
    ASSERT_TRUE(WaitForOutput(ysend, "Sending image.bin", COMMAND_TIMEOUT)) << ysend.output;
    ASSERT_TRUE(ResetBoard());
    const int exitCode = WaitExit(ysend, TRANSFER_TIMEOUT);
    StopProcess(ysend);
    EXPECT_EQ(exitCode, 0) << ysend.output;
    for (const char* part : {"autoboot", "## Ready for binary (ymodem) download", "ysend: sent",
                             "## Total Size", "==> "}) {
        EXPECT_NE(ysend.output.find(part), std::string::npos) << part << " in:\n" << ysend.output;
    }

    // Back at the prompt for the cases that follow.
    ASSERT_TRUE(console->Open(pty)) << strerror(errno);
    const size_t mark = console->seen.size();
    ASSERT_TRUE(console->Type("\r"));
    ASSERT_NE(console->WaitFor(PROMPT, COMMAND_TIMEOUT, mark), std::string::npos) << console->seen;
}

// Through ser2net's RFC 2217 port in front of the console, as a board in a
// rack is reached.
TEST_F(UbootLoady, AFileArrivesThroughSer2netRfc2217) {
    const std::string image = RandomBytes(5000, 44);
    Outcome outcome;
    SendToLoady(image, false, outcome, {}, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(outcome.ysendOutput.find(" on rfc2217://127.0.0.1:"), std::string::npos)
        << outcome.ysendOutput;
    ExpectDelivered(image, outcome);
}

// The README's example for U-Boot's XMODEM loader, from the board's reset:
// ysend stops autoboot, types loadx, sends with XMODEM-1K and checks the
// image with crc32. The baud rate comes from Config.ini, as the example
// expects.
TEST_F(UbootLoady, LoadxTakesXmodem1kAsTheReadmeSays) {
    const std::string image = RandomBytes(5000, 55);
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "app.bin", image));
    ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", "[Com]\r\nBaud=115200\r\n"));
    const std::string pty = console->path;
    console->Close(); // ysend refuses a port that another program has open

    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary(), "-p", pty, "--wait", "autoboot", "--send", " ",
                    // The example's own words from here on.
                    "--wait", PROMPT, "--send", std::string("loadx ") + LOAD_ADDRESS + "\\r",
                    "--protocol", "xmodem-1k", "app.bin", "--after-wait", PROMPT, "--after-send",
                    "crc32 " + std::string(LOAD_ADDRESS) + " " + Hex(image.size(), 1) + "\\r",
                    "--until", "==> " + Hex(Crc32(image), 8), "-m", "10"};
    options.workingDirectory = dir.path;
    options.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(ysend, options));
    ASSERT_TRUE(WaitForOutput(ysend, "Sending app.bin", COMMAND_TIMEOUT)) << ysend.output;
    ASSERT_TRUE(ResetBoard());
    const int exitCode = WaitExit(ysend, TRANSFER_TIMEOUT);
    StopProcess(ysend);
    EXPECT_EQ(exitCode, 0) << ysend.output;
    for (const char* part : {") with XMODEM-1K on ", "## Ready for binary (xmodem) download",
                             "ysend: sent app.bin, 5000 bytes in ", "## Total Size", "==> "}) {
        EXPECT_NE(ysend.output.find(part), std::string::npos) << part << " in:\n" << ysend.output;
    }

    ASSERT_TRUE(console->Open(pty)) << strerror(errno);
    const size_t mark = console->seen.size();
    ASSERT_TRUE(console->Type("\r"));
    ASSERT_NE(console->WaitFor(PROMPT, COMMAND_TIMEOUT, mark), std::string::npos) << console->seen;
}

// YMODEM, the default, to loadx: the file arrives, but loadx never asks for
// the end of the batch. ysend says so, with a hint at XMODEM, and exits 1:
// it cannot know that the file was stored. U-Boot's crc32 shows it was.
TEST_F(UbootLoady, YmodemToLoadxSaysWhatHappened) {
    const std::string image = RandomBytes(3000, 66);
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
    const std::string pty = console->path;
    size_t mark = console->seen.size();
    ASSERT_TRUE(console->Type(std::string("loadx ") + LOAD_ADDRESS + "\r"));
    ASSERT_NE(console->WaitFor("## Ready for binary (xmodem) download", COMMAND_TIMEOUT, mark),
              std::string::npos)
        << console->seen;
    console->Close();

    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary(), "-p", pty, "-b", "115200", "fw.bin", "-m", "0"};
    options.workingDirectory = dir.path;
    options.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(ysend, options));
    EXPECT_EQ(WaitExit(ysend, TRANSFER_TIMEOUT), 1) << ysend.output;
    StopProcess(ysend);
    const std::string end =
        "ysend: failed: the file was acknowledged, but the receiver did not ask for the end of "
        "the batch\r\n"
        "hint: an XMODEM receiver (U-Boot: loadx) takes the file and asks for nothing more: send "
        "to it with --protocol xmodem, or xmodem-1k\r\n";
    ASSERT_GE(ysend.output.size(), end.size()) << ysend.output;
    EXPECT_EQ(ysend.output.substr(ysend.output.size() - end.size()), end) << ysend.output;

    ASSERT_TRUE(console->Open(pty)) << strerror(errno);
    mark = console->seen.size();
    ASSERT_TRUE(console->Type("\r"));
    ASSERT_NE(console->WaitFor(PROMPT, COMMAND_TIMEOUT, mark), std::string::npos) << console->seen;
    mark = console->seen.size();
    ASSERT_TRUE(
        console->Type("crc32 " + std::string(LOAD_ADDRESS) + " " + Hex(image.size(), 1) + "\r"));
    EXPECT_NE(console->WaitFor("==> " + Hex(Crc32(image), 8), COMMAND_TIMEOUT, mark),
              std::string::npos)
        << console->seen.substr(mark);
    ASSERT_NE(console->WaitFor(PROMPT, COMMAND_TIMEOUT, mark), std::string::npos) << console->seen;
}

// XMODEM-1K to loady: loady takes the blocks, acknowledges the EOT and asks
// for the next batch header. ysend says what the receiver is, tells it to
// cancel, and exits 1; the board is back at its prompt.
TEST_F(UbootLoady, XmodemToLoadySaysWhatHappened) {
    const std::string image = RandomBytes(3000, 77);
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
    const std::string pty = console->path;
    size_t mark = console->seen.size();
    ASSERT_TRUE(console->Type(std::string("loady ") + LOAD_ADDRESS + "\r"));
    ASSERT_NE(console->WaitFor("## Ready for binary (ymodem) download", COMMAND_TIMEOUT, mark),
              std::string::npos)
        << console->seen;
    console->Close();

    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary(), "-p",        pty,      "-b", "115200",
                    "--protocol",  "xmodem-1k", "fw.bin", "-m", "0"};
    options.workingDirectory = dir.path;
    options.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(ysend, options));
    EXPECT_EQ(WaitExit(ysend, TRANSFER_TIMEOUT), 1) << ysend.output;
    StopProcess(ysend);
    const std::string end = std::string(CANCELLED_LINE) +
                            "ysend: failed: the receiver asked for a YMODEM batch header: it is a "
                            "YMODEM receiver; use --protocol ymodem\r\n";
    ASSERT_GE(ysend.output.size(), end.size()) << ysend.output;
    EXPECT_EQ(ysend.output.substr(ysend.output.size() - end.size()), end) << ysend.output;

    ASSERT_TRUE(console->Open(pty)) << strerror(errno);
    mark = console->seen.size();
    ASSERT_TRUE(console->Type("\r"));
    ASSERT_NE(console->WaitFor(PROMPT, COMMAND_TIMEOUT, mark), std::string::npos) << console->seen;
}

// The pty that QEMU names in "char device redirected to /dev/pts/N (label
// serial0)", or "".
std::string QemuPty(Process& qemu) {
    const std::string marker = "redirected to ";
    if (!WaitForOutput(qemu, " (label", milliseconds(30000))) {
        return "";
    }
    const size_t start = qemu.output.find(marker) + marker.size();
    return qemu.output.substr(start, qemu.output.find(' ', start) - start);
}

// loadb and loads on the arm board through the recipe, at the console's
// rate (this board takes no input after a switch of rate under QEMU).
TEST_F(UbootLoady, LoadbAndLoadsThroughTheRecipe) {
    const std::string pty = console->path;
    console->Close(); // ysend refuses a port that another program has open
    unsigned seed = 70;
    for (const char* protocol : {"kermit", "srec"}) {
        SCOPED_TRACE(protocol);
        TempDir dir;
        const std::string image = RandomBytes(5000, seed++);
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
        Process ysend;
        ASSERT_TRUE(StartProcess(
            ysend, YsendOptions(dir.path, {"-p", pty, "-b", "115200", "--protocol", protocol,
                                           "--uboot", LOAD_ADDRESS, "fw.bin"})));
        const int exitCode = WaitExit(ysend, TRANSFER_TIMEOUT);
        StopProcess(ysend);
        EXPECT_EQ(exitCode, 0) << ysend.output;
        EXPECT_NE(ysend.output.find("ysend: the board's crc32 at " + std::string(LOAD_ADDRESS) +
                                    " matches the file (" + Hex(Crc32(image), 8) + ")"),
                  std::string::npos)
            << ysend.output;
    }
    ASSERT_TRUE(console->Open(pty)) << strerror(errno);
}

// --uboot against U-Boot for QEMU's x86 board, whose ns16550 takes the
// switch of rate for loady and back. QEMU starts stopped, and the board is
// powered (QMP's "cont") once ysend has the port: the flow from power-on.
// QEMU does not enforce the rate, so the cases prove the dance and the
// check. The emulated UART moves about 2 KB/s: files of 8 KiB.
class UbootX86Recipe : public ::testing::Test {
  protected:
    static std::unique_ptr<Process> qemu;
    static std::unique_ptr<TempDir> qmpDir;
    static std::string pty;
    static std::string startProblem; // empty once QEMU named its pty
    static bool powered;

    static void SetUpTestSuite() {
        qemu = std::make_unique<Process>();
        qmpDir = std::make_unique<TempDir>();
        if (std::string(QEMU_I386_PATH).empty()) {
            return;
        }
        ProcessOptions options;
        // 2560 MiB, so that the documentation's 0x40200000 and 0x82000000 are in RAM.
        options.argv = {QEMU_I386_PATH,
                        "-m",
                        "2560",
                        "-nographic",
                        "-display",
                        "none",
                        "-monitor",
                        "none",
                        "-nic",
                        "none",
                        "-serial",
                        "pty",
                        "-bios",
                        UBOOT_X86_ROM_PATH,
                        "-S",
                        "-qmp",
                        "unix:" + QmpSocket() + ",server,nowait"};
        if (!StartProcess(*qemu, options)) {
            startProblem = "qemu-system-i386 did not start";
            return;
        }
        pty = QemuPty(*qemu);
        if (pty.empty()) {
            startProblem = "QEMU named no pty: " + qemu->output;
        }
    }

    static void TearDownTestSuite() {
        StopProcess(*qemu);
        qemu.reset();
    }

    void SetUp() override {
        if (std::string(QEMU_I386_PATH).empty()) {
            GTEST_SKIP() << "no qemu-system-i386 or no U-Boot for its x86 board";
        }
        ASSERT_EQ(startProblem, "");
    }

    static std::string QmpSocket() { return (qmpDir->path / "qmp").string(); }

    // Powers the board: QMP's greeting, its capabilities, then "cont".
    static bool PowerOn() {
        const std::string path = QmpSocket();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        std::string heard;
        const auto readLine = [&] {
            char byte;
            while (read(fd, &byte, 1) == 1) {
                heard.push_back(byte);
                if (byte == '\n') {
                    return true;
                }
            }
            return false;
        };
        const auto say = [&](const std::string& command) {
            return write(fd, command.data(), command.size()) ==
                       static_cast<ssize_t>(command.size()) &&
                   readLine();
        };
        const bool done =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            readLine() && say("{\"execute\":\"qmp_capabilities\"}\n") &&
            say("{\"execute\":\"cont\"}\n");
        close(fd);
        powered = powered || done;
        return done;
    }

    // ysend with these arguments in dir, until it exits.
    static int RunYsend(const TempDir& dir, const std::vector<std::string>& arguments,
                        std::string* output, bool powerOnOnceOpen) {
        Process ysend;
        ProcessOptions options = YsendOptions(dir.path, arguments);
        if (!StartProcess(ysend, options)) {
            return -1;
        }
        if (powerOnOnceOpen) {
            // The port is open once the settings line is out.
            if (!WaitForOutput(ysend, "Sending ", COMMAND_TIMEOUT) || !PowerOn()) {
                *output = "not powered on: " + ysend.output;
                return -1;
            }
        }
        const int exitCode = WaitExit(ysend, TRANSFER_TIMEOUT);
        StopProcess(ysend);
        *output = ysend.output;
        return exitCode;
    }
};

std::unique_ptr<Process> UbootX86Recipe::qemu;
std::unique_ptr<TempDir> UbootX86Recipe::qmpDir;
std::string UbootX86Recipe::pty;
std::string UbootX86Recipe::startProblem;
bool UbootX86Recipe::powered = false;

// The documentation's first example, from power-on: the countdown stopped
// by the nudge, loady at 921600 baud with ENTER and ESC, the board's crc32
// checked, exit 0 at the prompt.
TEST_F(UbootX86Recipe, FromPowerOnWithTheRateSwitch) {
    ASSERT_FALSE(powered) << "the board must start with ysend waiting";
    TempDir dir;
    const std::string image = RandomBytes(8192, 86);
    ASSERT_TRUE(WriteWholeFile(dir.path / "image.bin", image));
    std::string output;
    const int exitCode = RunYsend(
        dir,
        {"-p", pty, "-b", "115200", "--uboot", "0x40200000", "--uboot-baud", "921600", "image.bin"},
        &output, true);
    EXPECT_EQ(exitCode, 0) << output;
    const std::string crc = Hex(Crc32(image), 8);
    size_t from = 0;
    for (const std::string& part :
         {std::string("Hit any key to stop autoboot"), std::string("=> loady 0x40200000 921600"),
          std::string("## Switch baudrate to 921600 bps and press ENTER ..."),
          std::string("## Ready for binary (ymodem) download to 0x40200000 at 921600 bps"),
          std::string("ysend: sent image.bin"),
          std::string("## Switch baudrate to 115200 bps and press ESC ..."),
          std::string("crc32 for 40200000 ... 40201fff ==> ") + crc,
          "ysend: the board's crc32 at 0x40200000 matches the file (" + crc + ")\r\n"}) {
        const size_t at = output.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << " (in order) in:\n" << output;
        from = at + part.size();
    }
}

// The documentation's second example through ser2net's RFC 2217 port in
// front of the console (with a shorter -m): the board at its prompt from
// the case before, 1500000 baud for the transfer, then the user's bootm,
// which U-Boot refuses for a file that is no image.
TEST_F(UbootX86Recipe, ThroughSer2netWithTheUsersBootm) {
    if (!powered) {
        ASSERT_TRUE(PowerOn());
    }
    TempDir dir;
    const std::string image = RandomBytes(8192, 87);
    ASSERT_TRUE(WriteWholeFile(dir.path / "image.itb", image));
    Process server;
    std::vector<Ser2netConnection> served = {{"telnet(rfc2217)", pty, {"chardelay: false"}}};
    ASSERT_TRUE(StartSer2net(server, dir.path, served)) << server.output;
    const std::string port = "rfc2217://127.0.0.1:" + std::to_string(served[0].port);
    std::string output;
    const int exitCode =
        RunYsend(dir,
                 {"-p", port, "-b", "115200", "--uboot", "0x82000000", "--uboot-baud", "1500000",
                  "image.itb", "--after-send", "bootm 0x82000000\\r", "-m", "3"},
                 &output, false);
    StopProcess(server);
    EXPECT_EQ(exitCode, 0) << output;
    const std::string crc = Hex(Crc32(image), 8);
    size_t from = 0;
    for (const std::string& part :
         {std::string("=> loady 0x82000000 1500000"),
          std::string("## Ready for binary (ymodem) download to 0x82000000 at 1500000 bps"),
          std::string("ysend: sent image.itb"),
          "ysend: the board's crc32 at 0x82000000 matches the file (" + crc + ")\r\n",
          std::string("bootm 0x82000000")}) {
        const size_t at = output.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << " (in order) in:\n" << output;
        from = at + part.size();
    }
}

// The board's two other load commands through the recipe: loadb (Kermit)
// with and without its rate switch, and loads (S-records) at the address
// and, with --srec-address 0, through loads's offset. Each ends with the
// board's crc32 of the file.
TEST_F(UbootX86Recipe, LoadbAndLoadsThroughTheRecipe) {
    if (!powered) {
        ASSERT_TRUE(PowerOn());
    }
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> parts; // in order in ysend's output
    } cases[] = {
        {"loadb at 921600",
         {"--protocol", "kermit", "--uboot", "0x40200000", "--uboot-baud", "921600"},
         {"=> loadb 0x40200000 921600", "## Switch baudrate to 921600 bps and press ENTER ...",
          "## Ready for binary (kermit) download to 0x40200000 at 921600 bps", "ysend: sent ",
          "## Switch baudrate to 115200 bps and press ESC ..."}},
        {"loadb at the console's rate",
         {"--protocol", "kermit", "--uboot", "0x1000000"},
         {"=> loadb 0x1000000", "## Ready for binary (kermit) download to 0x01000000 at 115200",
          "ysend: sent ", "## Total Size      = 0x00002000 = 8192 Bytes"}},
        {"loads at the address",
         {"--protocol", "srec", "--uboot", "0x40200000"},
         {"=> loads\r", "## Ready for S-Record download", "ysend: sent ",
          "## First Load Addr = 0x40200000", "## Total Size      = 0x00002000 = 8192 Bytes"}},
        {"loads with the offset",
         {"--protocol", "srec", "--uboot", "0x1000000", "--srec-address", "0"},
         {"=> loads 0x1000000", "## Ready for S-Record download", "ysend: sent ",
          "## First Load Addr = 0x01000000", "## Total Size      = 0x00002000 = 8192 Bytes"}},
    };
    unsigned seed = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = RandomBytes(8192, seed++);
        ASSERT_TRUE(WriteWholeFile(dir.path / "image.bin", image));
        std::vector<std::string> arguments = {"-p", pty, "-b", "115200"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back("image.bin");
        std::string output;
        EXPECT_EQ(RunYsend(dir, arguments, &output, false), 0) << output;
        const std::string crc = Hex(Crc32(image), 8);
        std::vector<std::string> parts = c.parts;
        parts.push_back("ysend: the board's crc32 at " + c.arguments[3] + " matches the file (" +
                        crc + ")\r\n");
        size_t from = 0;
        for (const std::string& part : parts) {
            const size_t at = output.find(part, from);
            ASSERT_NE(at, std::string::npos) << part << " (in order) in:\n" << output;
            from = at + part.size();
        }
    }
}

// loadb ignores Kermit's error packet; the Ctrl-C after it ends loadb, so
// that an interrupted run leaves the board at its prompt, where the next
// run finds it.
TEST_F(UbootX86Recipe, AnInterruptedLoadbLeavesTheBoardAtItsPrompt) {
    if (!powered) {
        ASSERT_TRUE(PowerOn());
    }
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "big.bin", RandomBytes(256 * 1024, 95)));
    Process ysend;
    ASSERT_TRUE(
        StartProcess(ysend, YsendOptions(dir.path, {"-p", pty, "-b", "115200", "--protocol",
                                                    "kermit", "--uboot", "0x1000000", "big.bin"})));
    ASSERT_TRUE(WaitForOutput(ysend, "The amount of data sent: ", COMMAND_TIMEOUT)) << ysend.output;
    kill(ysend.pid, SIGINT);
    EXPECT_EQ(WaitExit(ysend, COMMAND_TIMEOUT), 130) << ysend.output;
    EXPECT_NE(ysend.output.find("Transfer interrupted: the receiver was told to cancel"),
              std::string::npos)
        << ysend.output;

    const std::string image = RandomBytes(4096, 96);
    ASSERT_TRUE(WriteWholeFile(dir.path / "image.bin", image));
    std::string output;
    EXPECT_EQ(RunYsend(dir,
                       {"-p", pty, "-b", "115200", "--protocol", "kermit", "--uboot", "0x1000000",
                        "image.bin"},
                       &output, false),
              0)
        << output;
    EXPECT_NE(output.find("matches the file (" + Hex(Crc32(image), 8) + ")"), std::string::npos)
        << output;
}

} // namespace
