// One transfer, from the file on disk to its outcome: loading the file and
// starting the sender on it, the "Sending" line, the loop that steps the
// sender and shows the progress, the outcome line, its hint and its exit
// code. The run without arguments, the command-line run and the terminal
// all send through here.
#pragma once

#include <cstdint>

#include "transfer_settings.h"
#include "ymodem.h"

// Milliseconds on a steady clock: the driver's one clock.
int64_t MillisecondsNow();

// Progress as one line rewritten in place (see progress_line.h) instead of
// the "The amount of data sent" lines: for a command-line run whose
// standard output is a terminal. Off in a run without arguments.
extern bool progressInPlace;

// 1 when block 0 can carry a name for path; otherwise prints why not ("No
// file name after the last folder separator") and returns 0. An empty path
// passes: it fails to open as any missing file does.
int FileNameFitsHeader(const char* path);

// Loads the whole file into a block from malloc (one byte more, so that an
// empty file still gets a block). Returns it, or nullptr after a message
// naming the file when it cannot be sent (missing, not a regular file, 4 GiB
// or more, short read). The name, which its messages carry, is older than
// the single read it makes.
uint8_t* ReadSourceFileToMemoryByByte(const char* path, uint32_t* length);

// The file of a transfer as loaded.
struct LoadedFile {
    uint8_t* image; // from malloc; the caller owns it
    uint32_t length;
    uint32_t crc32;
};

// Checks the name, loads the file and prepares the sender for it. Returns 1;
// or 0 after the message that says why (nothing is left allocated).
int LoadFileForSending(const char* path, LoadedFile* file);

// Shows which settings are in use once the file is loaded, whichever way
// they came: "Sending <file> (<N> bytes, CRC-32 <8 hex digits>) on <port> at
// <baud> baud", or "... on <port> (line set by the server)" for a raw
// network port.
void PrintSendingLine(const TransferSettings& settings, const LoadedFile& file);

// Between the steps of a transfer: reads what the user typed meanwhile.
// Returns the exit status that an interrupt by key asks for, else 0.
using KeysDuringTransfer = int (*)();

// Steps the sender every 10 ms until it ends, printing the percentage sent
// every tenth pass when it has changed (or the in-place line), and once a
// line that asks for the bootloader when the device has not asked for the
// file within 2 s; what the device writes before it asks is shown. An
// interrupt (see interrupt.h) ends the transfer after the step in which it
// came: the receiver is told to cancel once it has asked. Returns 0 when the
// transfer reached its outcome, else the exit status the interrupt asks for
// (130 or 143). keys, when given, is called after each step and can
// interrupt the transfer as Ctrl-C does.
int RunTransferLoop(KeysDuringTransfer keys);

// After a time-out before the device's first request, the hint for it.
void PrintTransferHint();

// The outcome in English after the status line, one line that a CI log can
// be searched for under any locale: "ysend: sent <file>, <N> bytes in <S.S> s
// (<R.R> KB/s)", "ysend: failed: ...", "ysend: the receiver cancelled" or
// "ysend: interrupted". interrupt is RunTransferLoop's result.
void PrintOutcomeLine(const char* filePath, int interrupt);

// The exit code of a transfer's outcome: done 0, cancelled by the receiver
// 2, failed (no answer in time, retries used up) 1, port lost 4.
int TransferExitCode(TransferStatus status);
