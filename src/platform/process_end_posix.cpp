#include "process_end_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/ioctl.h>

namespace {

// One port at a time in the program; a few more for tests that open several.
constexpr int MAX_HELD_PORTS = 8;
constexpr int NO_PORT = -1;

// Read by a signal handler, hence sig_atomic_t.
volatile sig_atomic_t heldPorts[MAX_HELD_PORTS] = {NO_PORT, NO_PORT, NO_PORT, NO_PORT,
                                                   NO_PORT, NO_PORT, NO_PORT, NO_PORT};
bool endHandlersInstalled = false;

constexpr int MAX_UNDO_FUNCTIONS = 4;
void (*volatile undoFunctions[MAX_UNDO_FUNCTIONS])() = {};

void RunUndoFunctions() {
    for (void (*undo)() : undoFunctions) {
        if (undo != nullptr) {
            undo();
        }
    }
}

// Whether a signal's default action ends the process: that of every signal
// but those that stop or continue it, or that it ignores by default. So a
// closed terminal, Ctrl-C, Ctrl-\, kill, a closed pipe, the timers and
// limits, the real-time signals, SIGTRAP, SIGSYS, SIGPWR, SIGIO and the
// crashes all put back what must not outlive the process: what the undo
// functions and the flags touch is a few words of memory and two ioctls,
// safe even in a crash.
bool DefaultEndsTheProcess(int signalNumber) {
    switch (signalNumber) {
    case SIGKILL: // no handler for it
    case SIGSTOP:
    case SIGTSTP: // stops: see AroundStop
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD: // ignored by default
    case SIGURG:
    case SIGWINCH:
#ifdef SIGINFO
    case SIGINFO:
#endif
        return false;
    default:
        return true;
    }
}

int LastSignal() {
#ifdef SIGRTMAX
    return SIGRTMAX;
#else
    return NSIG - 1;
#endif
}

void ClearHeldFlags() {
    for (volatile sig_atomic_t& fd : heldPorts) {
        if (fd != NO_PORT) {
            ioctl(fd, TIOCNXCL);
        }
    }
}

void EndAtExit() {
    RunUndoFunctions();
    ClearHeldFlags();
}

// A signal that the process ignores stays ignored (nohup's SIGHUP, a
// background job's SIGINT), and one that is caught keeps its handler.
void InstallEndHandlers() {
    for (int signalNumber = 1; signalNumber <= LastSignal(); ++signalNumber) {
        if (!DefaultEndsTheProcess(signalNumber)) {
            continue;
        }
        // Those that the C library keeps for itself refuse to be asked.
        struct sigaction current = {};
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = EndProcessBySignal;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

// What a stop puts back and what going on redoes (AroundStop).
void (*volatile beforeStop)() = nullptr;
void (*volatile afterContinue)() = nullptr;

void SetAction(int signalNumber, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

void OnContinue(int) {
    const int savedErrno = errno;
    if (void (*redo)() = afterContinue) {
        redo();
    }
    errno = savedErrno;
}

// SIGTSTP: what must not stay while the process is stopped is put back,
// then the process stops as the default action would have stopped it; once
// SIGCONT goes on with it, the handler is back in place.
void OnStop(int signalNumber) {
    const int savedErrno = errno;
    if (void (*undo)() = beforeStop) {
        undo();
    }
    SetAction(signalNumber, SIG_DFL);
    raise(signalNumber); // blocked in its handler: it waits for the unblock
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signalNumber);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr); // stopped here until SIGCONT
    SetAction(signalNumber, OnStop);
    errno = savedErrno;
}

} // namespace

void AroundStop(void (*stopping)(), void (*continued)()) {
    beforeStop = stopping;
    afterContinue = continued;
    const bool around = stopping != nullptr || continued != nullptr;
    // A SIGTSTP that the process ignores (no job control where it was
    // started) stays ignored.
    struct sigaction current = {};
    if (sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        SetAction(SIGTSTP, around ? OnStop : SIG_DFL);
    }
    SetAction(SIGCONT, around ? OnContinue : SIG_DFL);
}

void EndProcessCleanlyOnSignals() {
    if (!endHandlersInstalled) {
        endHandlersInstalled = true;
        std::atexit(EndAtExit);
        InstallEndHandlers();
    }
}

void UndoAtProcessEnd(void (*undo)()) {
    EndProcessCleanlyOnSignals();
    for (void (*volatile & slot)() : undoFunctions) {
        if (slot == undo) {
            return;
        }
        if (slot == nullptr) {
            slot = undo;
            return;
        }
    }
}

void HoldExclusivePort(int fd) {
    EndProcessCleanlyOnSignals();
    for (volatile sig_atomic_t& slot : heldPorts) {
        if (slot == NO_PORT) {
            slot = fd;
            return;
        }
    }
}

void ReleaseExclusivePort(int fd) {
    for (volatile sig_atomic_t& slot : heldPorts) {
        if (slot == fd) {
            slot = NO_PORT;
        }
    }
    ioctl(fd, TIOCNXCL);
}

void EndProcessBySignal(int signalNumber) {
    RunUndoFunctions();
    ClearHeldFlags();
    // The signal stays blocked until this handler returns, and is then
    // delivered again with its default action.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}
