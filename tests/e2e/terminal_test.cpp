// ysend in a terminal: the real program on a pseudo-terminal of its own, as
// a user runs it in a terminal window, against devsim. The progress line
// rewritten in place, and terminal mode (-t): keys to the device, Ctrl-T
// commands, transfers started by key and by the device's request.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(30000);

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// ysend on a terminal of its own and devsim, in a folder with fw.bin. The
// terminal turns each "\n" that ysend prints into "\r\n".
struct TerminalRun {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    bool StartDevice(const std::string& image, const std::vector<std::string>& extra) {
        if (!WriteWholeFile(PathOf("fw.bin"), image) ||
            !WriteWholeFile(PathOf("expected.bin"), image)) {
            return false;
        }
        std::vector<std::string> arguments = {"--output", PathOf("received.bin").string(),
                                              "--expect", PathOf("expected.bin").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        port = StartDevsim(device, arguments);
        return !port.empty();
    }

    bool StartYsend(const std::vector<std::string>& arguments) {
        ProcessOptions options = YsendOptions(dir.path, arguments);
        options.onTerminal = true;
        return StartProcess(ysend, options);
    }

    std::string Report() const {
        return "ysend's terminal:\n" + ysend.output + "\ndevsim:\n" + device.output;
    }

    // ysend -t on the device's port with the extra arguments, once its
    // terminal is up (and the keyboard raw).
    bool StartTerminal(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"-t", "-p", port, "-b", "115200"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back("fw.bin");
        return StartYsend(arguments) &&
               WaitForOutput(ysend, "Ctrl-T s sends fw.bin, Ctrl-T q quits, Ctrl-T ? help\r",
                             milliseconds(10000));
    }

    bool Type(const std::string& keys) { return WriteInput(ysend, keys); }
};

const std::string CTRL_T = "\x14";
const std::string DONE_LINE = "发送方：发送完成"; // sender: transfer complete

// The modes of a terminal that nobody has changed: what a program must
// leave behind.
termios FreshTerminalModes() {
    termios modes = {};
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_EQ(tcgetattr(slave, &modes), 0);
    close(slave);
    close(master);
    return modes;
}

void ExpectModesAsFresh(const Process& ysend) {
    termios now = {};
    ASSERT_EQ(tcgetattr(ysend.inputFd, &now), 0) << std::strerror(errno);
    const termios fresh = FreshTerminalModes();
    EXPECT_EQ(now.c_iflag, fresh.c_iflag);
    EXPECT_EQ(now.c_oflag, fresh.c_oflag);
    EXPECT_EQ(now.c_lflag, fresh.c_lflag);
    EXPECT_EQ(now.c_cc[VMIN], fresh.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], fresh.c_cc[VTIME]);
}

// On a terminal the progress is one line rewritten in place, with the rate
// and the time left, and the final amount replaces it: a transcript ends as
// it does without a terminal.
TEST(ProgressOnATerminal, OneLineRewrittenInPlaceThenTheFinalAmount) {
    TerminalRun run;
    // About 2 s on the line, so that the rate is known for a while.
    const std::string image = RandomBytes(96 * 1024, 19);
    ASSERT_TRUE(run.StartDevice(image, {"--baud", "460800", "--boot-log", ""}));
    ASSERT_TRUE(run.StartYsend({"-p", run.port, "-b", "460800", "-m", "0", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    const std::string& output = run.ysend.output;
    EXPECT_TRUE(Contains(output, "\rfw.bin  [")) << run.Report();
    EXPECT_TRUE(Contains(output, "KB/s  0:0")) << run.Report();
    EXPECT_TRUE(Contains(output, " left")) << run.Report();
    // The last line shown is erased, and the final amount is the only one
    // of its kind.
    const size_t final = output.find("The amount of data sent: 96 KB (100%)\r\n");
    ASSERT_NE(final, std::string::npos) << run.Report();
    const size_t lastStatus = output.rfind("\rfw.bin  [");
    ASSERT_LT(lastStatus, final);
    const std::string erased = output.substr(lastStatus + 1, final - lastStatus - 1);
    const size_t lineEnd = erased.find('\r');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(erased.substr(lineEnd), "\r" + std::string(lineEnd, ' ') + "\r") << run.Report();
    EXPECT_EQ(Count(output, "The amount of data sent"), 1u) << run.Report();
    EXPECT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(5000))) << run.Report();
}

// A device that asks at once is answered at once: the terminal's start is
// a line start. Ctrl-T q then ends ysend with the transfer's code, and the
// terminal is as it was.
TEST(TerminalMode, TheDevicesRequestStartsTheTransferAndCtrlTQuitsWithItsCode) {
    TerminalRun run;
    ASSERT_TRUE(run.StartDevice(RandomBytes(5000, 3), {}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "firmware: hello from the device", milliseconds(5000)))
        << run.Report();
    EXPECT_TRUE(Contains(run.ysend.output, "\nSending fw.bin (5000 bytes")) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    ExpectModesAsFresh(run.ysend);
}

// Without autostart nothing is sent until Ctrl-T s, which takes the
// device's last request as its first.
TEST(TerminalMode, CtrlTSSends) {
    TerminalRun run;
    const std::string image = RandomBytes(40000, 4);
    ASSERT_TRUE(run.StartDevice(image, {"--c-interval-ms", "500"}));
    ASSERT_TRUE(run.StartTerminal({"--no-autostart"}));
    // Two requests go by unanswered.
    ASSERT_TRUE(WaitForOutput(run.ysend, "CC", milliseconds(5000))) << run.Report();
    EXPECT_FALSE(Contains(run.ysend.output, "Sending")) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "s"));
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, DONE_LINE, milliseconds(5000))) << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), image);
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

// Ctrl-T q during a transfer cancels it and returns to the terminal; the
// next Ctrl-T q exits with 130, the code of a transfer the user cancelled.
TEST(TerminalMode, CtrlTQCancelsATransferThenQuitsWith130) {
    TerminalRun run;
    ASSERT_TRUE(run.StartDevice(RandomBytes(200000, 5), {"--baud", "115200"}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(WaitForOutput(run.ysend, "\rfw.bin  [", milliseconds(10000))) << run.Report();
    ASSERT_TRUE(run.Type("typed during the transfer" + CTRL_T + "q"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "Transfer interrupted: the receiver was told to cancel\r",
                              milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result failed (the sender cancelled",
                              milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 130) << run.Report();
    ExpectModesAsFresh(run.ysend);
}

// Ctrl-T s at a bootloader's prompt: the transfer waits for the request,
// and the keys typed meanwhile still reach the board, so that the command
// that makes it ask can be typed. The next time, the board's request alone
// starts the transfer.
TEST(TerminalMode, CtrlTSAtThePromptThenTheCommandTypedThenAutostart) {
    TerminalRun run;
    const std::string image = RandomBytes(3000, 10);
    ASSERT_TRUE(run.StartDevice(image, {"--uboot", "--autoboot-ms", "30000"}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(run.Type("\r"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "=> ", milliseconds(10000))) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "s"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "Keys go to the device until it asks; Ctrl-T q cancels\r",
                              milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(run.Type("loady\r"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin, 3000 bytes", milliseconds(20000)))
        << run.Report();
    const size_t first = run.ysend.output.find(DONE_LINE);
    const size_t keysLine = run.ysend.output.find("Keys go to the device");
    const size_t echo = run.ysend.output.find("loady", keysLine);
    EXPECT_LT(echo, run.ysend.output.find("## Ready for binary (ymodem)", keysLine))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "=> ", milliseconds(10000), first)) << run.Report();
    ASSERT_TRUE(run.Type("loady\r"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin, 3000 bytes", milliseconds(20000),
                              run.ysend.output.find("ysend: sent fw.bin") + 1))
        << run.Report();
    EXPECT_EQ(Count(run.ysend.output, "Keys go to the device until it asks"), 1u) << run.Report();
    EXPECT_EQ(Count(run.ysend.output, "ysend: sent fw.bin, 3000 bytes"), 2u) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(5000)));
    EXPECT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(5000),
                              run.device.output.find("devsim: result ok") + 1))
        << run.Report();
}

// A file that cannot be loaded gets its message, and the terminal goes on.
TEST(TerminalMode, AFileThatCannotBeLoadedLeavesTheTerminalRunning) {
    TerminalRun run;
    ASSERT_TRUE(run.StartDevice(RandomBytes(1000, 6), {"--no-c"}));
    ASSERT_TRUE(run.StartTerminal());
    std::filesystem::remove(run.PathOf("fw.bin"));
    ASSERT_TRUE(run.Type(CTRL_T + "s"));
    ASSERT_TRUE(WaitForOutput(run.ysend,
                              "ReadSourceFileToMemoryByByte: Fail to open source file: fw.bin\r",
                              milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "?"));
    ASSERT_TRUE(
        WaitForOutput(run.ysend, "Ctrl-T Ctrl-T  send Ctrl-T to the device\r", milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

// Every signal that ends a process puts the terminal's modes back: SIGTERM
// and SIGHUP end the terminal as Ctrl-T q does, with their own codes; the
// others (a timer, a
// user's signal, Ctrl-\ from elsewhere, a trap, a bad system call, power,
// I/O, the real-time signals, a crash) end the process by the signal, as
// their default action would, once the modes are back.
TEST(TerminalMode, SignalsThatEndItPutTheModesBack) {
    const struct {
        int signalNumber;
        int exitStatus;
    } cases[] = {
        {SIGTERM, 128 + SIGTERM},
        {SIGHUP, 128 + SIGHUP},
        {SIGUSR1, 128 + SIGUSR1},
        {SIGALRM, 128 + SIGALRM},
        {SIGTRAP, 128 + SIGTRAP},
        {SIGSYS, 128 + SIGSYS},
        {SIGSTKFLT, 128 + SIGSTKFLT},
        {SIGPWR, 128 + SIGPWR},
        {SIGIO, 128 + SIGIO},
        {SIGRTMIN, 128 + SIGRTMIN},
        {SIGRTMIN + 7, 128 + SIGRTMIN + 7},
        {SIGRTMAX, 128 + SIGRTMAX},
        {SIGSEGV, 128 + SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signalNumber));
        if (!SignalActsAsWithoutAChecker(c.signalNumber)) {
            continue;
        }
        TerminalRun run;
        ASSERT_TRUE(run.StartDevice(RandomBytes(1000, 7), {"--no-c"}));
        ASSERT_TRUE(run.StartTerminal());
        termios raw = {};
        ASSERT_EQ(tcgetattr(run.ysend.inputFd, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
        kill(run.ysend.pid, c.signalNumber);
        EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), c.exitStatus) << run.Report();
        ExpectModesAsFresh(run.ysend);
    }
}

// The pid of the one child of a process, or -1.
pid_t ChildOf(pid_t parent) {
    const std::string children = ReadWholeFile("/proc/" + std::to_string(parent) + "/task/" +
                                               std::to_string(parent) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

// A process's state letter from /proc: 'T' while it is stopped.
char StateOf(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

bool RawNow(int terminal) {
    termios modes = {};
    return tcgetattr(terminal, &modes) == 0 && (modes.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// SIGTSTP from elsewhere (Ctrl-Z itself is a key for the device) stops ysend
// with the terminal's modes put back, and going on makes them raw again. A
// shell with job control runs it, as a user's does: in a process group of
// its own in the foreground, and "fg" once a line is typed at its prompt.
TEST(TerminalMode, AStopPutsTheModesBackUntilItGoesOn) {
    if (!SignalActsAsWithoutAChecker(SIGTSTP)) {
        GTEST_SKIP() << "the checker in YSEND_WRAPPER does not stop";
    }
    TerminalRun run;
    ASSERT_TRUE(run.StartDevice(RandomBytes(1000, 7), {"--no-c"}));
    ProcessOptions options =
        YsendOptions(run.dir.path, {"-t", "-p", run.port, "-b", "115200", "fw.bin"});
    options.argv.insert(options.argv.begin(),
                        {"bash", "-c", "set -m; \"$@\"; read -r line; fg", "bash"});
    options.onTerminal = true;
    ASSERT_TRUE(StartProcess(run.ysend, options));
    ASSERT_TRUE(WaitForOutput(run.ysend, "Ctrl-T q quits", milliseconds(10000))) << run.Report();
    const pid_t ysend = ChildOf(run.ysend.pid);
    ASSERT_GT(ysend, 0);
    ASSERT_TRUE(RawNow(run.ysend.inputFd));

    ASSERT_EQ(kill(ysend, SIGTSTP), 0);
    for (int i = 0; i < 500 && StateOf(ysend) != 'T'; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(StateOf(ysend), 'T') << run.Report();
    ExpectModesAsFresh(run.ysend);

    ASSERT_TRUE(run.Type("\n")); // the shell's read, then fg
    bool raw = false;
    for (int i = 0; i < 500 && !(raw = RawNow(run.ysend.inputFd)); ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(raw) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    ExpectModesAsFresh(run.ysend);
}

// A port lost during a transfer: the terminal waits for it as the monitor
// does, drops what is typed meanwhile with one line that says so, shows the
// device's output once it is back, and Ctrl-T q exits with the lost port's
// code.
TEST(TerminalMode, APortLostIsWaitedForAndKeysTypedMeanwhileAreDropped) {
    TerminalRun run;
    ASSERT_TRUE(
        run.StartDevice(RandomBytes(20000, 8), {"--hangup-after-block", "3", "--reappear-after-ms",
                                                "3000", "--boot-log", "booted again\\r\\n"}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(
        WaitForOutput(run.ysend, "The port was lost during the transfer", milliseconds(20000)))
        << run.Report();
    ASSERT_TRUE(run.Type("abc"));
    ASSERT_TRUE(run.Type("def"));
    EXPECT_TRUE(WaitForOutput(run.ysend, "to come back (Ctrl-T q ends)...", milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "booted again", milliseconds(20000))) << run.Report();
    EXPECT_EQ(Count(run.ysend.output, " is away are dropped"), 1u) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 4) << run.Report();
}

// What the user types reaches the device byte for byte, at once: Enter as
// CR, Ctrl-C as 0x03 (ysend goes on), Ctrl-T Ctrl-T as one Ctrl-T. devsim,
// waiting for a header, reports every byte that is none.
TEST(TerminalMode, TypedBytesReachTheDeviceAndCtrlCIsSentAs0x03) {
    TerminalRun run;
    ASSERT_TRUE(run.StartDevice(RandomBytes(1000, 9), {"--no-c", "-v"}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(run.Type("ls\r"));
    ASSERT_TRUE(WaitForOutput(run.device, "stray byte 0x0D", milliseconds(5000))) << run.Report();
    ASSERT_TRUE(run.Type("\x03" + CTRL_T + CTRL_T + "z"));
    ASSERT_TRUE(WaitForOutput(run.device, "stray byte 0x7A", milliseconds(5000))) << run.Report();
    std::string bytes;
    const std::string marker = "stray byte 0x";
    for (size_t at = run.device.output.find(marker); at != std::string::npos;
         at = run.device.output.find(marker, at + 1)) {
        bytes += run.device.output.substr(at + marker.size(), 2) + " ";
    }
    EXPECT_EQ(bytes, "6C 73 0D 03 14 7A ") << run.Report();
    EXPECT_FALSE(run.ysend.exited);
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

// A bootloader menu (devsim --menu): picking the download entry is enough,
// the transfer starts at the device's first 'C' after its ready line. A 'C'
// typed at a line start and echoed by the device starts nothing. The same
// session flashes again, with the file as it is on disk by then, and Ctrl-T
// q exits with the last transfer's code.
TEST(TerminalMode, TheMenusDownloadEntryStartsEachTransferAndAnEchoedCDoesNot) {
    TerminalRun run;
    const std::string first = RandomBytes(30000, 10);
    ASSERT_TRUE(run.StartDevice(first, {"--menu", "--c-interval-ms", "500"}));
    ASSERT_TRUE(run.StartTerminal());
    ASSERT_TRUE(WaitForOutput(run.ysend, "Select: ", milliseconds(5000))) << run.Report();
    ASSERT_TRUE(run.Type("1"));
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000)))
        << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), first);
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin, 30000 bytes", milliseconds(5000)))
        << run.Report();
    const size_t ready = run.ysend.output.find("Waiting for the image...");
    ASSERT_NE(ready, std::string::npos) << run.Report();
    EXPECT_NE(run.ysend.output.find("Sending fw.bin (30000 bytes", ready), std::string::npos)
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "Image received", milliseconds(5000))) << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "Select: ", milliseconds(5000), ready)) << run.Report();

    // The echo of a typed 'C' on a new line: a 'C' alone, as a request
    // would be, but no transfer follows.
    const size_t beforeEcho = run.ysend.output.size();
    ASSERT_TRUE(run.Type("\r"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "\r", milliseconds(5000), beforeEcho)) << run.Report();
    ASSERT_TRUE(run.Type("C"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "C", milliseconds(5000), beforeEcho)) << run.Report();
    PumpOutput(run.ysend, milliseconds(1500));
    EXPECT_EQ(Count(run.ysend.output, "Sending fw.bin"), 1u) << run.Report();

    // The next build, sent by the same session.
    const std::string second = RandomBytes(12345, 11);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), second));
    ASSERT_TRUE(WriteWholeFile(run.PathOf("expected.bin"), second));
    ASSERT_TRUE(run.Type("1"));
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000),
                              run.device.output.find("devsim: result ok") + 1))
        << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), second);
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin, 12345 bytes", milliseconds(5000)))
        << run.Report();
    EXPECT_TRUE(Contains(run.ysend.output, "Sending fw.bin (12345 bytes")) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

// With --protocol: a receiver that asks with NAK for the checksum starts
// nothing by itself, and Ctrl-T s sends to it; one that asks with 'C' is
// answered at once, as with YMODEM.
TEST(TerminalMode, XmodemByCtrlTSOrByTheDevicesRequest) {
    for (const bool checksum : {true, false}) {
        SCOPED_TRACE(checksum ? "NAK" : "'C'");
        TerminalRun run;
        const std::string image = RandomBytes(3000, 12);
        std::vector<std::string> device = {"--xmodem", "--c-interval-ms", "300"};
        if (checksum) {
            device.push_back("--checksum");
        }
        ASSERT_TRUE(run.StartDevice(image, device));
        ASSERT_TRUE(run.StartTerminal({"--protocol", "xmodem-1k"}));
        if (checksum) {
            // Two requests go by unanswered, shown as the device's output.
            ASSERT_TRUE(WaitForOutput(run.ysend, "\x15\x15", milliseconds(5000))) << run.Report();
            EXPECT_FALSE(Contains(run.ysend.output, "Sending")) << run.Report();
            ASSERT_TRUE(run.Type(CTRL_T + "s"));
        }
        ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000)))
            << run.Report();
        ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin, 3000 bytes", milliseconds(5000)))
            << run.Report();
        EXPECT_TRUE(Contains(run.ysend.output,
                             checksum ? ") with XMODEM-1K (checksum) on " : ") with XMODEM-1K on "))
            << run.Report();
        ASSERT_TRUE(run.Type(CTRL_T + "q"));
        EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    }
}

// Several files: the device's request sends them all, one batch.
TEST(TerminalMode, SeveralFilesGoAsOneBatch) {
    TerminalRun run;
    const std::string second = RandomBytes(2000, 14);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("b.bin"), second));
    // The second file goes to received.bin.2.
    ASSERT_TRUE(run.StartDevice(RandomBytes(5000, 13), {"--expect", run.PathOf("b.bin").string()}));
    ASSERT_TRUE(run.StartYsend({"-t", "-p", run.port, "-b", "115200", "fw.bin", "b.bin"}));
    ASSERT_TRUE(WaitForOutput(run.ysend, "Ctrl-T s sends fw.bin and 1 more, Ctrl-T q quits",
                              milliseconds(10000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: batch ok: files 2, ok 2", milliseconds(20000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent 2 files, 7000 bytes in ", milliseconds(5000)))
        << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), ReadWholeFile(run.PathOf("fw.bin")));
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin.2")), second);
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

// Kermit and S-record receivers ask for nothing: no autostart, the help
// says why, and Ctrl-T s starts at once (Kermit's Send-Init is repeated
// until the receiver answers).
TEST(TerminalMode, KermitByCtrlTSOnly) {
    TerminalRun run;
    const std::string image = RandomBytes(20000, 15);
    ASSERT_TRUE(run.StartDevice(image, {"--kermit"}));
    ASSERT_TRUE(run.StartTerminal({"--protocol", "kermit"})) << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "?"));
    ASSERT_TRUE(WaitForOutput(run.ysend, "this receiver asks for nothing", milliseconds(5000)))
        << run.Report();
    ASSERT_TRUE(run.Type(CTRL_T + "s"));
    ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(20000)))
        << run.Report();
    ASSERT_TRUE(WaitForOutput(run.ysend, "ysend: sent fw.bin", milliseconds(5000))) << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), image);
    ASSERT_TRUE(run.Type(CTRL_T + "q"));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
}

} // namespace
