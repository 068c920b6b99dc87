// "Config.ini" as the driver uses it: the existence test, loading the three
// settings with their defaults, saving each answer to the prompts, and the
// lookup of one value for a command-line run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer_settings.h"

// Why a settings file cannot be used; the first "%s" is its path.
constexpr char SETTINGS_UTF16_MESSAGE[] = "%s is saved as UTF-16; save it as UTF-8 or ANSI";
constexpr char SETTINGS_DANGLING_LINK_MESSAGE[] = "%s is a link to %s, which does not exist";

// True when "Config.ini" is a regular file, directly or through links, that
// opens for reading, whatever its encoding.
int SettingsFileExists();
// Halts with EXIT_USAGE when the file is saved as UTF-16.
void LoadSettingsFile(TransferSettings* settings);
// A failed save is silent, except for "Config.ini" as a link that leads
// nowhere, said once, and a file saved as UTF-16, which halts.
void SavePortName(const char* portName);
void SaveBaudRate(int32_t baudRate);
void SaveFilePath(const char* filePath);

// Looks up one value in the given settings file, without defaults. Returns
// 1 when found (value copied, cut to size), 0 when not found, -1 when the
// file cannot be opened.
int LookUpSetting(const char* path, const char* section, const char* key, char* value, size_t size);
