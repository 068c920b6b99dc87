// --uboot ADDR: U-Boot's loady (or loadx), with a switch to a faster rate
// and the board's own crc32 as the check, expanded into the one list of
// steps that --wait, --send and the others fill, as the long form would.
#pragma once

#include <cstdint>

#include "command_line.h"

// Turns --uboot's options into steps, with consoleBaudRate (-b, or Baud
// from the settings file) as the rate to switch back to, once the settings
// are known. Before the transfer, after the user's own steps: nudge "\r"
// and wait for the prompt; "loady ADDR\r", or "loady ADDR RATE\r" with
// --uboot-baud ("loadx" with --protocol xmodem or xmodem-1k), then wait
// for the switch line and its line end, set RATE, pause 0.1 s, send "\r".
// After it, before the user's own: with --uboot-baud, wait for the switch
// line back, set consoleBaudRate, pause 0.1 s, send ESC; then wait for the
// prompt, send "crc32 ADDR {size_hex}\r" and check the CRC-32 that the
// board prints. Without -m and --until the run ends after the check (-m 0).
// Block 1 follows the header's ACK at once. Does nothing without --uboot.
// Returns ACTION_SEND, or ACTION_USAGE_ERROR with the record's usageError
// when a side gets more than 16 steps.
CommandLineAction ApplyUbootRecipe(CommandLine* commandLine, int32_t consoleBaudRate);
