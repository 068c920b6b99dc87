// What must not outlive the process on POSIX, however the process ends.
//
// Opening a port sets the tty's exclusive flag (TIOCEXCL), so that no other
// program opens it meanwhile, as Windows keeps a COM port to one handle. The
// flag belongs to the tty, not to the descriptor: on a pseudo-terminal whose
// other side stays open (a simulator, QEMU, socat) it survives the close, and
// the process's end, and every later open by an ordinary user then fails
// with EBUSY. Windows frees the port with the handle when the process ends;
// here the flag is cleared on every way out: at exit() and the return from
// main, and on every signal whose default action ends the process, whose
// handler clears it and then lets the signal end the process as it would
// have, crashes included. Only SIGKILL leaves it set. The same way out puts
// back whatever else must not outlive the process, such as the keyboard's
// modes in terminal mode; and a stop (SIGTSTP) puts back for its while what
// must not stay while the process is stopped (AroundStop).
#pragma once

// The open hands over the descriptor once it has set the flag. The first
// call installs the handlers for the signals that end the process (except
// those that the process ignores or catches already).
void HoldExclusivePort(int fd);

// The close hands it back, before it closes the descriptor: the flag is
// cleared now.
void ReleaseExclusivePort(int fd);

// The handler for a signal that is to end the process: runs the undo
// functions, clears the flag of every port still held, then ends the process
// by the same signal, with its default action. Async-signal-safe.
void EndProcessBySignal(int signalNumber);

// Installs EndProcessBySignal for every signal whose default action ends the
// process, the real-time ones included (except those that the process
// ignores or catches already), once.
void EndProcessCleanlyOnSignals();

// Adds a function to run on every way out (exit, and every signal above),
// before the ports are released. It must be async-signal-safe and may run
// more than once. At most a few are kept.
void UndoAtProcessEnd(void (*undo)());

// SIGTSTP (sent from elsewhere: a raw keyboard makes Ctrl-Z a key) then
// runs stopping before the process stops, and SIGCONT runs continued when
// it goes on, also after a SIGSTOP, which nothing can catch. Both must be
// async-signal-safe and may run more than once. One pair at a time;
// nullptr for both puts the signals' defaults back.
void AroundStop(void (*stopping)(), void (*continued)());
