#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "port_holder_posix.h"
#include "serial_low_latency.h"
#include "win32_subset.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The time-outs the serial link uses.
constexpr COMMTIMEOUTS LINK_TIMEOUTS = {50, 10, 50, 10, 50};

// A pseudo-terminal pair: the test plays the device on the master side, the
// code under test opens the slave by its path as it would open a COM port.
class PseudoTerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slavePath = ptsname(master);
    }

    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
        CloseMaster();
    }

    void OpenPort(const COMMTIMEOUTS& timeouts = LINK_TIMEOUTS) {
        port = CreateFileA(slavePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        SetTimeouts(timeouts);
    }

    void SetTimeouts(COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(port, &timeouts)); }

    void CloseMaster() {
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }

    void WriteMaster(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the device side receives within timeoutMs, up to count bytes.
    std::string ReadMaster(size_t count, int timeoutMs) {
        std::string received;
        auto start = Clock::now();
        while (received.size() < count && MillisecondsSince(start) < timeoutMs) {
            pollfd watch = {master, POLLIN, 0};
            if (poll(&watch, 1, 20) > 0) {
                char chunk[4096];
                ssize_t n = read(master, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                received.append(chunk, static_cast<size_t>(n));
            }
        }
        return received;
    }

    std::string ReadPort(DWORD count, BOOL* result) {
        std::vector<char> buffer(count + 1);
        DWORD done = 12345;
        *result = ReadFile(port, buffer.data(), count, &done, nullptr);
        EXPECT_LE(done, count);
        return std::string(buffer.data(), done < count ? done : count);
    }

    // The tty's exclusive-open flag as another program would see it (1 or
    // 0), or the expected value when the host cannot tell.
    int ExclusiveFlag() {
#ifdef TIOCGEXCL
        // A privileged test may open the tty despite the flag.
        int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return errno == EBUSY ? 1 : -1;
        }
        int flag = -1;
        int result = ioctl(fd, TIOCGEXCL, &flag);
        close(fd);
        return result == 0 ? flag : -1;
#else
        return port != INVALID_HANDLE_VALUE ? 1 : 0;
#endif
    }

    int master = -1;
    std::string slavePath;
    HANDLE port = INVALID_HANDLE_VALUE;
};

std::string AllByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

TEST(OpenTest, FailuresKeepTheErrorCode) {
    char regularFile[] = "platform_test_XXXXXX";
    int fd = mkstemp(regularFile);
    ASSERT_GE(fd, 0);
    close(fd);

    struct Case {
        const char* path;
        DWORD errorCode;
    };
    const Case cases[] = {
        {"/dev/ysend-no-such-port", ENOENT},
        {regularFile, ENOTTY},
    };
    for (const Case& c : cases) {
        HANDLE handle = CreateFileA(c.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.errorCode) << c.path;
    }
    unlink(regularFile);
}

TEST(OpenTest, CallsOnNoPortFail) {
    char byte = 0;
    DWORD done = 7;
    DCB settings = {};
    COMMTIMEOUTS timeouts = {};
    for (HANDLE handle : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(ReadFile(handle, &byte, 1, &done, nullptr));
        EXPECT_EQ(done, 0u);
        EXPECT_FALSE(WriteFile(handle, &byte, 1, &done, nullptr));
        EXPECT_FALSE(GetCommState(handle, &settings));
        EXPECT_FALSE(SetCommState(handle, &settings));
        EXPECT_FALSE(SetCommTimeouts(handle, &timeouts));
        EXPECT_FALSE(SetCommMask(handle, EV_RXCHAR));
        EXPECT_FALSE(SetupComm(handle, 0x100000, 0x100000));
        EXPECT_FALSE(PurgeComm(handle, PURGE_RXCLEAR));
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

TEST_F(PseudoTerminalTest, PortIsHeldExclusivelyUntilClosed) {
    OpenPort();
    HANDLE second = CreateFileA(slavePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    EXPECT_EQ(ExclusiveFlag(), 1) << "the refused open cleared the holder's lock";

    // Closing gives the port back: the serial link's reopen depends on it.
    ASSERT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ExclusiveFlag(), 0);
    OpenPort();
}

// Another process with the port open is found and named; the device's end
// of the pseudo-terminal (a process with its master side open) is not,
// nor is a child that inherited the port from it.
TEST_F(PseudoTerminalTest, ProgramsWithThePortOpenAreFoundButNotTheDeviceEnd) {
    enum Holder { NOBODY, A_PROGRAM, THE_DEVICE_END, A_CHILD_OF_THE_DEVICE_END };
    struct Case {
        const char* what;
        Holder holder;
    };
    const Case cases[] = {
        {"only the master side open", NOBODY},
        {"another program", A_PROGRAM},
        {"the device's end, with both sides open", THE_DEVICE_END},
        {"a child of the device's end", A_CHILD_OF_THE_DEVICE_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each process keeps what it has open until it is killed.
            setpgid(0, 0);
            prctl(PR_SET_NAME, "port-user");
            if (c.holder == A_CHILD_OF_THE_DEVICE_END && fork() != 0) {
                for (;;) {
                    pause();
                }
            }
            if (c.holder == A_PROGRAM || c.holder == A_CHILD_OF_THE_DEVICE_END) {
                close(master);
            }
            if (c.holder != NOBODY && open(slavePath.c_str(), O_RDWR | O_NOCTTY) < 0) {
                _exit(1);
            }
            if (write(ready[1], "x", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);

        const bool found = c.holder == A_PROGRAM;
        EXPECT_EQ(FindPortHolder(slavePath.c_str()), found ? 1 : 0);
        EXPECT_EQ(lastPortHolder.found, found);
        if (found) {
            EXPECT_EQ(lastPortHolder.pid, static_cast<long>(child));
            EXPECT_STREQ(lastPortHolder.program, "port-user");
            EXPECT_EQ(lastPortHolder.path, slavePath);
        }
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // No device: nothing to look for.
    EXPECT_EQ(FindPortHolder("/no/such/port"), 0);
    EXPECT_FALSE(lastPortHolder.found);
}

TEST_F(PseudoTerminalTest, PortWithoutLowLatencyModeOpensAllTheSame) {
    // A pseudo-terminal has no serial driver settings: the request for
    // low-latency mode is refused, and the open goes on without it.
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    EXPECT_EQ(RequestLowLatency(slave), 0);
    close(slave);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_EQ(RequestLowLatency(pipeEnds[0]), 0);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    OpenPort();
}

TEST_F(PseudoTerminalTest, EveryByteValuePassesUnchangedBothWays) {
    // Leave the tty cooked, echoing and translating, as a previous user might.
    int cooked = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(cooked, 0);
    termios line;
    ASSERT_EQ(tcgetattr(cooked, &line), 0);
    line.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK;
    line.c_oflag |= OPOST | ONLCR | OCRNL;
    line.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    line.c_cflag |= PARENB | HUPCL;
    ASSERT_EQ(tcsetattr(cooked, TCSANOW, &line), 0);
    close(cooked);

    OpenPort({0, 0, 2000, 0, 2000});
    const std::string bytes = AllByteValues();

    WriteMaster(bytes);
    BOOL result = FALSE;
    EXPECT_EQ(ReadPort(256, &result), bytes);
    EXPECT_TRUE(result);
    EXPECT_EQ(ReadMaster(1, 100), "") << "the port echoed what it received";

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, bytes.data(), 256, &written, nullptr));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(ReadMaster(256, 2000), bytes);
}

TEST_F(PseudoTerminalTest, ReadsEndByTheTimeoutRules) {
    struct Case {
        const char* name;
        COMMTIMEOUTS timeouts;
        std::string waiting; // bytes the device sent before the call
        DWORD count;
        long long minimumMs;
    };
    const Case cases[] = {
        {"count met at once", LINK_TIMEOUTS, "abcd", 4, 0},
        {"count met, the rest stays", LINK_TIMEOUTS, "abcdef", 1, 0},
        {"nothing within the total", LINK_TIMEOUTS, "", 1, 50},
        {"interval after partial data", {60, 0, 0, 0, 0}, "ab", 10, 50},
        {"total after partial data", {0, 0, 100, 0, 0}, "ab", 10, 90},
        {"multiplier counts per byte", {0, 20, 0, 0, 0}, "", 5, 90},
        {"MAXDWORD interval returns at once", {MAXDWORD, 0, 0, 0, 0}, "xyz", 10, 0},
        {"MAXDWORD interval, nothing there", {MAXDWORD, 0, 0, 0, 0}, "", 10, 0},
        {"first bytes end the wait", {MAXDWORD, MAXDWORD, 3000, 0, 0}, "xy", 10, 0},
        {"first bytes, nothing there", {MAXDWORD, MAXDWORD, 80, 0, 0}, "", 10, 70},
    };
    OpenPort();
    for (const Case& c : cases) {
        SetTimeouts(c.timeouts);
        ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
        if (!c.waiting.empty()) {
            WriteMaster(c.waiting);
            // Let the bytes reach the tty before the call starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto start = Clock::now();
        BOOL result = FALSE;
        std::string received = ReadPort(c.count, &result);
        long long elapsedMs = MillisecondsSince(start);

        EXPECT_TRUE(result) << c.name;
        EXPECT_EQ(received, c.waiting.substr(0, c.count)) << c.name;
        EXPECT_GE(elapsedMs, c.minimumMs) << c.name;
        EXPECT_LT(elapsedMs, 3000) << c.name;
    }
}

TEST_F(PseudoTerminalTest, ZeroTimeoutsWaitForTheWholeCount) {
    OpenPort({0, 0, 0, 0, 0});
    std::thread device([this] {
        WriteMaster("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        WriteMaster("345");
    });
    BOOL result = FALSE;
    std::string received = ReadPort(5, &result);
    device.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(received, "12345");
}

void OnTestSignal(int) {}

// A signal whose handler was installed without SA_RESTART (as ysend's
// interrupt handlers are) ends a waiting read at once, as a time-out would,
// with the bytes that came before it; even a read that would wait for ever.
TEST_F(PseudoTerminalTest, SignalEndsAWaitingReadAtOnce) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = OnTestSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    OpenPort({0, 0, 0, 0, 0});
    WriteMaster("ab");
    const pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(reader, SIGUSR1);
    });
    auto start = Clock::now();
    BOOL result = FALSE;
    std::string received = ReadPort(5, &result);
    const long long elapsedMs = MillisecondsSince(start);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(received, "ab");
    EXPECT_GE(elapsedMs, 150);
    EXPECT_LT(elapsedMs, 2000);
}

TEST_F(PseudoTerminalTest, WriteTimeoutIsSuccessWithFewerBytes) {
    OpenPort({0, 0, 0, 0, 100});
    // Nobody reads the device side, so the queues fill and stay full.
    std::vector<char> data(1 << 20, 'x');
    DWORD written = 0;
    auto start = Clock::now();
    EXPECT_TRUE(WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_GE(MillisecondsSince(start), 90);
}

TEST_F(PseudoTerminalTest, HangUpFailsReadsAndWritesPromptly) {
    // The device vanishes before the call, or while a read waits.
    for (int closeAfterMs : {0, 100}) {
        if (master < 0) {
            SetUp();
        }
        OpenPort({0, 0, 10000, 0, 10000});
        std::thread device([this, closeAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(closeAfterMs));
            CloseMaster();
        });
        if (closeAfterMs == 0) {
            device.join();
        }
        auto start = Clock::now();
        char buffer[4];
        DWORD done = 99;
        EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &done, nullptr)) << closeAfterMs;
        EXPECT_EQ(done, 0u);
        EXPECT_NE(GetLastError(), 0u);
        EXPECT_LT(MillisecondsSince(start), 3000) << closeAfterMs;
        if (closeAfterMs != 0) {
            device.join();
        }

        start = Clock::now();
        EXPECT_FALSE(WriteFile(port, "abc", 3, &done, nullptr)) << closeAfterMs;
        EXPECT_LT(MillisecondsSince(start), 3000) << closeAfterMs;

        EXPECT_TRUE(CloseHandle(port));
        port = INVALID_HANDLE_VALUE;
    }
}

TEST_F(PseudoTerminalTest, PurgeDiscardsReceivedBytes) {
    OpenPort({0, 0, 2000, 0, 0});
    WriteMaster("abcdef");
    BOOL result = FALSE;
    ASSERT_EQ(ReadPort(1, &result), "a");
    EXPECT_TRUE(PurgeComm(port, PURGE_TXCLEAR));
    EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    SetTimeouts({MAXDWORD, 0, 0, 0, 0});
    EXPECT_EQ(ReadPort(10, &result), "");
    EXPECT_FALSE(PurgeComm(port, 0x10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

// How the serial link configures the port.
DCB LinkSettings(DCB settings, DWORD baudRate) {
    settings.BaudRate = baudRate;
    settings.fBinary = 1;
    settings.fParity = 0;
    settings.fOutxCtsFlow = 0;
    settings.fOutxDsrFlow = 0;
    settings.fDtrControl = DTR_CONTROL_DISABLE;
    settings.fDsrSensitivity = 0;
    settings.fNull = 0;
    settings.fRtsControl = RTS_CONTROL_DISABLE;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    return settings;
}

TEST_F(PseudoTerminalTest, LineSettingsRoundTrip) {
    OpenPort();
    EXPECT_TRUE(SetCommMask(port, EV_RXCHAR));
    EXPECT_TRUE(SetupComm(port, 0x100000, 0x100000));
    DCB reported = {};
    ASSERT_TRUE(GetCommState(port, &reported));
    EXPECT_EQ(reported.DCBlength, sizeof(DCB));
    EXPECT_EQ(reported.fBinary, 1u);
    EXPECT_EQ(reported.ByteSize, 8);
    EXPECT_EQ(reported.Parity, NOPARITY);
    EXPECT_EQ(reported.StopBits, ONESTOPBIT);
    EXPECT_EQ(reported.fOutX, 0u);
    EXPECT_EQ(reported.fInX, 0u);

    // Standard rates, each read back; DTR and RTS off succeed on a
    // pseudo-terminal, which has no modem lines.
    for (DWORD baudRate : {115200u, 921600u, 9600u}) {
        DCB applied = LinkSettings(reported, baudRate);
        ASSERT_TRUE(SetCommState(port, &applied)) << baudRate << ": " << GetLastError();
        DCB readBack = {};
        ASSERT_TRUE(GetCommState(port, &readBack));
        EXPECT_EQ(readBack.BaudRate, baudRate);
        EXPECT_EQ(readBack.fDtrControl, DTR_CONTROL_DISABLE);
        EXPECT_EQ(readBack.fRtsControl, RTS_CONTROL_DISABLE);
        EXPECT_EQ(readBack.ByteSize, 8);
        EXPECT_EQ(readBack.XonChar, reported.XonChar);
    }

    // A rate without a speed code: the host may refuse it, but when it takes
    // it the port reports it, and a standard rate afterwards replaces it.
    DCB odd = LinkSettings(reported, 250000);
    if (SetCommState(port, &odd)) {
        DCB readBack = {};
        ASSERT_TRUE(GetCommState(port, &readBack));
        EXPECT_EQ(readBack.BaudRate, 250000u);
        DCB standard = LinkSettings(reported, 115200);
        ASSERT_TRUE(SetCommState(port, &standard));
        ASSERT_TRUE(GetCommState(port, &readBack));
        EXPECT_EQ(readBack.BaudRate, 115200u);
    }
}

TEST_F(PseudoTerminalTest, UnusableLineSettingsAreRefused) {
    OpenPort();
    DCB reported = {};
    ASSERT_TRUE(GetCommState(port, &reported));
    const DCB good = LinkSettings(reported, 115200);

    struct Case {
        const char* name;
        void (*change)(DCB*);
    };
    const Case cases[] = {
        {"baud 0", [](DCB* s) { s->BaudRate = 0; }},
        {"baud -1", [](DCB* s) { s->BaudRate = 0xFFFFFFFFu; }},
        {"baud INT32_MIN", [](DCB* s) { s->BaudRate = 0x80000000u; }},
        {"7 data bits", [](DCB* s) { s->ByteSize = 7; }},
        {"even parity", [](DCB* s) { s->Parity = 2; }},
        {"two stop bits", [](DCB* s) { s->StopBits = 2; }},
        {"RTS/CTS", [](DCB* s) { s->fOutxCtsFlow = 1; }},
        {"XON/XOFF", [](DCB* s) { s->fOutX = 1; }},
        {"DTR handshake", [](DCB* s) { s->fDtrControl = 2; }},
    };
    for (const Case& c : cases) {
        DCB settings = good;
        c.change(&settings);
        EXPECT_FALSE(SetCommState(port, &settings)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL)) << c.name;
    }
    // A refused call leaves the port as it was.
    DCB readBack = {};
    ASSERT_TRUE(GetCommState(port, &readBack));
    EXPECT_EQ(readBack.BaudRate, reported.BaudRate);
}

TEST(StringTest, CaseInsensitiveBoundedCompare) {
    struct Case {
        const char* left;
        const char* right;
        size_t count;
        int sign;
    };
    const Case cases[] = {
        {"Config", "CONFIG", 6, 0},
        {"port", "PORTX", 4, 0},
        {"port", "PORTX", 5, -1},
        {"abc", "abd", 2, 0},
        {"abc", "ABD", 3, -1},
        {"ABD", "abc", 3, 1},
        {"anything", "other", 0, 0},
        {"", "", 5, 0},
        {"same\0tail", "SAME\0else", 9, 0},
        // Letters fold to lower case, so '_' (0x5F) sorts before 'A'.
        {"_", "A", 1, -1},
        {"[", "{", 1, -1},
        // Only ASCII letters fold: bytes above 0x7F compare as they are.
        {"\xC4", "\xE4", 1, -1},
        {"\xE4", "a", 1, 1},
    };
    for (const Case& c : cases) {
        int result = _strnicmp(c.left, c.right, c.count);
        int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, c.sign) << c.left << " / " << c.right << " / " << c.count;
    }
}

TEST(SleepTest, WaitsAtLeastTheGivenTime) {
    auto start = Clock::now();
    Sleep(30);
    EXPECT_GE(MillisecondsSince(start), 30);
}

} // namespace

#include "modem_lines_posix.h"

namespace {

// EscapeCommFunction's four modem-line functions and the ioctl each makes.
TEST(EscapeCommFunctionTest, MapsTheModemLinesOntoTheTtyIoctls) {
    const struct {
        DWORD function;
        unsigned long request;
        int lineBit;
    } cases[] = {
        {SETDTR, TIOCMBIS, TIOCM_DTR},
        {CLRDTR, TIOCMBIC, TIOCM_DTR},
        {SETRTS, TIOCMBIS, TIOCM_RTS},
        {CLRRTS, TIOCMBIC, TIOCM_RTS},
    };
    for (const auto& c : cases) {
        ModemLineIoctl mapped = {};
        ASSERT_EQ(MapEscapeFunction(c.function, &mapped), 1) << c.function;
        EXPECT_EQ(mapped.request, c.request) << c.function;
        EXPECT_EQ(mapped.lineBit, c.lineBit) << c.function;
    }
    ModemLineIoctl mapped = {};
    for (DWORD other : {0u, 1u, 2u, 7u, 8u, 9u}) { // XOFF, XON, the reset and break functions
        EXPECT_EQ(MapEscapeFunction(other, &mapped), 0) << other;
    }
}

// A pseudo-terminal has no modem lines: ENOTTY, which the serial link
// reports as a port without them; a function it does not know is EINVAL.
TEST_F(PseudoTerminalTest, EscapeCommFunctionOnAPortWithoutModemLines) {
    OpenPort();
    for (DWORD function : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
        EXPECT_FALSE(EscapeCommFunction(port, function)) << function;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY)) << function;
    }
    EXPECT_FALSE(EscapeCommFunction(port, 8));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(EscapeCommFunction(INVALID_HANDLE_VALUE, SETDTR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

} // namespace
