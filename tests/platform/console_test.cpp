// The console's choice of encoding for the Chinese status lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console.h"

namespace {

// nl_langinfo(CODESET) names, as glibc, the BSDs and macOS spell them.
TEST(ConsoleTest, OnlyTheGbkFamilyOfCharacterSetsGetsGbk) {
    struct Case {
        const char* codeset;
        bool gbk;
    };
    const Case cases[] = {
        {"GBK", true},
        {"GB18030", true},
        {"GB2312", true},
        {"gb18030", true},
        {"EUC-CN", true},
        {"eucCN", true},
        {"UTF-8", false},
        {"utf8", false},
        {"ANSI_X3.4-1968", false}, // the C and POSIX locales
        {"US-ASCII", false},
        {"ISO-8859-1", false},
        {"BIG5", false},
        {"GB", false},
        {"GBKX", false},
        {"", false},
        {"GB18030-GB18030-GB18030", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodesetIsGbk(c.codeset), c.gbk) << (c.codeset ? c.codeset : "(null)");
    }
}

// The bytes a status line and the output after it put on standard output:
// each line from the start of the line, padded over a longer one before it,
// and erased before anything else is written.
TEST(ConsoleTest, AStatusLineIsErasedBeforeOtherOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        ConsoleShowStatus("abcdef");
        ConsoleShowStatus("xy");
        ConsolePrint("line %d\n", 1);
        ConsoleShowStatus("abc");
        ConsoleWriteDeviceBytes("dev", 3);
        ConsoleClearStatus(); // none shown: nothing to erase
        ConsoleShowStatus("s");
        ConsoleClearStatus();
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(count));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(output, "\rabcdef\rxy    \r      \rline 1\n\rabc\r   \rdev\rs\r \r");
}

// Runs body in a child whose standard output is a pipe; returns what it
// wrote there, and its exit status in *status.
template <typename Body> std::string OutputOfChild(Body body, int* status) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(count));
    }
    close(fds[0]);
    waitpid(child, status, 0);
    return output;
}

// The log: every line stamped and ended alike, whether its end was CR LF, LF
// or a lone CR; the lines that stand for a status line go there only; a
// status line never does.
TEST(ConsoleTest, TheLogStampsEveryLineAndEndsThemAlike) {
    char path[] = "/tmp/ysend-console-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int status = -1;
    const std::string output = OutputOfChild(
        [&path] {
            const char* reason = nullptr;
            if (!ConsoleOpenLog(path, &reason)) {
                _exit(2);
            }
            ConsoleShowStatus("status");
            ConsolePrint("own line\r\n");
            const char device[] = "dev\r\nrewritten\rin place\n\nopen";
            ConsoleWriteDeviceBytes(device, sizeof device - 1);
            ConsoleToLogOnly(true);
            ConsolePrint("\r\nlog only\n");
            ConsoleToLogOnly(false);
            ConsoleEndOutput(0);
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "\rstatus\r      \rown line\r\ndev\r\nrewritten\rin place\n\nopen\r\n");
    std::string log;
    FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    char buffer[512];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        log.append(buffer, count);
    }
    std::fclose(file);
    std::remove(path);
    // Each line: a stamp, then the text.
    std::string texts;
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        const std::string line = log.substr(start, end - start);
        EXPECT_EQ(line.rfind("[    0.", 0), 0u) << line;
        EXPECT_EQ(line.substr(10, 2), "] ") << line;
        texts += line.substr(12) + "|";
        start = end + 1;
    }
    EXPECT_EQ(start, log.size()) << log;
    EXPECT_EQ(texts, "own line|dev|rewritten|in place||open|log only|") << log;
}

// A log that cannot be written any more (a full disk) is closed with one
// line on standard output, also when a lone CR ended the line that failed,
// and the output goes on.
TEST(ConsoleTest, ALogThatFailsIsGivenUpWithOneLine) {
    for (const char* device : {"dev\rline\r\n", "dev\r\nline\r\n"}) {
        SCOPED_TRACE(device);
        int status = -1;
        const std::string output = OutputOfChild(
            [device] {
                const char* reason = nullptr;
                if (!ConsoleOpenLog("/dev/full", &reason)) {
                    _exit(2);
                }
                ConsoleWriteDeviceBytes(device, std::strlen(device));
                ConsolePrint("own\r\n");
                ConsoleEndOutput(0);
            },
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, "ysend: the log file cannot be written any more\r\n" +
                              std::string(device) + "own\r\n");
    }
}

// The device's control bytes reach standard output as they came; the log
// shows them as \xHH, all but tab and the line ends, so that showing the
// log replays no escape sequence and holds no NUL.
TEST(ConsoleTest, ControlBytesAreShownAsHexInTheLogOnly) {
    char path[] = "/tmp/ysend-console-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string device("\x1b[31mred\x1b[0m \x00\x07\x08\x7f\x1f tab\there \xe5\x9b\xba\r\n",
                             33);
    int status = -1;
    const std::string output = OutputOfChild(
        [&path, &device] {
            const char* reason = nullptr;
            if (!ConsoleOpenLog(path, &reason)) {
                _exit(2);
            }
            ConsoleWriteDeviceBytes(device.data(), device.size());
            ConsoleEndOutput(0);
        },
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, device);
    FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    char buffer[512];
    const size_t count = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::remove(path);
    const std::string log(buffer, count);
    ASSERT_GT(log.size(), 12u) << log;
    EXPECT_EQ(log.substr(12),
              "\\x1b[31mred\\x1b[0m \\x00\\x07\\x08\\x7f\\x1f tab\there \xe5\x9b\xba\n");
}

// A FIFO that no program reads: the open fails at once, saying so, instead
// of waiting for a reader for ever.
TEST(ConsoleTest, ALogFifoThatNobodyReadsFailsAtOnce) {
    char folder[] = "/tmp/ysend-console-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int status = -1;
    const std::string output = OutputOfChild(
        [&path] {
            alarm(10); // an open that waits ends the child instead of the test
            const char* reason = nullptr;
            if (ConsoleOpenLog(path.c_str(), &reason)) {
                _exit(2);
            }
            std::printf("%s", reason);
            std::fflush(stdout);
        },
        &status);
    std::remove(path.c_str());
    rmdir(folder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output, "it is a FIFO that no program reads; start its reader first");
}

} // namespace
