// The keyboard of terminal mode: standard input, when it is a terminal (a
// console on Windows), with each key delivered as it is typed.
#pragma once

#include <cstdint>

// 1 when standard input is a terminal or console, else 0.
int KeyboardIsTerminal();

// Raw keys from now on: no echo, no line editing, and no signal from a key,
// so that Ctrl-C arrives as the byte 0x03. The modes found are put back by
// RestoreKeyboard and on every other way out of the process: exit, a fatal
// signal, a crash. Ctrl-C and SIGTERM sent from elsewhere are left to
// interrupt.h, whose flag the caller watches. Returns 1, or 0 when the modes
// could not be set (nothing changed then).
int StartRawKeyboard();

// Puts back the modes that StartRawKeyboard found; nothing when they are in
// place already.
void RestoreKeyboard();

// Copies the bytes typed so far into keys, without waiting. Returns their
// count, 0 when none was typed, or -1 when the input has ended (the
// terminal hung up).
int ReadTypedKeys(uint8_t* keys, int capacity);
