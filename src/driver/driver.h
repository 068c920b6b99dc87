// The program when it is started without arguments: settings from
// "Config.ini" or the prompts, port, file, transfer, then the monitor for
// good. The command-line run shares its first steps.
#pragma once

#include <cstdio>

#include "transfer_settings.h"

// The whole program when it is started without arguments. Answers to the
// prompts are read from input. Never returns.
[[noreturn]] void RunYsend(FILE* input);

// Opens the port, loads the files to send (see SetFilesToSend), prepares the
// sender and shows the settings in use ("Sending ..."): everything before
// the transfer loop. Halts on failure. What the port holds by then is the
// sender's to look at first (its start reads it for a bounded time).
// keepInput: what the device wrote before the port was opened is kept too
// (a receiver started first may have asked already); otherwise it is
// discarded, as the run without arguments does.
void PrepareTransfer(const TransferSettings* settings, bool keepInput);
