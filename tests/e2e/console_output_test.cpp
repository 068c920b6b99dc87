// What standard output and the log get in a scripted run, end to end: time
// stamps, the log file, the line end at the very end, --until's closing
// line; and standard output that cannot be written: full, or a pipe that
// nobody reads.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(30000);
constexpr size_t IMAGE_SIZE = 5000;

// "[   12.345] ": seconds since ysend started.
const std::regex STAMP("^\\[ *[0-9]+\\.[0-9]{3}\\] ");

struct ConsoleRun {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    bool StartDevice(const std::vector<std::string>& extra) {
        const std::string image = RandomBytes(IMAGE_SIZE, 31);
        if (!WriteWholeFile(PathOf("fw.bin"), image)) {
            return false;
        }
        std::vector<std::string> arguments = {"--output", PathOf("received.bin").string(),
                                              "--c-interval-ms", "300"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        port = StartDevsim(device, arguments);
        return !port.empty();
    }

    bool StartYsend(const std::vector<std::string>& arguments) {
        ProcessOptions options = YsendOptions(dir.path, arguments);
        options.mergeStderr = false;
        if (!StartProcess(ysend, options)) {
            return false;
        }
        CloseInput(ysend);
        return true;
    }

    std::string Report() const {
        return "ysend stdout:\n" + ysend.output + "\nysend stderr:\n" + ysend.errorOutput +
               "\ndevsim:\n" + device.output;
    }
};

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The seconds of a line's stamp.
double StampOf(const std::string& line) {
    return std::stod(line.substr(1, line.find(']') - 1));
}

bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
        if (line.size() >= 12 && line.compare(12, start.size(), start) == 0) {
            return true;
        }
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The log after a transfer and a monitor: appended to what the file held,
// each line with its stamp in order, the device's lines and ysend's, one
// kind of line end and a last line that ends; standard output itself keeps
// its lines as they were, without stamps.
TEST(LogFile, EveryLineStampedAfterATransferAndAMonitor) {
    ConsoleRun run;
    ASSERT_TRUE(run.StartDevice(
        {"--boot-log", "Booting...\\r\\nfirmware: hello\\r\\n=> ", "--linger-ms", "5000"}));
    ASSERT_TRUE(WriteWholeFile(run.PathOf("run.log"), "an earlier run\n"));
    ASSERT_TRUE(
        run.StartYsend({"-p", run.port, "-b", "115200", "--log", "run.log", "-m", "1", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();

    EXPECT_EQ(run.ysend.output.rfind("Sending fw.bin (5000 bytes", 0), 0u) << run.Report();
    const std::string log = ReadWholeFile(run.PathOf("run.log"));
    ASSERT_EQ(log.rfind("an earlier run\n", 0), 0u) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "] => \n")) << log;
    const std::vector<std::string> lines = LinesOf(log.substr(sizeof "an earlier run\n" - 1));
    double last = 0;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_search(line, STAMP)) << line << "\n" << log;
        EXPECT_GE(StampOf(line), last) << log;
        last = StampOf(line);
    }
    EXPECT_TRUE(HasLine(lines, "Sending fw.bin (5000 bytes, CRC-32 ")) << log;
    EXPECT_TRUE(HasLine(lines, "The amount of data sent: 4 KB (100%)")) << log;
    const std::string done = DONE_LINE;
    EXPECT_TRUE(HasLine(lines, done.substr(0, done.size() - 2))) << log;
    EXPECT_TRUE(HasLine(lines, "ysend: sent fw.bin, 5000 bytes in ")) << log;
    EXPECT_TRUE(HasLine(lines, "Booting...")) << log;
    EXPECT_TRUE(HasLine(lines, "firmware: hello")) << log;
    EXPECT_TRUE(HasLine(lines, "=> ")) << log;
}

// A log that cannot be written any more (a full disk) is given up with one
// line, and the run goes on as without it.
TEST(LogFile, OneThatCannotBeWrittenIsGivenUpWithOneLine) {
    ConsoleRun run;
    ASSERT_TRUE(run.StartDevice({"--boot-log", "Booting...\\r\\nok\\r\\n", "--linger-ms", "5000"}));
    ASSERT_TRUE(run.StartYsend(
        {"-p", run.port, "-b", "115200", "--log", "/dev/full", "-m", "1", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    const std::string& output = run.ysend.output;
    const std::string line = "ysend: the log file cannot be written any more\r\n";
    EXPECT_EQ(output.find(line), output.rfind(line)) << run.Report();
    EXPECT_NE(output.find(line), std::string::npos) << run.Report();
    EXPECT_TRUE(EndsWith(output, "Booting...\r\nok\r\n")) << run.Report();
}

// A log that is a FIFO nobody reads: a usage error at once that names it,
// before the port is opened, rather than a run that waits for a reader for
// ever.
TEST(LogFile, AFifoThatNobodyReadsIsAUsageErrorAtOnce) {
    ConsoleRun run;
    ASSERT_EQ(mkfifo(run.PathOf("ci.fifo").c_str(), 0600), 0);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), "firmware"));
    ASSERT_TRUE(run.StartYsend(
        {"-p", "/dev/ysend-no-such-port", "-b", "115200", "--log", "ci.fifo", "fw.bin"}));
    EXPECT_EQ(WaitExit(run.ysend, milliseconds(10000)), 3) << run.Report();
    EXPECT_EQ(run.ysend.errorOutput,
              "ysend: cannot open the log file ci.fifo: it is a FIFO that no program reads; start "
              "its reader first\nTry 'ysend --help' for more information.\n");
    EXPECT_EQ(run.ysend.output, "");
}

// The device's escape sequences reach standard output as they came; the
// log shows them as \xHH.
TEST(LogFile, TheDevicesControlBytesAreShownAsHex) {
    ConsoleRun run;
    ASSERT_TRUE(
        run.StartDevice({"--boot-log", "\\x1b[32mOK\\x1b[0m\\x00\\r\\n", "--linger-ms", "5000"}));
    ASSERT_TRUE(
        run.StartYsend({"-p", run.port, "-b", "115200", "--log", "run.log", "-m", "1", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    EXPECT_TRUE(EndsWith(run.ysend.output, std::string("\x1b[32mOK\x1b[0m\0\r\n", 14)))
        << run.Report();
    const std::string log = ReadWholeFile(run.PathOf("run.log"));
    EXPECT_TRUE(EndsWith(log, "] \\x1b[32mOK\\x1b[0m\\x00\n")) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// --timestamps: every line on standard output, ysend's and the device's,
// starts with its stamp; and a run that ends while the device's line is
// open ends it, so that the last byte written is a line end.
TEST(Timestamps, EveryLineAndTheOpenLastLineEnded) {
    ConsoleRun run;
    ASSERT_TRUE(run.StartDevice(
        {"--boot-log", "Booting...\\r\\nfirmware: hello\\r\\n=> ", "--linger-ms", "5000"}));
    ASSERT_TRUE(
        run.StartYsend({"-p", run.port, "-b", "115200", "--timestamps", "-m", "1", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    const std::string& output = run.ysend.output;
    EXPECT_TRUE(EndsWith(output, "] => \r\n")) << run.Report();
    const std::vector<std::string> lines = LinesOf(output);
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, STAMP)) << line << "\n" << run.Report();
    }
    EXPECT_TRUE(HasLine(lines, "The amount of data sent: 4 KB (100%)")) << run.Report();
    EXPECT_TRUE(HasLine(lines, "firmware: hello\r")) << run.Report();
}

// Once --until has seen its text: a line that names it as the device wrote
// it (escapes expanded, placeholders filled in), and the time it took; the
// device's line before it is ended.
TEST(Until, ItsClosingLineNamesTheTextAndTheTime) {
    ConsoleRun run;
    ASSERT_TRUE(run.StartDevice({"--boot-log", "Booting...\\r\\n=> ", "--linger-ms", "20000"}));
    ASSERT_TRUE(run.StartYsend({"-p", run.port, "-b", "115200", "--until", "\\x3d> ", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    const std::string& output = run.ysend.output;
    const size_t prompt = output.rfind("Booting...\r\n=> \r\n");
    ASSERT_NE(prompt, std::string::npos) << run.Report();
    const std::string closing = output.substr(prompt + sizeof "Booting...\r\n=> \r\n" - 1);
    EXPECT_TRUE(
        std::regex_match(closing, std::regex("ysend: saw \"=> \" after [0-9]+\\.[0-9] s\r\n")))
        << run.Report();
}

// Standard output that fails: --help, --version and --list are worth
// nothing unwritten, and exit 1 with a word on standard error.
TEST(UnwritableOutput, ListingsToAFullDeviceExitOne) {
    for (const char* option : {"--help", "--version", "--list"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        ProcessOptions options;
        options.argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", YsendBinary(), option};
        options.workingDirectory = dir.path;
        options.environment = {"LC_ALL=C"};
        options.mergeStderr = false;
        Process ysend;
        ASSERT_TRUE(StartProcess(ysend, options));
        CloseInput(ysend);
        EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 1) << ysend.errorOutput;
        EXPECT_NE(ysend.errorOutput.find("ysend: cannot write to standard output: "),
                  std::string::npos)
            << ysend.errorOutput;
    }
}

// The exit status once the child has ended, without reading its output;
// kWaitTimedOut when it still runs after the timeout.
int WaitExitWithoutReading(Process& process, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid) {
            process.exited = true;
            process.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return process.exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return kWaitTimedOut;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// A boot log far longer than the pipe holds.
std::string LongBootLog() {
    std::string log;
    for (int i = 0; i < 400; ++i) {
        log += "boot log line " + std::to_string(i) + " of a board that has much to say\\r\\n";
    }
    return log + "=> ";
}

// Standard output a pipe that nobody reads, smaller than the device's
// output: -m 2 still ends about 2 s after the transfer. When the reader
// wakes up before the end, it gets ysend's lines and a word about the
// device's output that was dropped.
TEST(UnwritableOutput, APipeNobodyReadsHoldsNoDeadline) {
    for (const bool readerWakes : {false, true}) {
        SCOPED_TRACE(readerWakes ? "the reader wakes up" : "nobody reads");
        ConsoleRun run;
        ASSERT_TRUE(run.StartDevice({"--boot-log", LongBootLog(), "--linger-ms", "8000"}));
        ASSERT_TRUE(run.StartYsend(
            {"-p", run.port, "-b", "115200", "-m", readerWakes ? "3" : "2", "fw.bin"}));
        // The smallest pipe there is: one page.
        ASSERT_GE(fcntl(run.ysend.outputFd, F_SETPIPE_SZ, 4096), 4096);
        ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", EXIT_TIMEOUT)) << run.Report();
        const auto transferred = std::chrono::steady_clock::now();
        if (!readerWakes) {
            ASSERT_EQ(WaitExitWithoutReading(run.ysend, milliseconds(3000)), 0) << run.Report();
            continue;
        }
        std::this_thread::sleep_for(milliseconds(1000));
        ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
        EXPECT_LT(std::chrono::steady_clock::now() - transferred, milliseconds(4000));
        const std::string& output = run.ysend.output;
        EXPECT_NE(output.find("ysend: sent fw.bin, 5000 bytes in "), std::string::npos)
            << run.Report();
        std::smatch dropped;
        ASSERT_TRUE(std::regex_search(
            output, dropped,
            std::regex("\r\n\\.\\.\\. ([0-9]+) bytes of device output dropped: the console did "
                       "not keep up\r\n")))
            << run.Report();
        EXPECT_GT(std::stoul(dropped[1]), 1000u) << run.Report();
        EXPECT_TRUE(EndsWith(output, "\r\n")) << run.Report();
    }
}

// A reader that goes away early (ysend ... | head -3), of standard output
// or of a log that is a FIFO, ends nothing: the transfer goes on to its
// end, the device gets the whole file, and ysend exits with the
// transfer's code, not by the broken pipe's signal.
TEST(UnwritableOutput, AReaderThatLeavesEndsNothing) {
    for (const bool log : {false, true}) {
        SCOPED_TRACE(log ? "the log's reader leaves" : "standard output's reader leaves");
        ConsoleRun run;
        ASSERT_TRUE(run.StartDevice(
            {"--baud", "57600", "--boot-log", LongBootLog(), "--linger-ms", "2000"}));
        std::vector<std::string> arguments = {"-p", run.port, "-b", "57600", "-m", "1", "fw.bin"};
        int logReader = -1;
        if (log) {
            const std::string fifo = run.PathOf("log.fifo").string();
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            logReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(logReader, 0);
            arguments.insert(arguments.end(), {"--log", fifo});
        }
        ASSERT_TRUE(run.StartYsend(arguments));
        ASSERT_TRUE(WaitForOutput(run.ysend, "Sending fw.bin", EXIT_TIMEOUT)) << run.Report();
        if (log) {
            close(logReader);
        } else {
            close(run.ysend.outputFd);
            run.ysend.outputFd = -1;
        }
        EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
        ASSERT_TRUE(WaitForOutput(run.device, "devsim: result ok", EXIT_TIMEOUT)) << run.Report();
        EXPECT_TRUE(ReadWholeFile(run.PathOf("received.bin")) ==
                    ReadWholeFile(run.PathOf("fw.bin")));
    }
}

} // namespace
