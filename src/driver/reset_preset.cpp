#include "reset_preset.h"

namespace {

// One step of a preset: a line and its state, or a pause.
struct PresetStep {
    bool pause;
    StepLine line;
    bool on;
    uint32_t pauseMs; // 0: --reset-ms
};

CommandLineAction AddPresetSteps(CommandLine* commandLine, Side side, const PresetStep* steps,
                                 int count) {
    for (int i = 0; i < count; ++i) {
        const PresetStep& step = steps[i];
        const CommandLineAction action =
            step.pause ? AddPauseStep(commandLine, side,
                                      step.pauseMs != 0 ? step.pauseMs : commandLine->resetMs)
                       : AddModemLineStep(commandLine, side, step.line, step.on);
        if (action == ACTION_USAGE_ERROR) {
            return action;
        }
    }
    return ACTION_SEND;
}

constexpr PresetStep PULSE_DTR[] = {
    {false, STEP_LINE_DTR, true, 0},
    {true, STEP_LINE_DTR, false, 0},
    {false, STEP_LINE_DTR, false, 0},
};
constexpr PresetStep PULSE_RTS[] = {
    {false, STEP_LINE_RTS, true, 0},
    {true, STEP_LINE_RTS, false, 0},
    {false, STEP_LINE_RTS, false, 0},
};
// EN follows RTS alone, BOOT DTR alone (each pulled low through its
// transistor while its line is on and the other is off). The moment when
// both are on between the third and the fourth step releases nothing: EN
// rises through its capacitor far slower than two requests take.
constexpr PresetStep INTO_BOOT_LOADER[] = {
    {false, STEP_LINE_DTR, false, 0}, {false, STEP_LINE_RTS, true, 0},
    {true, STEP_LINE_DTR, false, 0},  {false, STEP_LINE_DTR, true, 0},
    {false, STEP_LINE_RTS, false, 0}, {true, STEP_LINE_DTR, false, BOOT_PIN_HOLD_MS},
    {false, STEP_LINE_DTR, false, 0},
};

} // namespace

CommandLineAction ApplyResetPreset(CommandLine* commandLine) {
    const PresetStep* steps = nullptr;
    int count = 0;
    switch (commandLine->reset) {
    case RESET_NONE:
        return ACTION_SEND;
    case RESET_DTR:
        steps = PULSE_DTR;
        count = sizeof PULSE_DTR / sizeof PULSE_DTR[0];
        break;
    case RESET_RTS:
        steps = PULSE_RTS;
        count = sizeof PULSE_RTS / sizeof PULSE_RTS[0];
        break;
    case RESET_DTR_RTS:
        steps = INTO_BOOT_LOADER;
        count = sizeof INTO_BOOT_LOADER / sizeof INTO_BOOT_LOADER[0];
        break;
    }
    Conversation preset = {};
    const Side presetSide = {&preset, "before the transfer"};
    if (AddPresetSteps(commandLine, presetSide, steps, count) == ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    commandLine->reset = RESET_NONE; // its steps are in place: applying it again adds none
    return InsertSteps(commandLine, SideBefore(commandLine), commandLine->resetAt, preset,
                       "--reset");
}
