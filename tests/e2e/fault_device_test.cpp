// The device misbehaves: it vanishes in the middle of a transfer or while
// ysend shows its output, or another program holds the port. ysend must say
// what happened, try to reopen the port, and then wait for it quietly: no
// crash, no silent hang, no busy loop, no message per try. And however ysend
// ends, the port is free for the next program.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fault_helpers.h"

namespace {

using namespace fault_test;

// True once the process has the device at path open (any of its
// descriptors), false after the timeout.
bool WaitUntilOpenedBy(pid_t pid, const std::string& path, milliseconds timeout) {
    struct stat device;
    if (stat(path.c_str(), &device) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    do {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
            struct stat node;
            if (stat(entry.path().c_str(), &node) == 0 && S_ISCHR(node.st_mode) &&
                node.st_rdev == device.st_rdev) {
                return true;
            }
        }
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The tty's exclusive flag: 1 when set (a privileged test opens the tty
// all the same; any other gets EBUSY), 0 when clear, -1 when unknown.
int ExclusiveFlag(const std::string& port) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == EBUSY ? 1 : -1;
    }
    int flag = -1;
    const int result = ioctl(fd, TIOCGEXCL, &flag);
    close(fd);
    return result == 0 ? flag : -1;
}

// The command that runs ysend as an ordinary user would: root without any
// capability gets no more from the tty layer and /proc than a user does,
// and still reads the build's and the test's files. No command when the
// tests run as a user already; not usable when root has no setpriv.
struct Unprivileged {
    bool usable;
    std::vector<std::string> wrapper;
};

Unprivileged UnprivilegedWrapper() {
    if (geteuid() != 0) {
        return {true, {}};
    }
    if (std::system("setpriv --version >/dev/null 2>&1") != 0) {
        return {false, {}};
    }
    return {true, {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"}};
}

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
    // The hint names the holder by its pid (and its name, which is not
    // ysend's when valgrind runs it).
    const std::string refusal =
        "InitUART: Fail to open target port " + port + " with error code (16)\r\nhint: ";
    const std::string holderNamed =
        " (pid " + std::to_string(holder.pid) + ") has " + port + " open; close it first\r\n";
    ASSERT_TRUE(WaitForOutput(intruder, holderNamed, milliseconds(20000))) << intruder.output;
    EXPECT_EQ(intruder.output.rfind(refusal, 0), 0u) << intruder.output;
    EXPECT_EQ(intruder.output.size() - intruder.output.find(holderNamed), holderNamed.size())
        << intruder.output;
    ExpectHaltedQuietly(intruder);
    // The holder keeps the port and goes on showing the device's output.
    EXPECT_EQ(WaitExit(holder, milliseconds(100)), kWaitTimedOut) << holder.output;
    EXPECT_EQ(holder.output.find("Fail"), std::string::npos) << holder.output;
}

// A program that opened the port before ysend, and takes no lock, would get
// some of the device's answers: ysend refuses the port and names it. The
// device's own end of a pseudo-terminal (devsim here) does not count.
TEST(DeviceFault, AProgramThatHasThePortOpenIsNamed) {
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(3000)));
    Process device;
    const std::string port =
        StartDevsim(device, {"--output", (dir.path / "received.bin").string()});
    ASSERT_FALSE(port.empty()) << device.output;
    Process reader;
    ProcessOptions readerOptions;
    readerOptions.argv = {"socat", "-u", "OPEN:" + port + ",rawer", "STDOUT"};
    ASSERT_TRUE(StartProcess(reader, readerOptions));
    ASSERT_TRUE(WaitUntilOpenedBy(reader.pid, port, milliseconds(5000))) << reader.output;

    Process ysend;
    ProcessOptions options;
    options.argv = {YsendBinary(), "-p", port, "-b", "115200", "-m", "0", "fw.bin"};
    options.workingDirectory = dir.path;
    options.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(ysend, options));
    EXPECT_EQ(WaitExit(ysend, milliseconds(20000)), 4) << ysend.output;
    EXPECT_EQ(ysend.output, "InitUART: Fail to open target port " + port +
                                " with error code (16)\r\nhint: socat (pid " +
                                std::to_string(reader.pid) + ") has " + port +
                                " open; close it first\r\n");
}

// The exclusive flag that ysend's open sets on the tty outlives the close on
// a pseudo-terminal whose device end stays open, and then locks every
// ordinary user out of the port (root does not notice it). ysend runs as an
// ordinary user, as a user would meet it; afterwards the flag must be clear.
TEST(DeviceFault, ThePortIsFreeForTheNextProgramHoweverYsendEnds) {
    const Unprivileged unprivileged = UnprivilegedWrapper();
    if (!unprivileged.usable) {
        GTEST_SKIP() << "running as root without setpriv: the exclusive flag would not stop "
                        "the next program";
    }
    enum Ending { EXITS, SIGNAL_AFTER_DONE, SIGNAL_WHILE_WAITING, SIGNAL_WHEN_HALTED };
    struct Case {
        const char* what;
        std::vector<std::string> devsimArguments;
        std::vector<std::string> arguments; // none: a run without arguments (Config.ini)
        const char* configFile;             // fileName of Config.ini
        Ending ending;
        int signalNumber;
        int exitStatus; // 128 + the signal when the signal ended it
    };
    const Case cases[] = {
        {"a command-line run that is done", {}, {"-m", "0", "fw.bin"}, "", EXITS, 0, 0},
        {"a command-line run that stops at a start-up error",
         {},
         {"-m", "0", "missing.bin"},
         "",
         EXITS,
         0,
         5},
        // An interrupt is never a success, whatever the transfer earned.
        {"SIGTERM in the monitor of a command-line run",
         {},
         {"fw.bin"},
         "",
         SIGNAL_AFTER_DONE,
         SIGTERM,
         143},
        // Signals without a handler of their own free the port as well.
        {"SIGTRAP in the monitor", {}, {"fw.bin"}, "", SIGNAL_AFTER_DONE, SIGTRAP, 128 + SIGTRAP},
        {"SIGSYS in the monitor", {}, {"fw.bin"}, "", SIGNAL_AFTER_DONE, SIGSYS, 128 + SIGSYS},
        {"SIGSTKFLT in the monitor",
         {},
         {"fw.bin"},
         "",
         SIGNAL_AFTER_DONE,
         SIGSTKFLT,
         128 + SIGSTKFLT},
        {"SIGPWR in the monitor", {}, {"fw.bin"}, "", SIGNAL_AFTER_DONE, SIGPWR, 128 + SIGPWR},
        {"SIGIO in the monitor", {}, {"fw.bin"}, "", SIGNAL_AFTER_DONE, SIGIO, 128 + SIGIO},
        {"SIGRTMIN in the monitor",
         {},
         {"fw.bin"},
         "",
         SIGNAL_AFTER_DONE,
         SIGRTMIN,
         128 + SIGRTMIN},
        {"SIGRTMAX in the monitor",
         {},
         {"fw.bin"},
         "",
         SIGNAL_AFTER_DONE,
         SIGRTMAX,
         128 + SIGRTMAX},
        {"SIGTERM while a command-line run waits for the device",
         {"--no-c"},
         {"fw.bin"},
         "",
         SIGNAL_WHILE_WAITING,
         SIGTERM,
         143},
        {"Ctrl-C in the monitor of a run without arguments",
         {},
         {},
         "fw.bin",
         SIGNAL_AFTER_DONE,
         SIGINT,
         130},
        {"a closed terminal in the monitor of a run without arguments",
         {},
         {},
         "fw.bin",
         SIGNAL_AFTER_DONE,
         SIGHUP,
         128 + SIGHUP},
        {"SIGTERM while a run without arguments is halted",
         {},
         {},
         "missing.bin",
         SIGNAL_WHEN_HALTED,
         SIGTERM,
         143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.signalNumber != 0 && !SignalActsAsWithoutAChecker(c.signalNumber)) {
            continue;
        }
        TempDir dir;
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(2000)));
        Process device;
        std::vector<std::string> devsimArguments = {
            "--output",        (dir.path / "received.bin").string(),
            "--boot-log",      "booted\\r\\n",
            "--c-interval-ms", "300"};
        devsimArguments.insert(devsimArguments.end(), c.devsimArguments.begin(),
                               c.devsimArguments.end());
        const std::string port = StartDevsim(device, devsimArguments);
        ASSERT_FALSE(port.empty()) << device.output;
        ASSERT_TRUE(WriteWholeFile(dir.path / "Config.ini", ConfigFor(port, c.configFile)));

        Process ysend;
        ProcessOptions options;
        options.argv = unprivileged.wrapper;
        options.argv.push_back(YsendBinary());
        if (!c.arguments.empty()) {
            options.argv.insert(options.argv.end(), {"-p", port, "-b", "115200"});
            options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
        }
        options.workingDirectory = dir.path;
        options.environment = {"LC_ALL=C"};
        ASSERT_TRUE(StartProcess(ysend, options));
        const char* ready = nullptr;
        switch (c.ending) {
        case EXITS:
            break;
        case SIGNAL_AFTER_DONE:
            ready = "booted\r\n";
            break;
        case SIGNAL_WHILE_WAITING:
            ready = "Sending fw.bin";
            break;
        case SIGNAL_WHEN_HALTED:
            ready = "Fail to open source file: missing.bin\r\n";
            break;
        }
        if (ready != nullptr) {
            ASSERT_TRUE(WaitForOutput(ysend, ready, milliseconds(20000))) << ysend.output;
            ASSERT_EQ(kill(ysend.pid, c.signalNumber), 0);
        }
        EXPECT_EQ(WaitExit(ysend, milliseconds(20000)), c.exitStatus) << ysend.output;

        EXPECT_EQ(ExclusiveFlag(port), 0);
    }
}

} // namespace
