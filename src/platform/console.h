// Console output and the program's halt, the same on every platform.
//
// Every line ysend prints, its own and the device's, passes through here:
// the time stamps at the start of lines and the log file are one mechanism.
// Standard output is written without waiting: what it cannot take now is
// kept (ysend's own text) or dropped and counted (the device's output), so
// that a reader that stalls never holds up a deadline.
#pragma once

#include <cstddef>
#include <cstdio>

// printf to standard output, at once, so that progress and device output
// appear immediately, also through a pipe.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void ConsolePrint(const char* format, ...);

// Writes the device's bytes exactly as they came. When standard output does
// not take them now, they are dropped and counted; once it takes output
// again, one line says so: "... N bytes of device output dropped: the
// console did not keep up".
void ConsoleWriteDeviceBytes(const void* bytes, size_t length);

// A status line rewritten in place, such as a transfer's progress on a
// terminal: written from the start of the line over the previous one. Any
// other output first erases it, so the two never mix and a transcript keeps
// only the other lines. It never goes to the log.
void ConsoleShowStatus(const char* line);
void ConsoleClearStatus();

// Hands every piece of ysend's own text, as it is printed (also where it
// goes to the log only), to seen as well: the event stream (--json) takes
// the outcome's words from there. nullptr: nobody.
void ConsoleOnOwnText(void (*seen)(const char* text, size_t length));

// While set, ConsolePrint writes to the log only: the lines that stand in
// the log for a status line shown in place.
void ConsoleToLogOnly(bool logOnly);

// Time stamps, "[   12.345] " (seconds since the run began), in front of
// each line on standard output: of ysend's own lines when own is set, of
// the device's when device is set. Both off at start.
void ConsoleStampLines(bool own, bool device);

// From now on everything standard output shows also goes to the file at
// path, appended, every line with its time stamp, with one kind of line
// end, without status lines, flushed at each line end. Control bytes other
// than tab, CR and LF are written there as \xHH, so that showing the log
// replays no escape sequence of the device's (standard output keeps them).
// The open never waits (a FIFO that nobody reads fails). Returns 1, or 0
// with the reason in *reason.
int ConsoleOpenLog(const char* path, const char** reason);

// Writes what standard output did not take yet, waiting for it up to
// waitMs milliseconds (0: not at all; a negative value: as long as it
// takes). Returns 1 when nothing is left to write.
int ConsoleFlush(int waitMs);

// The end of a command-line run's output: the line that the output left
// open is ended, so that the last byte is a line end; the line about
// dropped device output comes if it is due; then ConsoleFlush(waitMs).
void ConsoleEndOutput(int waitMs);

// Once a write to standard output failed (closed, disk full): 1, with the
// system's reason in *reason. Output after such a failure is dropped.
int ConsoleOutputFailed(const char** reason);

// A reader of standard output (or of the log, a FIFO) that goes away never
// ends the process: the writes fail instead (and the output is dropped, see
// ConsoleOutputFailed), so that a transfer under way still reaches its end
// and the receiver is not left waiting. On POSIX the broken pipe's signal
// is ignored from here on; Windows has none.
void ConsoleOutlivesItsReaders();

// 1 when standard output is a terminal (a console on Windows), else 0.
int ConsoleIsTerminal();

// The width in columns of the terminal on standard output; 0 when unknown.
int ConsoleColumns();

// Prints a line of Chinese text, given as UTF-8 and as GBK (code page 936)
// bytes, so that it reads right where it is shown. On Windows a console gets
// it as UTF-16 through WriteConsoleW, whatever its code page, and a file or
// pipe gets the GBK bytes. Elsewhere a locale whose character set holds GBK
// text gets the GBK bytes, and every other locale, C and POSIX included, the
// UTF-8 ones. The log gets the bytes a file would get. Also for other text
// beyond ASCII that GBK holds.
void ConsolePrintChineseLine(const char* utf8, const char* gbk);

// True when a locale's character set (as nl_langinfo(CODESET) names it) is
// GBK or one that includes it or is included in it: GBK, GB18030, GB2312
// (EUC-CN). Letter case, "-" and "_" do not matter.
bool CodesetIsGbk(const char* codeset);

// The reaction to a fatal start-up error. In a run without arguments: do
// nothing further, use no CPU, and never exit; the user ends the process.
// Once HaltExits(true) was called (a command-line run), exit with the given
// code instead, so that a script learns what went wrong. Kept in its own
// library so that tests can provide a halt that returns control to them.
[[noreturn]] void Halt(int code);
void HaltExits(bool exits);
// Called with the code right before Halt exits (the event stream's last
// line); nullptr: nothing.
void HaltCallsFirst(void (*beforeExit)(int code));

// The platform's part, used by console.cpp only.
namespace console_platform {
// Writes to standard output as much of bytes as it takes without waiting.
// exactBytes: the device's bytes, which no text mode may translate. Returns
// the count written, or -1 when the write failed (*reason: the system's
// text).
long Write(const void* bytes, size_t length, bool exactBytes, const char** reason);
// Waits up to waitMs (negative: for ever) until standard output takes a
// write; true when it does.
bool WaitWritable(int waitMs);
// Opens the log for appending, created when it does not exist, without
// waiting for anything: a FIFO that no program reads fails at once. Returns
// the file, or nullptr with *reason saying why.
FILE* OpenLogFile(const char* path, const char** reason);
// Which of the two encodings a file or pipe gets.
const char* ChineseBytes(const char* utf8, const char* gbk);
// True when standard output is a console that shows wide text whatever its
// code page; WriteToWideConsole then shows utf8 there, and returns false
// when that failed and nothing was written.
bool WideConsole();
bool WriteToWideConsole(const char* utf8);
} // namespace console_platform
