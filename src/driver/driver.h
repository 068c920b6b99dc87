// The program's start-up, its transfer loop with progress lines, and the
// monitor that prints what the device writes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "command_line.h"
#include "ymodem.h"

constexpr int SETTINGS_TEXT_SIZE = 128;

struct TransferSettings {
    char portName[SETTINGS_TEXT_SIZE];
    int32_t baudRate;
    char filePath[SETTINGS_TEXT_SIZE];
};

extern TransferSettings transferSettings;

// The whole program when it is started without arguments: settings, port,
// file, transfer, then the monitor for good. Answers to the prompts are read
// from input. Never returns.
[[noreturn]] void RunYsend(FILE* input);

// The whole program when it is started with arguments (a scripted run):
// --help, --version, --list, or settings from the options and the settings
// file, port, file, transfer, then the monitor until its end. Errors exit
// instead of halting. Returns the exit code.
int RunYsendCommandLine(int argc, const char* const* argv);

// Opens the port, loads the file, prepares the sender and shows the settings
// in use ("Sending ..."): everything before the transfer loop but the
// drain. Halts on failure.
void PrepareTransfer(const TransferSettings* settings);

// Reads and discards what the port holds until a read brings nothing: stale
// bytes before a transfer that no conversation with the device preceded.
void DrainPort();

// Asks for the three settings on the console, saving each answer to
// "Config.ini" before the next prompt. Halts when the input ends or an
// answer cannot be taken.
void ReadSettingsFromConsole(TransferSettings* settings, FILE* input);

// Loads the whole file into a block from malloc; halts with a message naming
// the file when it cannot be sent (missing, not a regular file, 4 GiB or
// more, short read).
uint8_t* ReadSourceFileToMemoryByByte(const char* path, uint32_t* length);
// The same, but after the message it returns nullptr instead of halting.
uint8_t* LoadSourceFile(const char* path, uint32_t* length);

// Shows which settings are in use once the file is loaded, whichever way
// they came: "Sending <file> (<N> bytes, CRC-32 <8 hex digits>) on <port> at
// <baud> baud", or "... on <port> (line set by the server)" for a raw
// network port.
void PrintSendingLine(const TransferSettings& settings, uint32_t length, uint32_t crc32);

// Progress as one line rewritten in place (see progress_line.h) instead of
// the "The amount of data sent" lines: for a command-line run whose
// standard output is a terminal. Off in a run without arguments.
extern bool progressInPlace;

// Steps the sender every 10 ms until it ends, printing the percentage sent
// every tenth pass when it has changed (or the in-place line), and once a
// line that asks for the bootloader when the device has not asked for the
// file within 2 s; what the device writes before it asks is shown. An
// interrupt (see interrupt.h) ends the transfer after the step in which it
// came: the receiver is told to cancel once it has asked. Returns 0 when the
// transfer reached its outcome, else the exit status the interrupt asks for
// (130 or 143). With watchKeys (terminal mode, see terminal.h) the keys
// typed meanwhile are read too, and one that cancels the transfer counts as
// Ctrl-C.
int RunTransferLoop(bool watchKeys);

// After a time-out before the device's first request, the hint for it.
void PrintTransferHint();

// The outcome in English after the status line, one line that a CI log can
// be searched for under any locale: "ysend: sent <file>, <N> bytes in <S.S> s
// (<R.R> KB/s)", "ysend: failed: ...", "ysend: the receiver cancelled" or
// "ysend: interrupted". interrupt is RunTransferLoop's result.
void PrintOutcomeLine(const char* filePath, int interrupt);

// The device's bytes on their way to the console: they go out exactly as
// received; a line end, a full buffer or a pause in the device's output
// flushes them, so the console keeps up.
struct DeviceOutputRun {
    uint8_t bytes[256];
    size_t length;
};
void AddDeviceByte(DeviceOutputRun* run, uint8_t byte);
void FlushDeviceOutput(DeviceOutputRun* run);
// Ends the line that the device's output left open, if it did, so that a
// message of ysend's starts a line of its own.
void EndDeviceOutputLine();

// The exit code of a transfer's outcome: done 0, cancelled by the receiver
// 2, failed (no answer in time, retries used up) 1, port lost 4.
int TransferExitCode(TransferStatus status);

// The monitor of a scripted run, up to its end: -m's time, the --until text
// or an interrupt. Returns the exit code.
int MonitorUntilEnd(const CommandLine* commandLine, int transferCode);

// "Config.ini" use: existence test, loading with defaults, saving answers.
int SettingsFileExists();
void LoadSettingsFile(TransferSettings* settings);
void SavePortName(const char* portName);
void SaveBaudRate(int32_t baudRate);
void SaveFilePath(const char* filePath);

// Looks up one value in the given settings file, without defaults. Returns
// 1 when found (value copied, cut to size), 0 when not found, -1 when the
// file cannot be opened.
int LookUpSetting(const char* path, const char* section, const char* key, char* value, size_t size);
