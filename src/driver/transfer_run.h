// One transfer, from the files on disk to its outcome: loading the files
// and starting the sender on them, the "Sending" lines, the loop that steps
// the sender and shows the progress, the outcome lines, their hint and the
// exit code. The run without arguments, the command-line run and the
// terminal all send through here.
#pragma once

#include <cstdint>

#include "transfer_settings.h"
#include "transfer.h"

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

// A file of a transfer as loaded.
struct LoadedFile {
    uint8_t* image; // from malloc; freed only when the files are loaded again
    uint32_t length;
    uint32_t crc32;
    FileFacts facts; // its date and mode, when the receiver is told them
};

// What a run sends: the protocol and the files, one or a YMODEM batch, by
// their paths as given and as last loaded. The "Sending" and outcome lines
// name them.
struct FilesToSend {
    const TransferSettings* settings; // the port and the baud rate
    TransferProtocol protocol;
    bool receiverChooses; // a receiver that announces another protocol gets it
    // The receiver is told each file's date and mode where the protocol
    // carries them (a command-line run; the run without arguments sends
    // the name and the size only).
    bool tellFileFacts;
    int count;
    const char* paths[BATCH_CAPACITY]; // must outlive the run
    LoadedFile files[BATCH_CAPACITY];
};
extern FilesToSend filesToSend;

// Sets what the run sends: count paths (1 to BATCH_CAPACITY; one for
// XMODEM) with protocol, to the port of settings.
void SetFilesToSend(const TransferSettings* settings, TransferProtocol protocol, int count,
                    const char* const* paths);

// Checks every file's name (YMODEM carries it), loads every file, the
// images of an earlier load freed, and prepares the sender for them, all
// before anything goes out. Returns 1; or 0 after the message that says why
// (nothing is left allocated).
int LoadFilesForSending();

// Shows which settings are in use once the files are loaded, whichever way
// they came, for the file at index as its transfer begins: "Sending <file>
// (<N> bytes, CRC-32 <8 hex digits>) on <port> at <baud> baud", or "... on
// <port> (line set by the server)" for a raw network port. A protocol other
// than YMODEM is named: "... CRC-32 <x>) with XMODEM-1K on ...". For XMODEM,
// a file that ends in 0x1A bytes gets a warning line after it: a receiver
// may drop them as padding.
void PrintSendingLine(int index);

// Between the steps of a transfer: reads what the user typed meanwhile.
// Returns the exit status that an interrupt by key asks for, else 0.
using KeysDuringTransfer = int (*)();

// Steps the sender every 10 ms until it ends, printing the percentage sent
// every tenth pass when it has changed (or the in-place line), and once a
// line that asks for the bootloader when the device has not asked for the
// file within 2 s; what the device writes before it asks is shown. When a
// file of a batch is stored, its outcome line and the next one's "Sending"
// line follow; when the receiver asks for the checksum, the "Sending" line
// is shown again, saying so. An
// interrupt (see interrupt.h) ends the transfer after the step in which it
// came: the receiver is told to cancel once it has asked. Returns 0 when the
// transfer reached its outcome, else the exit status the interrupt asks for
// (130 or 143). keys, when given, is called after each step and can
// interrupt the transfer as Ctrl-C does.
int RunTransferLoop(KeysDuringTransfer keys);

// After a failure that a hint explains, the hint: a time-out before the
// device's first request, and, where the protocol can be chosen (not in a
// run without arguments), a device that asked only with NAK while YMODEM was
// sent, or one that took the file but did not ask for the end of the batch,
// as an XMODEM receiver does.
void PrintTransferHint(bool protocolCanBeChosen);

// The outcome in English after the status line, lines that a CI log can be
// searched for under any locale, for the file being sent: "ysend: sent
// <file>, <N> bytes in <S.S> s (<R.R> KB/s)", "ysend: failed: ...", "ysend:
// the receiver cancelled" or "ysend: interrupted". After a batch of several
// files, a last line sums it up, "ysend: sent <K> files, <N> bytes in <S.S> s
// (<R.R> KB/s)"; or, when it ended early, "ysend: not sent: <file>" follows
// for that file and each after it. interrupt is RunTransferLoop's result.
void PrintOutcomeLines(int interrupt);

// The exit code of a transfer's outcome: done 0, cancelled by the receiver
// 2, failed (no answer in time, retries used up) 1, port lost 4.
int TransferExitCode(TransferStatus status);
