// Lookup and update of keys in sections of the settings file "Config.ini".
//
// The file is read line by line into a 512-byte buffer; a line longer than
// 511 bytes is handled as several lines of at most 511 bytes. A blank is any
// byte from 0x01 to 0x20. Section names and keys match without regard to the
// case of ASCII letters. A UTF-8 byte order mark at the start of the file is
// skipped, and kept when the file is written back; a file that starts with a
// UTF-16 byte order mark is neither read nor written. Nothing here allocates
// memory or prints anything: results tell the caller what to report.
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
// Paths that links lead to.
constexpr size_t INI_PATH_SIZE = 4096;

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

// What a settings file's name leads to, for IniCheckFile.
enum IniFileState {
    INI_FILE_ABSENT = 0,        // nothing of that name
    INI_FILE_READABLE = 1,      // a regular file, directly or through links, that opens
    INI_FILE_UTF16 = 2,         // starts with a UTF-16 byte order mark: not readable here
    INI_FILE_DANGLING_LINK = 3, // a link to a path where nothing exists
    INI_FILE_UNUSABLE = 4,      // a folder, a FIFO, a link loop, a file that does not open
};

// Looks at the settings file path, following its links. For a dangling
// link, missingTarget (size bytes, may be nullptr) receives the path that
// does not exist, as seen from the working directory.
int IniCheckFile(const char* path, char* missingTarget, size_t size);

// Searches file, from its current position, for key in the first section
// named section, and copies the cleaned value into destination. Returns 1
// when found, 0 otherwise (destination is then untouched). A file read from
// its start may begin with a UTF-8 byte order mark, which is skipped; one
// that begins with a UTF-16 byte order mark has no keys. On success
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

// Results of IniPutString.
enum IniPutResult {
    INI_PUT_FAILED = 0,        // nothing could be written; the file is as it was
    INI_PUT_DONE = 1,          // written, or nothing had to change
    INI_PUT_DANGLING_LINK = 2, // "Config.ini" is a link to nothing; nothing was created
    INI_PUT_UTF16 = 3,         // the file is UTF-16 and was left alone
};

// Sets key in section of "Config.ini" to value, creating the file, the
// section or the key as needed; every other byte of the file is kept. When
// "Config.ini" is a symbolic link, the file it leads to is changed, and the
// link stays. Returns an IniPutResult; on anything but INI_PUT_DONE no file
// has changed.
int IniPutString(const char* section, const char* key, const char* value);
