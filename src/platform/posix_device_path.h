// How CreateFileA turns a Windows device name into a path of this host.
#pragma once

#include <cstddef>

// Writes the path to open for fileName into path: a leading "\\.\" is
// dropped, COM<n> (n >= 1, no leading zero) becomes /dev/ttyS<n-1>, and any
// other name stays as it is. Returns 1, or 0 when the result does not fit in
// pathSize bytes.
int MapDevicePath(const char* fileName, char* path, size_t pathSize);
