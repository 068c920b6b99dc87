// The console's choice of encoding for the Chinese status lines.
#include <gtest/gtest.h>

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

} // namespace
