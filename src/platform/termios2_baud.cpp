// Kept apart from the other port code: <asm/termbits.h> declares its own
// struct termios, which clashes with the C library's <termios.h>.
#include "termios2_baud.h"

#include <cerrno>

#ifdef HAVE_TERMIOS2

#include <asm/termbits.h>
#include <sys/ioctl.h>

int SetArbitraryBaudRate(int fd, uint32_t baudRate) {
    struct termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    // BOTHER in the output speed bits means "take c_ospeed as it is"; clear
    // input speed bits make the input follow the output.
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER;
    line.c_ospeed = baudRate;
    line.c_ispeed = baudRate;
    return ioctl(fd, TCSETS2, &line) == 0 ? 1 : 0;
}

int GetArbitraryBaudRate(int fd, uint32_t* baudRate) {
    struct termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    *baudRate = line.c_ospeed;
    return 1;
}

#else

int SetArbitraryBaudRate(int, uint32_t) {
    errno = EINVAL;
    return 0;
}

int GetArbitraryBaudRate(int, uint32_t*) {
    errno = EINVAL;
    return 0;
}

#endif
