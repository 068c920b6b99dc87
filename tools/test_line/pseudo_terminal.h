// The device end of a serial line, for the test tools: a pseudo-terminal
// whose slave side is the port that a sender opens.
#pragma once

struct PseudoTerminal {
    int masterFd = -1;
    // An fd of the slave side that the tool keeps for its whole life. Linux
    // reports POLLHUP and EIO on the master whenever no process has the slave
    // open: before the sender opens the port, and each time it closes the
    // port to reopen it. Holding our own slave fd keeps the line up across
    // both. The tool never reads from it: reads on any slave fd take bytes
    // from the one shared input queue, which belongs to the sender.
    int slaveFd = -1;
    char slavePath[128] = {};
};

// A new pseudo-terminal, both sides close-on-exec, the slave side raw (a
// fresh pty echoes and translates line ends; a UART passes bytes as they
// are), the master non-blocking. 1 on success; prints the reason otherwise.
int OpenPseudoTerminal(PseudoTerminal* terminal, const char* tool);

// Closes both sides (the slave hangs up once the sender's fd is the last).
void ClosePseudoTerminal(PseudoTerminal* terminal);

// Makes an open tty raw: 8 data bits, no echo, no translation, no signals.
// 1 on success.
int MakeTerminalRaw(int fd);
