// A second stream beside the console, for events that machines read
// (--json): it takes standard output for itself, and the console's lines
// for people go to standard error, or nowhere, from then on.
#pragma once

#include <cstddef>

// Takes standard output for the events; what the console writes from now
// on goes to standard error, or nowhere when quiet. Returns 1, or 0 with
// the system's reason in *reason (nothing changed).
int OpenEventStream(bool quiet, const char** reason);

// Sends the console's lines nowhere (-q without --json). 1, or 0 with the
// reason.
int SilenceConsole(const char** reason);

// Writes a whole line of the event stream, waiting for the reader as long
// as it takes: a machine must not lose an event. Returns 1, or 0 once the
// stream failed (its reader is gone): events after that are dropped.
int WriteEventLine(const char* line, size_t length);
