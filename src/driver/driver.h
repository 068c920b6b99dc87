// The program when it is started without arguments: settings from
// "Config.ini" or the prompts, port, file, transfer, then the monitor for
// good. The command-line run shares its first steps.
#pragma once

#include <cstdio>

#include "transfer_settings.h"

// The whole program when it is started without arguments. Answers to the
// prompts are read from input. Never returns.
[[noreturn]] void RunYsend(FILE* input);

// Opens the port, loads the file, prepares the sender and shows the settings
// in use ("Sending ..."): everything before the transfer loop but the
// drain. Halts on failure.
void PrepareTransfer(const TransferSettings* settings);

// Reads and discards what the port holds until a read brings nothing: stale
// bytes before a transfer that no conversation with the device preceded.
void DrainPort();
