// Kept apart from the other terminal code: Linux's <asm/termbits.h>, which
// has any rate as a number, declares its own struct termios, and that
// clashes with the C library's <termios.h>.
#include "line_rate.h"

#ifdef __linux__

#include <asm/termbits.h>
#include <sys/ioctl.h>

int GetLineRate(int fd, uint32_t* baud) {
    struct termios2 line {};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    *baud = line.c_ospeed;
    return 1;
}

int SetLineRate(int fd, uint32_t baud) {
    struct termios2 line {};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    // BOTHER: the rate is the number in c_ospeed; the input speed bits clear
    // make the input follow the output.
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER;
    line.c_ospeed = baud;
    line.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &line) == 0 ? 1 : 0;
}

#else

#include <termios.h>

// Elsewhere speed_t is the rate itself on the systems the tools run on.
int GetLineRate(int fd, uint32_t* baud) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) {
        return 0;
    }
    *baud = static_cast<uint32_t>(cfgetospeed(&line));
    return 1;
}

int SetLineRate(int fd, uint32_t baud) {
    termios line{};
    if (tcgetattr(fd, &line) != 0 || cfsetspeed(&line, static_cast<speed_t>(baud)) != 0) {
        return 0;
    }
    return tcsetattr(fd, TCSANOW, &line) == 0 ? 1 : 0;
}

#endif
