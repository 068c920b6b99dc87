// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and closing the
// console), caught as a flag instead of ending the process at once, so that
// a running transfer can first tell the receiver to cancel. The loops check
// the flag after each step.
#pragma once

// From now on an interrupt sets the flag. On POSIX the handlers are
// installed without SA_RESTART, so a wait in poll() returns early.
void CatchInterrupts();

// Back to the default: an interrupt ends the process at once (on POSIX
// after clearing the port's exclusive flag, see process_end_posix.h). A flag
// that was set stays set.
void ReleaseInterrupts();

// 0 while no interrupt came; otherwise the exit status it asks for, 128 and
// the signal's number as shells report it: 130 for Ctrl-C (SIGINT; on
// Windows also Ctrl-Break or a closed console), 129 for SIGHUP, 143 for
// SIGTERM.
int PendingInterrupt();
