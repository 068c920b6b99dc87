// The command line of a scripted run: parsing the arguments into a record,
// and the checks of the numbers they carry. Nothing here prints or touches
// a file; the driver reacts to what it finds.
#pragma once

#include <cstdint>

constexpr int COMMAND_LINE_TEXT_SIZE = 128; // port name and file path, as in TransferSettings
constexpr int UNTIL_TEXT_SIZE = 256;        // --until TEXT, at most 255 bytes
constexpr int USAGE_ERROR_SIZE = 256;

enum CommandLineAction {
    ACTION_SEND = 0,    // send FILE, then monitor as the options say
    ACTION_HELP = 1,    // --help
    ACTION_VERSION = 2, // --version
    ACTION_LIST = 3,    // --list
    ACTION_USAGE_ERROR = 4,
};

// -m not given: the monitor runs until Ctrl-C or SIGTERM.
constexpr int64_t MONITOR_UNTIL_INTERRUPTED = -1;

struct CommandLine {
    CommandLineAction action;
    bool hasPort;
    char portName[COMMAND_LINE_TEXT_SIZE];
    bool hasBaud;
    int32_t baudRate;
    bool hasFile;
    char filePath[COMMAND_LINE_TEXT_SIZE];
    const char* configPath; // -c PATH (points into argv), or nullptr
    int64_t monitorSeconds; // -m SECONDS, or MONITOR_UNTIL_INTERRUPTED
    bool hasUntil;
    char untilText[UNTIL_TEXT_SIZE];
    bool terminal;    // -t: keys go to the device, Ctrl-T commands, flash again and again
    bool noAutostart; // --no-autostart: only Ctrl-T s starts a transfer
    char usageError[USAGE_ERROR_SIZE]; // for ACTION_USAGE_ERROR: what is wrong, without "ysend: "
};

// Reads argv[1..argc-1]. Options may come in any order and before or after
// FILE; a value follows its option as the next argument, or is joined to it
// ("-pCOM3", "--port=COM3"); "--" ends the options. When an option is given
// twice, the last one counts. --help wins over --version, which wins over
// --list, which wins over a transfer; the first usage error found ends the
// parsing. Always returns the record's action.
CommandLineAction ParseCommandLine(int argc, const char* const* argv, CommandLine* commandLine);

// A baud rate: a whole number from 1 to 2147483647, decimal, or hexadecimal
// with 0x as in the settings file, and nothing else around it. 1 when text
// is one, with *baudRate set; 0 otherwise.
int ParseBaudRateText(const char* text, int32_t* baudRate);

// Seconds for -m: a decimal whole number from 0 to 2147483647. 1 or 0.
int ParseMonitorSeconds(const char* text, int64_t* seconds);
