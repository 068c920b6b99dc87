#include "console.h"

#include <cstdarg>
#include <cstdio>

void ConsolePrint(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void ConsoleWrite(const void* bytes, unsigned long length) {
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}
