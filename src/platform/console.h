// Console output and the program's halt, the same on every platform.
#pragma once

// printf to standard output, flushed at once so that progress and device
// output appear immediately, also through a pipe.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void ConsolePrint(const char* format, ...);

// Writes raw bytes (device output in monitor mode) and flushes them.
void ConsoleWrite(const void* bytes, unsigned long length);

// A status line rewritten in place, such as a transfer's progress on a
// terminal: written from the start of the line over the previous one. Any
// other output first erases it, so the two never mix and a transcript keeps
// only the other lines.
void ConsoleShowStatus(const char* line);
void ConsoleClearStatus();

// 1 when standard output is a terminal (a console on Windows), else 0.
int ConsoleIsTerminal();

// The width in columns of the terminal on standard output; 0 when unknown.
int ConsoleColumns();

// Prints a line of Chinese text, given as UTF-8 and as GBK (code page 936)
// bytes, so that it reads right where it is shown. On Windows a console gets
// it as UTF-16 through WriteConsoleW, whatever its code page, and a file or
// pipe gets the GBK bytes. Elsewhere a locale whose character set holds GBK
// text gets the GBK bytes, and every other locale, C and POSIX included, the
// UTF-8 ones.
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
