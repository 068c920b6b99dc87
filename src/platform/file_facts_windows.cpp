#include "file_facts.h"

#include <windows.h>

namespace {

// FILETIME counts 100 ns from 1601; the receivers count seconds from 1970.
constexpr uint64_t TICKS_PER_SECOND = 10000000;
constexpr uint64_t SECONDS_FROM_1601_TO_1970 = 11644473600;
// What a POSIX system would give a regular file with these permissions.
constexpr uint32_t REGULAR_FILE_READ_WRITE = 0100644;
constexpr uint32_t REGULAR_FILE_READ_ONLY = 0100444;

} // namespace

int ReadFileFacts(const char* path, uint64_t* modifiedAt, uint32_t* mode) {
    *modifiedAt = 0;
    *mode = 0;
    WIN32_FILE_ATTRIBUTE_DATA facts;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &facts)) {
        return 0;
    }
    const uint64_t ticks = (static_cast<uint64_t>(facts.ftLastWriteTime.dwHighDateTime) << 32) |
                           facts.ftLastWriteTime.dwLowDateTime;
    const uint64_t seconds = ticks / TICKS_PER_SECOND;
    *modifiedAt = seconds > SECONDS_FROM_1601_TO_1970 ? seconds - SECONDS_FROM_1601_TO_1970 : 0;
    *mode = (facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? REGULAR_FILE_READ_ONLY
                                                                    : REGULAR_FILE_READ_WRITE;
    return 1;
}
