#include "console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

// The status lines are GBK bytes on Windows, as a Chinese-locale console
// (code page 936) shows them.
bool ConsoleWantsUtf8() {
    return false;
}

// Standard output stays in text mode for the messages, which are written
// for it. The device's bytes must reach the console as they came, so they
// go out in binary mode: text mode would turn each LF into CR LF. Everything
// printed before was flushed already, so the mode can change here.
void ConsoleWrite(const void* bytes, unsigned long length) {
    std::fflush(stdout);
    int descriptor = _fileno(stdout);
    int previousMode = _setmode(descriptor, _O_BINARY);
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
    if (previousMode != -1) {
        _setmode(descriptor, previousMode);
    }
}
