#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "platform.h"

namespace console_platform {

// Standard output stays in text mode for the messages, which are written
// for it. The device's bytes must reach the console as they came, so they
// go out in binary mode: text mode would turn each LF into CR LF. Nothing
// stays buffered between calls, so the mode can change here. A console or
// pipe that does not take the bytes keeps the writer waiting here.
long Write(const void* bytes, size_t length, bool exactBytes, const char** reason) {
    const int descriptor = _fileno(stdout);
    const int previousMode = exactBytes ? _setmode(descriptor, _O_BINARY) : -1;
    const size_t written = std::fwrite(bytes, 1, length, stdout);
    const bool flushed = std::fflush(stdout) == 0;
    if (previousMode != -1) {
        _setmode(descriptor, previousMode);
    }
    if (written < length || !flushed) {
        *reason = std::strerror(errno);
        std::clearerr(stdout);
        return -1;
    }
    return static_cast<long>(written);
}

bool WaitWritable(int /*waitMs*/) {
    return true;
}

// Files and pipes keep the GBK bytes, which scripts and logs of Chinese
// Windows expect.
const char* ChineseBytes(const char* /*utf8*/, const char* gbk) {
    return gbk;
}

// A console shows UTF-16 text right under any code page; GBK bytes read
// right only under code page 936.
bool WideConsole() {
    DWORD mode = 0;
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool WriteToWideConsole(const char* utf8) {
    wchar_t text[256];
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text,
                                           static_cast<int>(sizeof text / sizeof text[0]));
    DWORD written = 0;
    return length > 1 && WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text,
                                       static_cast<DWORD>(length - 1), &written, nullptr);
}

FILE* OpenLogFile(const char* path, const char** reason) {
    // Text mode: one line end, as the system writes text files. A pipe that
    // nobody serves fails to open at once here.
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        *reason = std::strerror(errno);
    }
    return file;
}

} // namespace console_platform

void ConsoleOutlivesItsReaders() {
    // A closed pipe fails the write on Windows; nothing ends the process.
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
