#include "settings_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hints.h"
#include "ini_file.h"

namespace {

constexpr char SETTINGS_FILE_NAME[] = "Config.ini";
constexpr char DEFAULT_TEXT[] = "dummy";
constexpr int32_t DEFAULT_BAUD_RATE = -1;

} // namespace

int SettingsFileExists() {
    // Only a regular file holds settings: some systems open a directory for
    // reading, and opening a FIFO would wait for a writer with no word.
    std::error_code error;
    if (!std::filesystem::is_regular_file(SETTINGS_FILE_NAME, error)) {
        return 0;
    }
    FILE* file = std::fopen(SETTINGS_FILE_NAME, "r");
    if (file == nullptr) {
        return 0;
    }
    std::fclose(file);
    return 1;
}

namespace {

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
    IniGetString("Com", "Port", DEFAULT_TEXT, settings->portName, sizeof settings->portName);
    SetSettingDefaulted(SETTING_PORT, !SettingsFileHasKey("Com", "Port", false));
    // An empty value gives the default too.
    settings->baudRate = IniGetLong("Com", "Baud", DEFAULT_BAUD_RATE);
    SetSettingDefaulted(SETTING_BAUD, !SettingsFileHasKey("Com", "Baud", true));
    IniGetString("FileName", "fileName", DEFAULT_TEXT, settings->filePath,
                 sizeof settings->filePath);
    SetSettingDefaulted(SETTING_FILE, !SettingsFileHasKey("FileName", "fileName", false));
}

// A failed save is not reported: the transfer does not depend on it.
void SavePortName(const char* portName) {
    IniPutString("Com", "Port", portName);
}

void SaveBaudRate(int32_t baudRate) {
    char text[16];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(baudRate));
    IniPutString("Com", "Baud", text);
}

void SaveFilePath(const char* filePath) {
    IniPutString("FileName", "fileName", filePath);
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
