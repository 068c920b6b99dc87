// The console prompts of a run without arguments.
#pragma once

#include <cstdio>

#include "transfer_settings.h"

// Asks for the three settings on the console, saving each answer to
// "Config.ini" before the next prompt. Halts when the input ends or an
// answer cannot be taken.
void ReadSettingsFromConsole(TransferSettings* settings, FILE* input);
