#include "console.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>

// A terminal on a UTF-8 locale shows GBK bytes as garbage, so the status
// lines follow the locale's character set; any other locale gets the GBK
// bytes a Windows console would show.
bool ConsoleWantsUtf8() {
    static int wantsUtf8 = -1;
    if (wantsUtf8 < 0) {
        std::setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        wantsUtf8 = codeset != nullptr &&
                    (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    }
    return wantsUtf8 == 1;
}

void ConsoleWrite(const void* bytes, unsigned long length) {
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}
