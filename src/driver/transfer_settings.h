// The three settings of a transfer, whichever way they came: the settings
// file, the prompts or the command line.
#pragma once

#include <cstdint>

constexpr int SETTINGS_TEXT_SIZE = 128;

struct TransferSettings {
    char portName[SETTINGS_TEXT_SIZE];
    int32_t baudRate;
    char filePath[SETTINGS_TEXT_SIZE];
};

// The one instance, filled at start-up.
extern TransferSettings transferSettings;
