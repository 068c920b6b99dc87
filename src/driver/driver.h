// The program's start-up, its transfer loop with progress lines, and the
// monitor that prints what the device writes afterwards.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int SETTINGS_TEXT_SIZE = 128;

struct TransferSettings {
    char portName[SETTINGS_TEXT_SIZE];
    int32_t baudRate;
    char filePath[SETTINGS_TEXT_SIZE];
};

extern TransferSettings transferSettings;

// The whole program: settings, port, file, transfer, then the monitor for
// good. Answers to the prompts are read from input. Never returns.
[[noreturn]] void RunYsend(FILE* input);

// Asks for the three settings on the console, saving each answer to
// "Config.ini" before the next prompt. Halts when the input ends or an
// answer cannot be taken.
void ReadSettingsFromConsole(TransferSettings* settings, FILE* input);

// Loads the whole file; halts with a message naming the file when it cannot
// be sent (missing, not a regular file, 4 GiB or more, short read).
uint8_t* ReadSourceFileToMemoryByByte(const char* path, uint32_t* length);

// Steps the sender every 10 ms until it ends, printing the percentage sent
// every tenth pass when it has changed.
void RunTransferLoop();

// Prints one run of bytes that the device wrote (until a read times out).
void MonitorPort();

// "Config.ini" use: existence test, loading with defaults, saving answers.
int SettingsFileExists();
void LoadSettingsFile(TransferSettings* settings);
void SavePortName(const char* portName);
void SaveBaudRate(int32_t baudRate);
void SaveFilePath(const char* filePath);
