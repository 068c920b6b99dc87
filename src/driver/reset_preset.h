// --reset: the usual ways a board's reset and boot-mode pins hang on an
// adapter's DTR and RTS, each expanded into the one list of steps that
// --dtr, --rts and --pause fill, as the long form would.
#pragma once

#include "command_line.h"

// Puts --reset's steps among the steps before the transfer, where --reset
// stood among them:
//   dtr      --dtr on --pause MS --dtr off
//   rts      --rts on --pause MS --rts off
//   dtr-rts  --dtr off --rts on --pause MS --dtr on --rts off --pause 0.05
//            --dtr off
// MS is --reset-ms (default 100). dtr-rts drives the two-transistor circuit
// of many USB adapters on boards with EN and BOOT pins: RTS alone holds EN
// low (in reset), DTR alone holds BOOT low, both or neither hold neither;
// so the board leaves reset with BOOT low, in its boot loader, and BOOT is
// released 50 ms later. Does nothing without --reset. Returns ACTION_SEND,
// or ACTION_USAGE_ERROR when the side gets more than 16 steps.
CommandLineAction ApplyResetPreset(CommandLine* commandLine);

// How long dtr-rts holds BOOT low after the board left reset.
constexpr uint32_t BOOT_PIN_HOLD_MS = 50;
