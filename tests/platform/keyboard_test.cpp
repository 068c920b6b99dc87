// The raw keyboard of terminal mode on a real pseudo-terminal: keys as they
// are typed, Ctrl-C as a byte, and the terminal's modes put back on every
// way out of the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "keyboard.h"

namespace {

bool SameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Reads what is there within waitMs.
std::string ReadAvailable(int fd, int waitMs) {
    std::string text;
    pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, waitMs) == 1 && (ready.revents & POLLIN) != 0) {
        char buffer[256];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
        waitMs = 50;
    }
    return text;
}

// A child process whose standard input is the slave of a fresh
// pseudo-terminal; the test types on the master side. The child tells the
// test through `report` (a pipe) what it saw.
class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0) << std::strerror(errno);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        NewReportPipe();
    }

    void NewReportPipe() {
        if (report >= 0) {
            close(report);
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        report = fds[0];
        childReport = fds[1];
    }

    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (int fd : {master, slave, report, childReport}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Runs body in the child, which then exits with body's result.
    void StartChild(const std::function<int(int report)>& body) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCoreFile = {0, 0};
            setrlimit(RLIMIT_CORE, &noCoreFile);
            dup2(slave, STDIN_FILENO);
            close(master); // the test's side alone, so that closing it hangs up
            close(report);
            _exit(body(childReport));
        }
        close(childReport);
        childReport = -1;
    }

    // Exit code, or 128 + signal.
    int WaitChild() {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    termios ModesNow() {
        termios now = {};
        EXPECT_EQ(tcgetattr(slave, &now), 0);
        return now;
    }

    int master = -1;
    int slave = -1;
    int report = -1;
    int childReport = -1;
    pid_t child = -1;
    termios before = {};
};

// The child goes raw, says "raw", then reports each batch of keys it reads
// until it has `expected` bytes.
int ReportKeys(int reportFd, size_t expected) {
    if (StartRawKeyboard() != 1) {
        return 10;
    }
    if (write(reportFd, "raw\n", 4) != 4) {
        return 11;
    }
    std::string keys;
    for (int polls = 0; keys.size() < expected && polls < 500; ++polls) {
        uint8_t buffer[64];
        const int count = ReadTypedKeys(buffer, sizeof buffer);
        if (count < 0) {
            return 12;
        }
        keys.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
        usleep(10000);
    }
    if (write(reportFd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        return 13;
    }
    RestoreKeyboard();
    return 0;
}

TEST_F(KeyboardTest, KeysArriveAsTypedWithoutEchoAndCtrlCIsAByte) {
    const std::string typed = "ab\x03\r\x1a\x1c\x11\x13z";
    StartChild([&](int reportFd) { return ReportKeys(reportFd, typed.size()); });
    ASSERT_EQ(ReadAvailable(report, 5000), "raw\n");
    termios raw = ModesNow();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag, before.c_oflag); // ysend's own lines look as before
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // No Enter needed, no signal from Ctrl-C, Ctrl-Z or Ctrl-\, no flow
    // control from Ctrl-Q and Ctrl-S, CR stays CR.
    EXPECT_EQ(ReadAvailable(report, 5000), typed);
    EXPECT_EQ(WaitChild(), 0);
    EXPECT_EQ(ReadAvailable(master, 100), "") << "the keys were echoed";
    EXPECT_TRUE(SameModes(ModesNow(), before));
}

// Every way out puts the modes back: exit() without RestoreKeyboard, the
// signals that end a process, a crash.
TEST_F(KeyboardTest, ModesComeBackOnEveryWayOut) {
    const struct {
        const char* name;
        int how; // 0: exit(7), else a signal raised by the child itself
        int status;
    } cases[] = {
        {"exit", 0, 7},
        {"SIGHUP", SIGHUP, 128 + SIGHUP},
        {"SIGQUIT", SIGQUIT, 128 + SIGQUIT},
        {"SIGABRT", SIGABRT, 128 + SIGABRT},
        {"SIGSEGV", SIGSEGV, 128 + SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewReportPipe();
        const int how = c.how;
        StartChild([&](int) {
            if (StartRawKeyboard() != 1) {
                return 10;
            }
            termios raw = {};
            tcgetattr(STDIN_FILENO, &raw);
            if ((raw.c_lflag & ICANON) != 0) {
                return 11;
            }
            if (how == 0) {
                std::exit(7);
            }
            raise(how);
            return 12;
        });
        EXPECT_EQ(WaitChild(), c.status);
        EXPECT_TRUE(SameModes(ModesNow(), before));
    }
}

TEST_F(KeyboardTest, AHungUpTerminalEndsTheInput) {
    StartChild([&](int reportFd) {
        if (StartRawKeyboard() != 1 || write(reportFd, "raw\n", 4) != 4) {
            return 10;
        }
        close(slave);
        for (int polls = 0; polls < 500; ++polls) {
            uint8_t buffer[16];
            if (ReadTypedKeys(buffer, sizeof buffer) < 0) {
                return 0;
            }
            usleep(10000);
        }
        return 11;
    });
    ASSERT_EQ(ReadAvailable(report, 5000), "raw\n");
    close(slave);
    slave = -1;
    close(master);
    master = -1;
    EXPECT_EQ(WaitChild(), 0);
}

TEST(KeyboardNoTerminal, APipeIsNoKeyboard) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    EXPECT_EQ(KeyboardIsTerminal(), 0);
    EXPECT_EQ(StartRawKeyboard(), 0);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
