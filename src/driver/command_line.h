// The command line of a scripted run: parsing the arguments into a record,
// and the checks of the numbers they carry. Nothing here prints or touches
// a file; the driver reacts to what it finds.
#pragma once

#include <cstdint>

#include "protocol.h"

constexpr int COMMAND_LINE_TEXT_SIZE = 128; // port name and file path, as in TransferSettings
constexpr int UNTIL_TEXT_SIZE = 256;        // --until TEXT, at most 255 bytes after escapes
constexpr int USAGE_ERROR_SIZE = 256;
constexpr int STEP_TEXT_SIZE = 256; // a conversation step's text, at most 255 bytes after escapes
constexpr int STEPS_PER_SIDE = 16;  // steps before the transfer, and after it
constexpr int64_t DEFAULT_WAIT_TIMEOUT_SECONDS = 30;

// One step of a conversation with the device: wait until its output
// contains the text, or write the text to it.
enum StepKind { STEP_WAIT, STEP_SEND };
struct ConversationStep {
    StepKind kind;
    const char* given; // the text as typed (points into argv), for messages
    uint8_t text[STEP_TEXT_SIZE];
    uint32_t length; // of text, escapes expanded; a sent text may hold NUL bytes
};
struct Conversation {
    ConversationStep steps[STEPS_PER_SIDE];
    int count;
};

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
    int fileCount; // FILE arguments, in their order
    char filePaths[BATCH_CAPACITY][COMMAND_LINE_TEXT_SIZE];
    TransferProtocol protocol; // --protocol, or PROTOCOL_YMODEM
    const char* configPath;    // -c PATH (points into argv), or nullptr
    int64_t monitorSeconds;    // -m SECONDS, or MONITOR_UNTIL_INTERRUPTED
    bool hasUntil;
    char untilText[UNTIL_TEXT_SIZE]; // escapes expanded; never holds a NUL byte
    const char* untilGiven;          // --until's text as typed (points into argv)
    Conversation before;             // --wait and --send, in their order
    Conversation after;              // --after-wait and --after-send, in their order
    bool hasWaitTimeout;
    int64_t waitTimeoutSeconds; // --wait-timeout, for each wait step
    bool terminal;              // -t: keys go to the device, Ctrl-T commands, flash again and again
    bool noAutostart;           // --no-autostart: only Ctrl-T s starts a transfer
    bool timestamps;            // --timestamps: each line starts with the time since the start
    const char* logPath;        // --log FILE (points into argv), or nullptr
    char usageError[USAGE_ERROR_SIZE]; // for ACTION_USAGE_ERROR: what is wrong, without "ysend: "
};

// Reads argv[1..argc-1]. Options may come in any order and before or after
// FILE; a value follows its option as the next argument, or is joined to it
// ("-pCOM3", "--port=COM3"); "--" ends the options. When an option is given
// twice, the last one counts; FILE may be given up to BATCH_CAPACITY times
// (a batch), but only once for XMODEM, which carries no names, and that is
// checked whatever --help asks. --help wins over --version, which wins over
// --list, which wins over a transfer; the first usage error found ends the
// parsing. Always returns the record's action.
CommandLineAction ParseCommandLine(int argc, const char* const* argv, CommandLine* commandLine);

// A baud rate: a whole number from 1 to 2147483647, decimal, or hexadecimal
// with 0x as in the settings file, and nothing else around it. 1 when text
// is one, with *baudRate set; 0 otherwise.
int ParseBaudRateText(const char* text, int32_t* baudRate);

// Seconds for -m: a decimal whole number from 0 to 2147483647. 1 or 0.
int ParseMonitorSeconds(const char* text, int64_t* seconds);

// Expands the escapes of a text option (\r, \n, \t, \\, \xHH) into
// text, at most capacity - 1 bytes, and ends it with a NUL. 1 with *length
// set; 0 with *problem saying what is wrong (an unknown escape, a lone
// backslash at the end, \x without two hex digits, too long).
int ExpandTextEscapes(const char* given, uint8_t* text, uint32_t capacity, uint32_t* length,
                      const char** problem);
