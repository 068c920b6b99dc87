// The baud rate set on a terminal, for the test tools. On a pseudo-terminal
// Linux applies the termios requests made on the master side to the slave
// side's settings, so the device end of the line reads there the rate that
// the sender set on its port, including rates without a speed code.
#pragma once

#include <cstdint>

// The output rate of the open tty fd. 1 on success, 0 otherwise.
int GetLineRate(int fd, uint32_t* baud);

// Sets both directions of the open tty fd to baud, leaving every other
// setting as it is. 1 on success, 0 otherwise.
int SetLineRate(int fd, uint32_t baud);
