#include "interrupt.h"

#include <csignal>

#include "process_end_posix.h"

namespace {

volatile sig_atomic_t pendingInterrupt = 0;

void OnInterrupt(int signalNumber) {
    pendingInterrupt = 128 + signalNumber;
}

void SetHandler(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked poll() or read() returns with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or a session that ends: the receiver is told to
    // cancel as for SIGTERM.
    sigaction(SIGHUP, &action, nullptr);
}

} // namespace

void CatchInterrupts() {
    SetHandler(OnInterrupt);
}

void ReleaseInterrupts() {
    // Not SIG_DFL: the port's exclusive flag must not outlive the process.
    SetHandler(EndProcessBySignal);
}

int PendingInterrupt() {
    return pendingInterrupt;
}
