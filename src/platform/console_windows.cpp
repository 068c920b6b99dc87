#include "console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "platform.h"

// A console shows UTF-16 text right under any code page; GBK bytes read
// right only under code page 936. Files and pipes keep the GBK bytes, which
// scripts and logs of Chinese Windows expect.
void ConsolePrintChineseLine(const char* utf8, const char* gbk) {
    ConsoleClearStatus();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
        wchar_t text[128];
        int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text,
                                         static_cast<int>(sizeof text / sizeof text[0]));
        DWORD written = 0;
        // What was printed before must come first.
        std::fflush(stdout);
        if (length > 1 &&
            WriteConsoleW(output, text, static_cast<DWORD>(length - 1), &written, nullptr)) {
            return;
        }
    }
    ConsolePrint("%s", gbk);
}

// Standard output stays in text mode for the messages, which are written
// for it. The device's bytes must reach the console as they came, so they
// go out in binary mode: text mode would turn each LF into CR LF. Everything
// printed before was flushed already, so the mode can change here.
void ConsoleWrite(const void* bytes, unsigned long length) {
    ConsoleClearStatus();
    std::fflush(stdout);
    int descriptor = _fileno(stdout);
    int previousMode = _setmode(descriptor, _O_BINARY);
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
    if (previousMode != -1) {
        _setmode(descriptor, previousMode);
    }
}

int ConsoleIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? 1 : 0;
}

int ConsoleColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}
