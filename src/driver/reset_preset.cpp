#include "reset_preset.h"

namespace {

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

uint32_t ResetPresetSteps(ResetPreset preset, const PresetStep** steps) {
    switch (preset) {
    case RESET_NONE:
        break;
    case RESET_DTR:
        *steps = PULSE_DTR;
        return sizeof PULSE_DTR / sizeof PULSE_DTR[0];
    case RESET_RTS:
        *steps = PULSE_RTS;
        return sizeof PULSE_RTS / sizeof PULSE_RTS[0];
    case RESET_DTR_RTS:
        *steps = INTO_BOOT_LOADER;
        return sizeof INTO_BOOT_LOADER / sizeof INTO_BOOT_LOADER[0];
    }
    *steps = nullptr;
    return 0;
}
