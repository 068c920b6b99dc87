#include "settings_file.h"

#include <cstdio>

#include "console.h"
#include "exit_codes.h"
#include "hints.h"
#include "ini_file.h"

namespace {

constexpr char SETTINGS_FILE_NAME[] = "Config.ini";
constexpr char DEFAULT_TEXT[] = "dummy";
constexpr int32_t DEFAULT_BAUD_RATE = -1;

} // namespace

int SettingsFileExists() {
    // Only a regular file holds settings: some systems open a directory for
    // reading, and opening a FIFO would wait for a writer with no word. A
    // file saved as UTF-16 exists too; loading it says why it is not used.
    const int state = IniCheckFile(SETTINGS_FILE_NAME, nullptr, 0);
    return state == INI_FILE_READABLE || state == INI_FILE_UTF16;
}

namespace {

bool danglingLinkReported = false;

[[noreturn]] void HaltOnUtf16File() {
    ConsolePrint(SETTINGS_UTF16_MESSAGE, SETTINGS_FILE_NAME);
    ConsolePrint("\r\n");
    Halt(EXIT_USAGE);
}

// A failed save does not stop the program and prints nothing: the transfer
// does not depend on it. A link that leads nowhere is said, once: the
// answers are then kept nowhere, and the link may be someone else's.
void CheckSave(int result) {
    if (result == INI_PUT_UTF16) {
        HaltOnUtf16File();
    }
    if (result != INI_PUT_DANGLING_LINK || danglingLinkReported) {
        return;
    }
    char target[INI_PATH_SIZE];
    if (IniCheckFile(SETTINGS_FILE_NAME, target, sizeof target) == INI_FILE_DANGLING_LINK) {
        ConsolePrint(SETTINGS_DANGLING_LINK_MESSAGE, SETTINGS_FILE_NAME, target);
        ConsolePrint("\r\n");
        danglingLinkReported = true;
    }
}

// Whether the settings file has the key; nonEmpty asks for a value as well.
bool SettingsFileHasKey(const char* section, const char* key, bool nonEmpty) {
    char value[2] = "";
    return LookUpSetting(SETTINGS_FILE_NAME, section, key, value, sizeof value) == 1 &&
           (!nonEmpty || value[0] != '\0');
}

} // namespace

// Missing keys take defaults that fail further on in the usual way: the port
// "dummy" does not open, and a baud rate of -1 is refused by the port. Those
// failures then say which key is missing.
void LoadSettingsFile(TransferSettings* settings) {
    // Its bytes would be read as no settings at all, and the defaults used.
    if (IniCheckFile(SETTINGS_FILE_NAME, nullptr, 0) == INI_FILE_UTF16) {
        HaltOnUtf16File();
    }
    IniGetString("Com", "Port", DEFAULT_TEXT, settings->portName, sizeof settings->portName);
    SetSettingDefaulted(SETTING_PORT, !SettingsFileHasKey("Com", "Port", false));
    // An empty value gives the default too.
    settings->baudRate = IniGetLong("Com", "Baud", DEFAULT_BAUD_RATE);
    SetSettingDefaulted(SETTING_BAUD, !SettingsFileHasKey("Com", "Baud", true));
    IniGetString("FileName", "fileName", DEFAULT_TEXT, settings->filePath,
                 sizeof settings->filePath);
    SetSettingDefaulted(SETTING_FILE, !SettingsFileHasKey("FileName", "fileName", false));
}

void SavePortName(const char* portName) {
    CheckSave(IniPutString("Com", "Port", portName));
}

void SaveBaudRate(int32_t baudRate) {
    char text[16];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(baudRate));
    CheckSave(IniPutString("Com", "Baud", text));
}

void SaveFilePath(const char* filePath) {
    CheckSave(IniPutString("FileName", "fileName", filePath));
}

int LookUpSetting(const char* path, const char* section, const char* key, char* value,
                  size_t size) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return -1;
    }
    int found = IniFindValue(file, section, key, value, size, nullptr);
    std::fclose(file);
    return found;
}
