// A run with arguments, for scripts: --help, --version, --list, or a
// transfer whose settings come from the options and the settings file, and
// whose end (and exit code) the options decide. Errors exit with their code
// instead of halting.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "console.h"
#include "driver.h"
#include "interrupt.h"
#include "ini_file.h"
#include "keyboard.h"
#include "port_list.h"
#include "port_name.h"
#include "serial_port.h"
#include "version.h"
#include "ymodem.h"

namespace {

const char HELP_TEXT[] =
    "ysend sends one file over a serial port to a device with YMODEM, shows the\n"
    "progress and the outcome, then shows what the device writes.\n"
    "\n"
    "ysend                                   Config.ini or the prompts, then the monitor "
    "for good\n"
    "ysend [options] [FILE]                  a command-line run\n"
    "ysend --list | --help | --version\n"
    "\n"
    "-p, --port NAME        serial port: COM3, COM12, /dev/ttyUSB0, /dev/serial/by-id/..., "
    "or one on the network: tcp://HOST:PORT\n"
    "-b, --baud RATE        baud rate, a whole number from 1 to 2147483647\n"
    "-c, --config PATH      settings file to read instead of Config.ini in the working "
    "directory\n"
    "-m, --monitor SECONDS  after the outcome, show the device's output for SECONDS (a whole "
    "number, 0 or more), then exit; 0 exits at once\n"
    "    --until TEXT       after a completed transfer, exit as soon as the device's output "
    "contains TEXT\n"
    "-l, --list             list the serial ports of this computer and exit\n"
    "-h, --help             usage, exit 0\n"
    "-V, --version          \"ysend X.Y.Z\", exit 0\n"
    "\n"
    "In a command-line run, a setting that no option gives comes from the settings\n"
    "file: Port and Baud in [Com], fileName in [FileName]. The prompts never run\n"
    "and the settings file is never written. Without -m and --until, the device's\n"
    "output is shown until Ctrl-C or SIGTERM.\n"
    "\n"
    "A port on the network (ser2net): tcp://HOST:PORT, or socket://HOST:PORT, is raw\n"
    "TCP, whose baud rate and line settings the server sets; -b changes nothing.\n"
    "\n"
    "Exit status:\n"
    "  0    the file was sent (and TEXT appeared, when --until was given)\n"
    "  1    the transfer failed: the device did not answer in time, or refused one\n"
    "       block ten times\n"
    "  2    the receiver cancelled\n"
    "  3    usage or settings error: unknown option, missing value, a baud rate\n"
    "       that is not a whole number in range, a setting given nowhere, a missing\n"
    "       -c file\n"
    "  4    port error: cannot be opened or configured, or lost during the\n"
    "       transfer\n"
    "  5    file error: missing, not a regular file, 4 GiB or more, unreadable,\n"
    "       name too long for the header\n"
    "  6    --until text not seen within -m seconds\n"
    "  130  interrupted by Ctrl-C (on Windows also Ctrl-Break or closing the\n"
    "       console) during the transfer\n"
    "  143  ended by SIGTERM during the transfer\n";

PortListEntry portList[PORT_LIST_CAPACITY];

// Usage and settings errors go to standard error, with a hint to --help,
// and end the run with EXIT_USAGE.
[[noreturn]]
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void UsageError(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("ysend: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputs("\nTry 'ysend --help' for more information.\n", stderr);
    std::fflush(stderr);
    Halt(EXIT_USAGE);
}

int ListPorts() {
    int count = ListSerialPorts(portList, PORT_LIST_CAPACITY);
    if (count == 0) {
        ConsolePrint("No serial ports found\n");
    }
    for (int i = 0; i < count; ++i) {
        ConsolePrint("%-14s %s\n", portList[i].name, portList[i].description);
    }
    return EXIT_SENT;
}

// Where the settings that the options leave out come from.
struct SettingsSource {
    const char* path; // -c PATH or Config.ini
    bool readable;    // false: nothing there, every lookup comes back empty
};

SettingsSource OpenSettingsSource(const char* configPath) {
    if (configPath == nullptr) {
        // Config.ini is optional here, as in a run without arguments.
        return {INI_FILE_NAME, SettingsFileExists() != 0};
    }
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(configPath, error);
    if (!std::filesystem::exists(status)) {
        UsageError("settings file not found: %s", configPath);
    }
    if (!std::filesystem::is_regular_file(status)) {
        UsageError("settings file is not a regular file: %s", configPath);
    }
    FILE* file = std::fopen(configPath, "rb");
    if (file == nullptr) {
        UsageError("cannot read the settings file %s", configPath);
    }
    std::fclose(file);
    return {configPath, true};
}

// One text setting from the settings file, without a default: a value that
// is missing or empty is a usage error naming the option and the key.
void LookUpText(const SettingsSource& source, const char* section, const char* key,
                const char* what, const char* option, char* value, size_t size) {
    char text[INI_LINE_SIZE] = "";
    if (!source.readable || LookUpSetting(source.path, section, key, text, sizeof text) != 1 ||
        text[0] == '\0') {
        UsageError("no %s: give %s, or %s in [%s] of %s", what, option, key, section, source.path);
    }
    if (std::strlen(text) >= size) {
        UsageError("%s in [%s] of %s is longer than %d characters", key, section, source.path,
                   static_cast<int>(size) - 1);
    }
    std::memcpy(value, text, std::strlen(text) + 1);
}

// The settings of a command-line run: each from its option, else from the
// settings file, checked as the option would be.
void TakeSettings(const CommandLine* commandLine, TransferSettings* settings) {
    SettingsSource source = OpenSettingsSource(commandLine->configPath);

    if (commandLine->hasPort) {
        std::memcpy(settings->portName, commandLine->portName, sizeof settings->portName);
    } else {
        LookUpText(source, "Com", "Port", "port", "--port", settings->portName,
                   sizeof settings->portName);
    }
    if (const char* mistake = PortNameMistake(settings->portName)) {
        UsageError("bad port name \"%s\": %s", settings->portName, mistake);
    }

    if (commandLine->hasBaud) {
        settings->baudRate = commandLine->baudRate;
    } else {
        char text[SETTINGS_TEXT_SIZE];
        LookUpText(source, "Com", "Baud", "baud rate", "--baud", text, sizeof text);
        if (!ParseBaudRateText(text, &settings->baudRate)) {
            UsageError("bad baud rate \"%s\" in Baud in [Com] of %s: give a whole number from 1 "
                       "to 2147483647",
                       text, source.path);
        }
    }

    if (commandLine->hasFile) {
        std::memcpy(settings->filePath, commandLine->filePath, sizeof settings->filePath);
    } else {
        LookUpText(source, "FileName", "fileName", "file", "FILE", settings->filePath,
                   sizeof settings->filePath);
    }
}

using Clock = std::chrono::steady_clock;

// What ends the monitor of a command-line run, kept together so that every
// end condition is decided in MonitorEndCode.
struct MonitorEnd {
    int transferCode;
    bool hasDeadline; // -m given
    Clock::time_point deadline;
    bool watching; // --until given and the transfer completed
    bool textSeen;
    TextWatch watch;
};

void StartMonitorEnd(MonitorEnd* end, const CommandLine* commandLine, int transferCode) {
    end->transferCode = transferCode;
    end->hasDeadline = commandLine->monitorSeconds != MONITOR_UNTIL_INTERRUPTED;
    end->deadline =
        Clock::now() + std::chrono::seconds(end->hasDeadline ? commandLine->monitorSeconds : 0);
    // After a failed or cancelled transfer the text means nothing: the
    // failure's code stands.
    end->watching = commandLine->hasUntil && transferCode == EXIT_SENT;
    end->textSeen = false;
    if (end->watching) {
        StartTextWatch(&end->watch, commandLine->untilText);
    }
}

// -1 while the monitor goes on; otherwise the exit code it ends with.
int MonitorEndCode(const MonitorEnd* end) {
    if (end->textSeen) {
        return EXIT_SENT;
    }
    // A network port that kept dropping right after it came back.
    if (serialPort.portGivenUp) {
        return EXIT_PORT_ERROR;
    }
    const int codeWithoutText = end->watching ? EXIT_UNTIL_NOT_SEEN : end->transferCode;
    if (PendingInterrupt() != 0) {
        return codeWithoutText;
    }
    if (end->hasDeadline && Clock::now() >= end->deadline) {
        return codeWithoutText;
    }
    return -1;
}

} // namespace

void StartTextWatch(TextWatch* watch, const char* text) {
    watch->length = std::strlen(text);
    std::memcpy(watch->text, text, watch->length + 1);
    watch->matched = 0;
    // fallback[i]: the longest proper prefix of text[0..i] that is also its
    // suffix, so a mismatch after a partial match keeps what still counts.
    if (watch->length > 0) {
        watch->fallback[0] = 0;
    }
    size_t prefix = 0;
    for (size_t i = 1; i < watch->length; ++i) {
        while (prefix > 0 && text[i] != text[prefix]) {
            prefix = watch->fallback[prefix - 1];
        }
        if (text[i] == text[prefix]) {
            ++prefix;
        }
        watch->fallback[i] = static_cast<uint16_t>(prefix);
    }
}

bool TextWatchSees(TextWatch* watch, uint8_t byte) {
    if (watch->matched == watch->length) {
        return true;
    }
    const auto c = static_cast<char>(byte);
    while (watch->matched > 0 && watch->text[watch->matched] != c) {
        watch->matched = watch->fallback[watch->matched - 1];
    }
    if (watch->text[watch->matched] == c) {
        ++watch->matched;
    }
    return watch->matched == watch->length;
}

int MonitorUntilEnd(const CommandLine* commandLine, int transferCode) {
    MonitorEnd end;
    StartMonitorEnd(&end, commandLine, transferCode);
    DeviceOutputRun run = {};
    for (;;) {
        const int code = MonitorEndCode(&end);
        if (code >= 0) {
            FlushDeviceOutput(&run);
            return code;
        }
        if (serialPort.portLost) {
            // The board reset or the cable was pulled: wait for the port,
            // one round at a time, so that -m's time still counts.
            FlushDeviceOutput(&run);
            WaitForLostPort();
            continue;
        }
        uint8_t byte;
        if (ReadUART(&byte) != 1) {
            FlushDeviceOutput(&run); // a pause in the device's output
            continue;
        }
        AddDeviceByte(&run, byte);
        if (end.watching && TextWatchSees(&end.watch, byte)) {
            end.textSeen = true;
        }
    }
}

int RunYsendCommandLine(int argc, const char* const* argv) {
    HaltExits(true);
    CommandLine commandLine;
    switch (ParseCommandLine(argc, argv, &commandLine)) {
    case ACTION_HELP:
        ConsolePrint("%s", HELP_TEXT);
        return EXIT_SENT;
    case ACTION_VERSION:
        ConsolePrint("ysend %s\n", YSEND_VERSION);
        return EXIT_SENT;
    case ACTION_LIST:
        return ListPorts();
    case ACTION_USAGE_ERROR:
        UsageError("%s", commandLine.usageError);
    case ACTION_SEND:
        break;
    }
    if (commandLine.terminal && !KeyboardIsTerminal()) {
        UsageError("-t needs a terminal on standard input, for the keys");
    }

    TakeSettings(&commandLine, &transferSettings);
    progressInPlace = ConsoleIsTerminal() != 0;
    PrepareTransfer(&transferSettings);
    transferRunning = true;
    if (int interrupted = RunTransferLoop()) {
        return interrupted; // the receiver was told to cancel
    }
    const int transferCode = TransferExitCode(ymodemTransfer.status);

    // From here on Ctrl-C and SIGTERM end the monitor, with the code that
    // the transfer earned.
    CatchInterrupts();
    return MonitorUntilEnd(&commandLine, transferCode);
}
