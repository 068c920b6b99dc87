#include "interrupt.h"

#include <atomic>
#include <csignal>

#include "platform.h"

namespace {

// The console control handler runs on a thread of its own.
std::atomic<int> pendingInterrupt{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        pendingInterrupt = 128 + SIGINT;
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // Windows ends the process once this handler returns, so give the
        // main loop a moment to tell the receiver to cancel.
        pendingInterrupt = 128 + SIGINT;
        Sleep(1000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void CatchInterrupts() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ReleaseInterrupts() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

int PendingInterrupt() {
    return pendingInterrupt.load();
}
