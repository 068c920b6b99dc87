#include "posix_device_path.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char DEVICE_NAMESPACE_PREFIX[] = "\\\\.\\";

// Reads n from "COM<n>" (letters in any case, as Windows accepts them).
// Returns 1 with the number, or 0 when the name is anything else. More than
// nine digits is no COM port anyone has.
int ReadComPortNumber(const char* name, uint32_t* number) {
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm')) {
        return 0;
    }
    const char* digits = name + 3;
    size_t digitCount = std::strlen(digits);
    if (digitCount == 0 || digitCount > 9 || digits[0] == '0') {
        return 0;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < digitCount; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    *number = value;
    return 1;
}

} // namespace

int MapDevicePath(const char* fileName, char* path, size_t pathSize) {
    size_t prefixLength = sizeof DEVICE_NAMESPACE_PREFIX - 1;
    if (std::strncmp(fileName, DEVICE_NAMESPACE_PREFIX, prefixLength) == 0) {
        fileName += prefixLength;
    }
    uint32_t portNumber = 0;
    int length = ReadComPortNumber(fileName, &portNumber)
                     ? std::snprintf(path, pathSize, "/dev/ttyS%lu",
                                     static_cast<unsigned long>(portNumber - 1))
                     : std::snprintf(path, pathSize, "%s", fileName);
    return length >= 0 && static_cast<size_t>(length) < pathSize ? 1 : 0;
}
