// The events of a command-line run for machines (--json): JSON Lines on
// standard output, one object a line, written and flushed as each thing
// happens. Every object has "event" (its kind) and "t" (seconds since the
// start). The kinds, in the order they come: start; each step as it
// completes (wait, send, set-baud, dtr, rts, pause, check); request;
// progress; outcome (one per file); device (the device's output, as it is
// shown); and last of all result, with "exit" and "reason". The README
// has the schema. Each event is written from the one place where its thing
// happens; without --json every call here does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command_line.h"
#include "transfer.h"

// Takes standard output for the events; the lines for people go to
// standard error, or nowhere when quiet. From here on, an exit through Halt
// ends the stream with its result too. Returns 1, or 0 with the reason.
int StartRunEvents(bool quiet, const char** reason);
bool RunEventsOn();

// The run's settings once the files are loaded: ysend's version, the port,
// its rate (null where the server sets the line), the protocol and each
// file with its size and CRC-32.
void EventStart(const char* portName, int32_t baudRate, bool lineSetByServer);

// A step that completed: a send, a set-baud, a DTR or RTS change, a pause,
// a wait that saw its text (seen) or not, after seconds.
// A wait's nudge (nullptr: none) comes with it.
void EventStep(const ConversationStep& step, const ConversationStep* nudge, bool seen,
               double seconds);

// The device's CRC-32 of what it received against the file's.
void EventCheck(const char* address, uint32_t board, uint32_t file);

// Between two steps of the transfer, from the one view of it: the
// receiver's first request (once), the progress (at most four times a
// second, and the last of each file), and when the loop ends (ended) the
// last progress. Call with every view the loop reads.
void EventTransferView(const TransferView& transfer, bool ended);

// A file's outcome: "sent", "skipped" (the receiver has it), "failed",
// "cancelled", "interrupted" or "not-sent"; with its bytes and time where
// it was sent.
void EventOutcome(const char* path, const char* result, uint32_t bytes, double seconds,
                  double rate);

// The device's bytes as they are shown.
void EventDevice(const uint8_t* bytes, size_t length);

// The last event: the exit code and the outcome line's words (the last
// line of ysend's own that said how the run ended). Written once.
void EventResult(int exitCode);
