// The console's choice of encoding for the Chinese status lines.
#include <gtest/gtest.h>

#include <string>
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

} // namespace
