// Lookup and update of keys in sections of the settings file "Config.ini".
//
// The file is read line by line into a 512-byte buffer; a line longer than
// 511 bytes is handled as several lines of at most 511 bytes. A blank is any
// byte from 0x01 to 0x20. Section names and keys match without regard to the
// case of ASCII letters. Nothing here allocates memory or prints anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Relative to the working directory.
constexpr char INI_FILE_NAME[] = "Config.ini";
// The settings file's name with its last character replaced by "~": the new
// contents are written here first and then moved over the settings file.
constexpr char INI_TEMPORARY_FILE_NAME[] = "Config.in~";
constexpr size_t INI_LINE_SIZE = 512;

enum CopyMode {
    COPY_PLAIN = 0,         // bytes unchanged
    COPY_ADD_QUOTES = 1,    // enclosed in double quotes, a backslash before each double quote
    COPY_REMOVE_QUOTES = 2, // each pair "" or \" becomes one double quote
};

// Copies source into destination, writing at most size bytes, the NUL
// included (size is at least 1). Returns destination.
char* IniCopyText(char* destination, const char* source, size_t size, CopyMode mode);

// Cuts a comment off a raw value, trims its trailing blanks and strips the
// double quotes that enclose it, changing value in place. Returns the start
// of the cleaned value and sets *mode to the mode that copies it out.
char* IniCleanValue(char* value, CopyMode* mode);

// Searches file, from its current position, for key in the first section
// named section, and copies the cleaned value into destination. Returns 1
// when found, 0 otherwise (destination is then untouched). On success
// *keyLinePosition, when asked for, holds the offset of the key line's first
// byte, and the file stands just after that line.
int IniFindValue(FILE* file, const char* section, const char* key, char* destination, size_t size,
                 long* keyLinePosition);

// Reads a value from "Config.ini"; the default text is used when the file or
// the key is missing. destination always ends up NUL-terminated.
void IniGetString(const char* section, const char* key, const char* defaultText, char* destination,
                  size_t size);

// Reads a number from "Config.ini": hexadecimal when the value's second byte
// is x or X, decimal otherwise, clamped to 32 bits. defaultValue is used only
// when the value is missing or empty.
int32_t IniGetLong(const char* section, const char* key, int32_t defaultValue);

// Builds the key line key=value CR LF in line (INI_LINE_SIZE bytes), quoting
// the value where it needs it, and writes it to output when given. Returns
// the line's length, at most 511.
size_t IniFormatKeyLine(char* line, const char* key, const char* value, FILE* output);

// Copies the *cacheLength bytes that start at *cacheStart in source to
// temporary, through line, and advances the run past them: *cacheStart moves
// to the end of the run and *cacheLength becomes 0. Returns 1 when more than
// two bytes were written and the last two were CR LF, 0 otherwise, and -1
// when the run could not be read back or written.
int IniFlushCache(char* line, size_t* cacheLength, FILE* source, FILE* temporary, long* cacheStart);

// Sets key in section of "Config.ini" to value, creating the file, the
// section or the key as needed; every other byte of the file is kept.
// Returns 1 on success (also when nothing had to change), 0 on failure, in
// which case "Config.ini" is as it was.
int IniPutString(const char* section, const char* key, const char* value);
