// Low-latency mode of a serial driver, where the build found Linux's serial
// ioctls for it.
#pragma once

// Asks the driver of the open tty fd to pass received bytes on at once
// instead of holding them for a latency timer (many USB-serial adapters wait
// up to 16 ms by default, which costs one such delay per acknowledged block).
// Returns 1 when the mode is on, 0 when the driver refused or has no such
// mode (a pseudo-terminal, many built-in UARTs); the port works either way.
int RequestLowLatency(int fd);
