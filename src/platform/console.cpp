#include "console.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using RunClock = std::chrono::steady_clock;

// The run begins when the process does.
const RunClock::time_point runStart = RunClock::now();

constexpr size_t STAMP_SIZE = 32;
constexpr size_t FORMAT_BUFFER_SIZE = 1024;
// ysend's own text that standard output has not taken yet. Far more than a
// run prints while a reader stalls; what does not fit is dropped.
constexpr size_t PENDING_CAPACITY = 64 * 1024;

struct StandardOutput {
    char pending[PENDING_CAPACITY];
    size_t pendingLength;
    // The next byte starts a line: the last byte of ysend's text or of the
    // device's output that was written or is pending was a line end.
    bool atLineStart = true;
    bool stampOwn;
    bool stampDevice;
    bool logOnly;
    size_t statusLength; // characters of the status line on screen; 0: none
    unsigned long long deviceBytesDropped;
    unsigned long long ownBytesDropped;
    bool failed;
    const char* failure;
};

struct LogFile {
    FILE* file;
    bool atLineStart = true;
    bool carriageReturn; // a CR came last: it ends the line unless an LF follows
    bool failed;
};

StandardOutput output;
LogFile logFile;

// "[   12.345] ": the time since the run began.
void FormatStamp(char stamp[STAMP_SIZE]) {
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(RunClock::now() - runStart).count();
    std::snprintf(stamp, STAMP_SIZE, "[%5lld.%03lld] ", ms / 1000, ms % 1000);
}

// ---- the log file

void LogFailed();

void LogLineEnd() {
    if (logFile.atLineStart) {
        char stamp[STAMP_SIZE];
        FormatStamp(stamp);
        std::fputs(stamp, logFile.file);
    }
    std::fputc('\n', logFile.file);
    logFile.atLineStart = true;
    if (std::fflush(logFile.file) != 0) {
        LogFailed();
    }
}

// Every line of the log ends in one way: a CR LF, a lone LF and a lone CR
// (a line rewritten in place on a terminal) all end a line.
void ToLog(const void* bytes, size_t length) {
    if (logFile.file == nullptr) {
        return;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length && logFile.file != nullptr; ++i) {
        const unsigned char byte = p[i];
        if (byte == '\r') {
            logFile.carriageReturn = true;
            continue;
        }
        if (logFile.carriageReturn) {
            logFile.carriageReturn = false;
            if (byte != '\n') {
                LogLineEnd();
                if (logFile.file == nullptr) {
                    return; // it could not be written, and is closed
                }
            }
        }
        if (byte == '\n') {
            LogLineEnd();
            continue;
        }
        if (logFile.atLineStart) {
            char stamp[STAMP_SIZE];
            FormatStamp(stamp);
            std::fputs(stamp, logFile.file);
            logFile.atLineStart = false;
        }
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            // The device's escape sequences and NULs, shown rather than
            // replayed by whoever shows the log.
            std::fprintf(logFile.file, "\\x%02x", byte);
        } else {
            std::fputc(byte, logFile.file);
        }
    }
}

void EndLog() {
    if (logFile.file == nullptr) {
        return;
    }
    if (logFile.carriageReturn || !logFile.atLineStart) {
        logFile.carriageReturn = false;
        LogLineEnd();
    }
}

// ---- standard output

void MarkFailed(const char* reason) {
    output.failed = true;
    output.failure = reason;
    output.pendingLength = 0;
}

// Writes what is pending as far as standard output takes it now. True when
// nothing is left.
bool FlushPending() {
    while (output.pendingLength > 0 && !output.failed) {
        const char* reason = nullptr;
        const long written =
            console_platform::Write(output.pending, output.pendingLength, false, &reason);
        if (written < 0) {
            MarkFailed(reason);
            break;
        }
        if (written == 0) {
            return false;
        }
        const auto taken = static_cast<size_t>(written);
        std::memmove(output.pending, output.pending + taken, output.pendingLength - taken);
        output.pendingLength -= taken;
    }
    return true;
}

void Queue(const char* bytes, size_t length) {
    if (output.failed) {
        return;
    }
    if (length > PENDING_CAPACITY - output.pendingLength) {
        output.ownBytesDropped += length;
        return;
    }
    std::memcpy(output.pending + output.pendingLength, bytes, length);
    output.pendingLength += length;
}

// ysend's own text, with a time stamp in front of each line when asked for.
void QueueOwnText(const char* text, size_t length) {
    size_t start = 0;
    while (start < length) {
        if (output.atLineStart && output.stampOwn) {
            char stamp[STAMP_SIZE];
            FormatStamp(stamp);
            Queue(stamp, std::strlen(stamp));
        }
        const void* lineEnd = std::memchr(text + start, '\n', length - start);
        const size_t end = lineEnd != nullptr
                               ? static_cast<size_t>(static_cast<const char*>(lineEnd) - text) + 1
                               : length;
        Queue(text + start, end - start);
        output.atLineStart = text[end - 1] == '\n';
        start = end;
    }
}

// Once standard output takes text again: what was dropped, on a line of
// its own.
void QueueDropNotice() {
    if (output.deviceBytesDropped == 0 && output.ownBytesDropped == 0) {
        return;
    }
    if (!output.atLineStart) {
        QueueOwnText("\r\n", 2);
    }
    char line[128];
    if (output.deviceBytesDropped > 0) {
        std::snprintf(line, sizeof line,
                      "... %llu bytes of device output dropped: the console did not keep up\r\n",
                      output.deviceBytesDropped);
        output.deviceBytesDropped = 0;
        QueueOwnText(line, std::strlen(line));
    }
    if (output.ownBytesDropped > 0) {
        std::snprintf(line, sizeof line,
                      "... %llu bytes of ysend's messages dropped: the console did not keep up\r\n",
                      output.ownBytesDropped);
        output.ownBytesDropped = 0;
        QueueOwnText(line, std::strlen(line));
    }
}

// Standard output is ready for more: nothing pending, and the line about
// dropped output, if one is due, written.
bool CaughtUp() {
    if (!FlushPending()) {
        return false;
    }
    if (output.deviceBytesDropped == 0 && output.ownBytesDropped == 0) {
        return true;
    }
    // Only once it takes output again: until then the count goes on.
    if (!console_platform::WaitWritable(0)) {
        return false;
    }
    QueueDropNotice();
    return FlushPending();
}

// Writes bytes of the device's output directly; what standard output does
// not take now is dropped. Returns false once something was dropped.
bool WriteDeviceRun(const unsigned char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const char* reason = nullptr;
        const long written = console_platform::Write(bytes + done, length - done, true, &reason);
        if (written < 0) {
            MarkFailed(reason);
            return false;
        }
        if (written == 0) {
            output.deviceBytesDropped += length - done;
            return false;
        }
        done += static_cast<size_t>(written);
        output.atLineStart = bytes[done - 1] == '\n';
    }
    return true;
}

void DeviceBytesToStandardOutput(const unsigned char* bytes, size_t length) {
    if (output.failed) {
        return;
    }
    if (!CaughtUp()) {
        output.deviceBytesDropped += length;
        return;
    }
    if (!output.stampDevice) {
        WriteDeviceRun(bytes, length);
        return;
    }
    size_t start = 0;
    while (start < length) {
        if (output.atLineStart) {
            char stamp[STAMP_SIZE];
            FormatStamp(stamp);
            const char* reason = nullptr;
            const size_t stampLength = std::strlen(stamp);
            const long written = console_platform::Write(stamp, stampLength, false, &reason);
            if (written < 0) {
                MarkFailed(reason);
                return;
            }
            if (written > 0) {
                output.atLineStart = false;
            }
            if (static_cast<size_t>(written) < stampLength) {
                output.deviceBytesDropped += length - start;
                return;
            }
        }
        const void* lineEnd = std::memchr(bytes + start, '\n', length - start);
        const size_t end =
            lineEnd != nullptr
                ? static_cast<size_t>(static_cast<const unsigned char*>(lineEnd) - bytes) + 1
                : length;
        if (!WriteDeviceRun(bytes + start, end - start)) {
            output.deviceBytesDropped += length - end;
            return;
        }
        start = end;
    }
}

void WriteSpaces(char* line, size_t* length, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        line[(*length)++] = ' ';
    }
}

// Whoever reads ysend's own text as it is printed (ConsoleOnOwnText).
void (*ownTextSeen)(const char* text, size_t length) = nullptr;

// ysend's own text, to standard output and the log as set.
void OwnText(const char* text, size_t length) {
    if (ownTextSeen != nullptr) {
        ownTextSeen(text, length);
    }
    if (output.logOnly) {
        ToLog(text, length);
        return;
    }
    ConsoleClearStatus();
    ToLog(text, length);
    if (output.failed) {
        return;
    }
    QueueOwnText(text, length);
    FlushPending();
}

void LogFailed() {
    std::fclose(logFile.file);
    logFile.file = nullptr;
    if (!logFile.failed) {
        logFile.failed = true;
        const char line[] = "ysend: the log file cannot be written any more\r\n";
        OwnText(line, sizeof line - 1);
    }
}

} // namespace

void ConsoleShowStatus(const char* line) {
    if (output.failed || !CaughtUp()) {
        return; // the console is behind: no status until it has caught up
    }
    const size_t length = std::strlen(line);
    char text[FORMAT_BUFFER_SIZE];
    size_t textLength = 0;
    text[textLength++] = '\r';
    const size_t shown = length < sizeof text / 2 ? length : sizeof text / 2;
    std::memcpy(text + textLength, line, shown);
    textLength += shown;
    if (shown < output.statusLength) {
        WriteSpaces(text, &textLength, output.statusLength - shown); // over a longer one
    }
    Queue(text, textLength);
    FlushPending();
    output.statusLength = shown > output.statusLength ? shown : output.statusLength;
}

void ConsoleClearStatus() {
    if (output.statusLength == 0) {
        return;
    }
    char text[FORMAT_BUFFER_SIZE];
    size_t textLength = 0;
    text[textLength++] = '\r';
    WriteSpaces(text, &textLength, output.statusLength);
    text[textLength++] = '\r';
    output.statusLength = 0;
    Queue(text, textLength);
    FlushPending();
}

void ConsolePrint(const char* format, ...) {
    char buffer[FORMAT_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer) {
        OwnText(buffer, static_cast<size_t>(length));
    } else if (length >= 0) {
        // Longer texts, such as --help's, are rare: they get a block of
        // their own.
        auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) {
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
            OwnText(text, static_cast<size_t>(length));
            std::free(text);
        }
    }
    va_end(again);
}

void ConsoleWriteDeviceBytes(const void* bytes, size_t length) {
    ConsoleClearStatus();
    ToLog(bytes, length);
    DeviceBytesToStandardOutput(static_cast<const unsigned char*>(bytes), length);
}

void ConsolePrintChineseLine(const char* utf8, const char* gbk) {
    const char* bytes = console_platform::ChineseBytes(utf8, gbk);
    if (!output.logOnly && !output.failed && console_platform::WideConsole()) {
        ConsoleClearStatus();
        if (output.atLineStart && output.stampOwn) {
            char stamp[STAMP_SIZE];
            FormatStamp(stamp);
            Queue(stamp, std::strlen(stamp));
            output.atLineStart = false;
        }
        if (CaughtUp() && console_platform::WriteToWideConsole(utf8)) {
            ToLog(bytes, std::strlen(bytes));
            const size_t length = std::strlen(utf8);
            output.atLineStart = length > 0 && utf8[length - 1] == '\n';
            return;
        }
    }
    OwnText(bytes, std::strlen(bytes));
}

void ConsoleOnOwnText(void (*seen)(const char* text, size_t length)) {
    ownTextSeen = seen;
}

void ConsoleToLogOnly(bool logOnly) {
    output.logOnly = logOnly;
}

void ConsoleStampLines(bool own, bool device) {
    output.stampOwn = own;
    output.stampDevice = device;
}

int ConsoleOpenLog(const char* path, const char** reason) {
    FILE* file = console_platform::OpenLogFile(path, reason);
    if (file == nullptr) {
        return 0;
    }
    if (logFile.file != nullptr) {
        std::fclose(logFile.file);
    }
    logFile = LogFile{};
    logFile.file = file;
    return 1;
}

int ConsoleFlush(int waitMs) {
    const RunClock::time_point deadline = RunClock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (output.failed) {
            return 1;
        }
        if (CaughtUp()) {
            return 1;
        }
        int wait = waitMs;
        if (waitMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RunClock::now())
                    .count();
            if (left <= 0) {
                return 0;
            }
            wait = static_cast<int>(left);
        }
        if (waitMs == 0 || !console_platform::WaitWritable(wait)) {
            return 0;
        }
    }
}

void ConsoleEndOutput(int waitMs) {
    ConsoleClearStatus();
    EndLog();
    if (!output.failed) {
        if (!output.atLineStart) {
            QueueOwnText("\r\n", 2);
        }
        if (output.deviceBytesDropped > 0 || output.ownBytesDropped > 0) {
            // Said now, if the console takes it in time.
            FlushPending();
        }
    }
    ConsoleFlush(waitMs);
}

int ConsoleOutputFailed(const char** reason) {
    if (output.failed) {
        *reason = output.failure != nullptr ? output.failure : "unknown error";
    }
    return output.failed ? 1 : 0;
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
