// The texts of the conversation's steps and of --until, as typed, turned
// into the bytes they stand for: the escapes (\r \n \t \\ \xHH) and the
// placeholders ({size} {size_hex} {crc32} {name}). Bytes in, bytes out:
// nothing here prints or touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

// What the placeholders of a text stand for: the file sent (with a batch,
// the last one).
struct PlaceholderValues {
    uint32_t size;    // {size} in decimal, {size_hex} in lowercase hex without 0x
    uint32_t crc32;   // {crc32}: 8 lowercase hex digits
    const char* name; // {name}: the name that block 0 carries
};

// The bytes of an expanded text as a line may show them: printable ASCII as
// it is, a backslash as \\, CR, LF and tab as \r, \n and \t, any other
// byte as \xHH; cut to capacity - 1 bytes (never inside an escape) and
// ended by a NUL. The inverse of the escapes, for the lines that name what
// was seen.
void ShowTextBytes(const uint8_t* text, uint32_t length, char* shown, size_t capacity);

// A digit's value in base (up to 16, letters in either case), or -1 when
// c is no digit of it.
int DigitValue(char c, int base);

// Expands the escapes of a text option (\r, \n, \t, \\, \xHH) into
// text, at most capacity - 1 bytes, and ends it with a NUL. 1 with *length
// set; 0 with *problem saying what is wrong (an unknown escape, a lone
// backslash at the end, \x without two hex digits, too long). Braces are
// copied as they are.
int ExpandTextEscapes(const char* given, uint8_t* text, uint32_t capacity, uint32_t* length,
                      const char** problem);

// The bytes of a file's name that a command line reads as syntax rather
// than as part of a word: a second command (; | &), a variable ($), a
// command's output (`), a quote (' ").
constexpr char COMMAND_SYNTAX_BYTES[] = ";$`|&'\"";

// ExpandTextEscapes, with the placeholders {size}, {size_hex}, {crc32} and
// {name} filled in from values. Any other brace, and one that an escape
// wrote (\x7b), is a brace. A value that holds a control byte (below 0x20,
// or 0x7F) or one of COMMAND_SYNTAX_BYTES is refused, since the text would
// type more than the value (a file named "fw.bin\nbootm" would type two
// commands): 0, with *problem naming the placeholder and the byte.
int ExpandText(const char* given, const PlaceholderValues& values, uint8_t* text, uint32_t capacity,
               uint32_t* length, const char** problem);
