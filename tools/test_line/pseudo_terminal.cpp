/*
 * Creates and tears down the pseudo-terminal that plays the device end of a serial line.
 * OpenPseudoTerminal opens and unlocks the master, opens a slave fd to keep, makes the slave raw
 * through MakeTerminalRaw, and sets the master non-blocking last. On any failure it prints the
 * reason and returns 0, leaving fds already opened in the record for ClosePseudoTerminal.
 * ClosePseudoTerminal sets each fd to -1 after closing it, so a second call does nothing.
 */
#include "pseudo_terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void SetCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Returns 0 so that each failure path can return it directly; errno must still hold the failing
// call's error.
int Fail(const char* tool, const char* what) {
    fprintf(stderr, "%s: %s: %s\n", tool, what, strerror(errno));
    return 0;
}

} // namespace

int MakeTerminalRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return 0;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Clearing CSIZE before setting CS8 is needed because CSIZE is a multi-bit field.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // A read waits for at least one byte, with no timeout.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &settings) == 0 ? 1 : 0;
}

int OpenPseudoTerminal(PseudoTerminal* terminal, const char* tool) {
    terminal->masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal->masterFd < 0 || grantpt(terminal->masterFd) != 0 ||
        unlockpt(terminal->masterFd) != 0) {
        return Fail(tool, "cannot create a pseudo-terminal");
    }
    SetCloseOnExec(terminal->masterFd);
    const char* slavePath = ptsname(terminal->masterFd);
    // The path must fit with its terminator: 127 characters fit in the 128-byte field, 128 do not.
    if (slavePath == nullptr || strlen(slavePath) >= sizeof terminal->slavePath) {
        return Fail(tool, "ptsname");
    }
    strcpy(terminal->slavePath, slavePath);
    // O_NOCTTY: the tool must not make the device its controlling terminal,
    // or closing it would send the tool a SIGHUP.
    terminal->slaveFd = open(terminal->slavePath, O_RDWR | O_NOCTTY);
    if (terminal->slaveFd < 0) {
        return Fail(tool, "cannot open the pseudo-terminal's slave side");
    }
    SetCloseOnExec(terminal->slaveFd);
    if (!MakeTerminalRaw(terminal->slaveFd)) {
        return Fail(tool, "cannot set the pseudo-terminal to raw mode");
    }
    fcntl(terminal->masterFd, F_SETFL, fcntl(terminal->masterFd, F_GETFL) | O_NONBLOCK);
    return 1;
}

void ClosePseudoTerminal(PseudoTerminal* terminal) {
    if (terminal->slaveFd >= 0) {
        close(terminal->slaveFd);
        terminal->slaveFd = -1;
    }
    if (terminal->masterFd >= 0) {
        close(terminal->masterFd);
        terminal->masterFd = -1;
    }
}
