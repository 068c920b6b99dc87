#include "process_end_posix.h"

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

// The signals whose default action ends the process and that a user or the
// system sends to end it: a closed terminal, Ctrl-C, Ctrl-\, kill, a closed
// pipe on standard output, and the timers and limits. The crash signals
// (SIGSEGV, SIGBUS, SIGABRT...) are left alone: nothing can be trusted then.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM};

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
    for (int signalNumber : ENDING_SIGNALS) {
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

} // namespace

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
