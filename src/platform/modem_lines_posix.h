// How EscapeCommFunction's modem-line functions map onto the tty's
// ioctls, as a pure table that the tests read.
#pragma once

#include "win32_subset.h"

struct ModemLineIoctl {
    unsigned long request; // TIOCMBIS raises, TIOCMBIC drops
    int lineBit;           // TIOCM_DTR or TIOCM_RTS
};

// 1 with *ioctl set for SETDTR, CLRDTR, SETRTS and CLRRTS; 0 for any other
// function.
int MapEscapeFunction(DWORD function, ModemLineIoctl* ioctl);
