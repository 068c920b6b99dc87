#include "console.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The GBK bytes read right only on a terminal whose locale uses GBK or a
// character set of its family. Any other locale gets UTF-8: the C locale of
// containers and CI images usually sits in front of a UTF-8 terminal, where
// GBK would be garbage. Decided once, from the environment.
bool LocaleShowsGbk() {
    static int showsGbk = -1;
    if (showsGbk < 0) {
        // Look at the environment's locale, then put the C library's back, so
        // that nothing else in the program changes behaviour.
        char previous[64] = "C";
        if (const char* current = std::setlocale(LC_CTYPE, nullptr)) {
            std::snprintf(previous, sizeof previous, "%s", current);
        }
        showsGbk = std::setlocale(LC_CTYPE, "") != nullptr && CodesetIsGbk(nl_langinfo(CODESET));
        std::setlocale(LC_CTYPE, previous);
    }
    return showsGbk == 1;
}

} // namespace

void ConsolePrintChineseLine(const char* utf8, const char* gbk) {
    ConsolePrint("%s", LocaleShowsGbk() ? gbk : utf8);
}

void ConsoleWrite(const void* bytes, unsigned long length) {
    ConsoleClearStatus();
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}

int ConsoleIsTerminal() {
    return isatty(STDOUT_FILENO) ? 1 : 0;
}

int ConsoleColumns() {
    struct winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}
