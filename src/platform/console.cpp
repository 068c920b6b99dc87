#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

size_t statusLength; // characters of the status line on screen; 0: none

void WriteSpaces(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::fputc(' ', stdout);
    }
}

} // namespace

void ConsoleShowStatus(const char* line) {
    const size_t length = std::strlen(line);
    std::fputc('\r', stdout);
    std::fputs(line, stdout);
    if (length < statusLength) {
        WriteSpaces(statusLength - length); // over the rest of a longer one
    }
    statusLength = length > statusLength ? length : statusLength;
    std::fflush(stdout);
}

void ConsoleClearStatus() {
    if (statusLength == 0) {
        return;
    }
    std::fputc('\r', stdout);
    WriteSpaces(statusLength);
    std::fputc('\r', stdout);
    std::fflush(stdout);
    statusLength = 0;
}

void ConsolePrint(const char* format, ...) {
    ConsoleClearStatus();
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

bool CodesetIsGbk(const char* codeset) {
    if (codeset == nullptr) {
        return false;
    }
    // The spellings differ between systems (GB18030, gb18030, EUC-CN, eucCN):
    // compare upper-cased, without "-" and "_".
    char name[16];
    size_t length = 0;
    for (const char* c = codeset; *c != '\0'; ++c) {
        if (*c == '-' || *c == '_') {
            continue;
        }
        if (length + 1 == sizeof name) {
            return false;
        }
        name[length++] = *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    name[length] = '\0';
    static const char* const GBK_NAMES[] = {"GBK", "GB18030", "GB2312", "EUCCN"};
    for (const char* gbkName : GBK_NAMES) {
        if (std::strcmp(name, gbkName) == 0) {
            return true;
        }
    }
    return false;
}
