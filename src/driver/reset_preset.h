// --reset: the usual ways a board's reset and boot-mode pins hang on an
// adapter's DTR and RTS, each a sequence of modem-line steps and pauses that
// the command line puts into the one list of steps that --dtr, --rts and
// --pause fill, as the long form would.
#pragma once

#include <cstdint>

// The modem control lines a step moves, in the serial link's order.
enum StepLine { STEP_LINE_DTR = 0, STEP_LINE_RTS = 1 };

// --reset's presets.
enum ResetPreset {
    RESET_NONE,
    RESET_DTR,     // DTR on for --reset-ms, then off
    RESET_RTS,     // RTS on for --reset-ms, then off
    RESET_DTR_RTS, // the two-transistor EN/BOOT circuit: into the boot loader
};

// One step of a preset: a line and its state, or a pause.
struct PresetStep {
    bool pause;
    StepLine line;
    bool on;
    uint32_t pauseMs; // 0: --reset-ms
};

// The steps of a preset, in their order; returns their count (0 for
// RESET_NONE):
//   dtr      --dtr on --pause MS --dtr off
//   rts      --rts on --pause MS --rts off
//   dtr-rts  --dtr off --rts on --pause MS --dtr on --rts off --pause 0.05
//            --dtr off
// MS is --reset-ms (default 100). dtr-rts drives the two-transistor circuit
// of many USB adapters on boards with EN and BOOT pins: RTS alone holds EN
// low (in reset), DTR alone holds BOOT low, both or neither hold neither;
// so the board leaves reset with BOOT low, in its boot loader, and BOOT is
// released 50 ms later.
uint32_t ResetPresetSteps(ResetPreset preset, const PresetStep** steps);

// How long dtr-rts holds BOOT low after the board left reset.
constexpr uint32_t BOOT_PIN_HOLD_MS = 50;
