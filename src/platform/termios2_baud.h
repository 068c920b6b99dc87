// Baud rates outside the table of termios speed codes, through Linux's
// termios2 interface where the build found it.
#pragma once

#include <cstdint>

// Sets both directions of the open tty fd to baudRate, leaving every other
// line setting as it is. Returns 1, or 0 with errno set (EINVAL where the
// host has no way to ask for an arbitrary rate).
int SetArbitraryBaudRate(int fd, uint32_t baudRate);

// Reads the output baud rate of the open tty fd. Returns 1, or 0 with errno
// set.
int GetArbitraryBaudRate(int fd, uint32_t* baudRate);
