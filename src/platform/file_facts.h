// What a receiver may be told of a file besides its name and size, as this
// system knows it: when its contents last changed and its mode.
#pragma once

#include <cstdint>

// Seconds since 1970 (UTC) of the file's last change, and its mode as a
// POSIX st_mode (0100644: a regular file, rw-r--r--). On Windows the mode
// is made up from the read-only attribute. Returns 1, or 0 with both set to
// 0 when the file cannot be looked at.
int ReadFileFacts(const char* path, uint64_t* modifiedAt, uint32_t* mode);
