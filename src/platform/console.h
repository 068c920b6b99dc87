// Console output and the program's halt, the same on every platform.
#pragma once

#include "exit_codes.h"

// printf to standard output, flushed at once so that progress and device
// output appear immediately, also through a pipe.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void ConsolePrint(const char* format, ...);

// Writes raw bytes (device output in monitor mode) and flushes them.
void ConsoleWrite(const void* bytes, unsigned long length);

// Chooses the console encoding of the non-ASCII status lines: true when they
// should be written as UTF-8, false for GBK (code page 936). Windows consoles
// get GBK; elsewhere the locale's character set decides.
bool ConsoleWantsUtf8();

// The reaction to a fatal start-up error. In a run without arguments: do
// nothing further, use no CPU, and never exit; the user ends the process.
// Once HaltExits(true) was called (a command-line run), exit with the given
// code instead, so that a script learns what went wrong. Kept in its own
// library so that tests can provide a halt that returns control to them.
[[noreturn]] void Halt(ExitCode code);
void HaltExits(bool exits);
