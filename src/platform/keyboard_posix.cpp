#include "keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "process_end_posix.h"

namespace {

struct termios foundModes;
struct termios rawModes;
volatile sig_atomic_t rawActive = 0;

// The modes are put back on every way out that process_end_posix.h knows:
// exit and every signal whose default action ends the process, crashes
// included (SIGINT, SIGTERM and SIGHUP belong to interrupt.h while it
// catches them): a terminal left without echo is the user's to repair. A
// stop puts them back for its while. The crashes go that way even where
// another handler had them (a sanitizer's).
const int CRASH_SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void PutBackModes() {
    if (rawActive) {
        tcsetattr(STDIN_FILENO, TCSANOW, &foundModes);
        rawActive = 0;
    }
}

// Going on after a stop, by SIGTSTP (whose handler put the modes back) or
// SIGSTOP (after which the shell may have reset the terminal).
void RawAgain() {
    rawActive = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
}

} // namespace

int KeyboardIsTerminal() {
    return isatty(STDIN_FILENO) ? 1 : 0;
}

int StartRawKeyboard() {
    if (rawActive) {
        return 1;
    }
    if (tcgetattr(STDIN_FILENO, &foundModes) != 0) {
        return 0;
    }
    rawModes = foundModes;
    // Input only: output keeps its processing, so that ysend's lines and the
    // device's output look as they do outside the terminal.
    rawModes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF);
    rawModes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    rawModes.c_cc[VMIN] = 1;
    rawModes.c_cc[VTIME] = 0;
    UndoAtProcessEnd(PutBackModes);
    AroundStop(PutBackModes, RawAgain);
    for (int signalNumber : CRASH_SIGNALS) {
        struct sigaction action = {};
        action.sa_handler = EndProcessBySignal;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
    rawActive = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &rawModes) != 0) {
        rawActive = 0;
        return 0;
    }
    return 1;
}

void RestoreKeyboard() {
    AroundStop(nullptr, nullptr);
    PutBackModes();
}

int ReadTypedKeys(uint8_t* keys, int capacity) {
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready <= 0) {
        return 0; // nothing typed, or a signal came first
    }
    if ((input.revents & POLLIN) == 0) {
        return -1; // hung up, or not readable at all
    }
    const ssize_t count = read(STDIN_FILENO, keys, static_cast<size_t>(capacity));
    if (count > 0) {
        return static_cast<int>(count);
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return 0;
    }
    return -1; // a read of nothing after poll() is a hang-up
}
