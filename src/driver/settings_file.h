// "Config.ini" as the driver uses it: the existence test, loading the three
// settings with their defaults, saving each answer to the prompts, and the
// lookup of one value for a command-line run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer_settings.h"

int SettingsFileExists();
void LoadSettingsFile(TransferSettings* settings);
void SavePortName(const char* portName);
void SaveBaudRate(int32_t baudRate);
void SaveFilePath(const char* filePath);

// Looks up one value in the given settings file, without defaults. Returns
// 1 when found (value copied, cut to size), 0 when not found, -1 when the
// file cannot be opened.
int LookUpSetting(const char* path, const char* section, const char* key, char* value, size_t size);
