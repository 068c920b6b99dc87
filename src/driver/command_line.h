// The command line of a scripted run: parsing the arguments into a record,
// and the checks of the numbers they carry. Nothing here prints or touches
// a file; the driver reacts to what it finds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"
#include "reset_preset.h"
#include "step_text.h"

constexpr int COMMAND_LINE_TEXT_SIZE = 128; // port name and file path, as in TransferSettings
constexpr int UNTIL_TEXT_SIZE = 256;        // --until TEXT, at most 255 bytes after escapes
// Room for a quoted value of LONGEST_QUOTED_VALUE bytes and the reason.
constexpr int USAGE_ERROR_SIZE = 512;
constexpr size_t LONGEST_QUOTED_VALUE = 200;
constexpr int STEP_TEXT_SIZE = 256; // a conversation step's text, at most 255 bytes after escapes
constexpr int STEPS_PER_SIDE = 16;  // steps before the transfer, and after it
constexpr int64_t DEFAULT_WAIT_TIMEOUT_SECONDS = 30;
constexpr uint32_t SHORTEST_PAUSE_MS = 10; // --pause 0.01
constexpr uint32_t LONGEST_PAUSE_MS = 60000;
constexpr uint32_t DEFAULT_RESET_MS = 100;         // --reset's pulse, or its hold in reset
constexpr uint32_t LONGEST_PORT_WAIT_MS = 3600000; // --port-wait 3600
constexpr int UBOOT_ADDRESS_SIZE = 20;             // 0x and 16 hex digits
constexpr int RECIPE_TEXT_SIZE = 512; // the recipe's texts, as the long form would type them

// One step of a conversation with the device.
enum StepKind {
    STEP_WAIT,     // wait until the device's output contains the text
    STEP_SEND,     // write the text to the device
    STEP_SET_BAUD, // once what was written has left the port, set its rate to baudRate
    STEP_PAUSE,    // show the device's output for pauseMs
    STEP_NUDGE,    // the next wait writes the text every 0.25 s until its own text appears
    // Wait for the text ("==> ") and the 8 hex digits after it: the device's
    // CRC-32 of what it received, compared with the file's.
    STEP_CHECK_CRC32,
    STEP_MODEM_LINE, // raise (lineOn) or drop DTR or RTS (line)
};

struct ConversationStep {
    StepKind kind;
    // The text as typed, for messages and to fill in its placeholders: in
    // argv, or in the record's recipeTexts for a step of --uboot.
    const char* given;
    uint8_t text[STEP_TEXT_SIZE];
    uint32_t length;       // of text, escapes expanded; a sent text may hold NUL bytes
    int32_t baudRate;      // STEP_SET_BAUD
    uint32_t pauseMs;      // STEP_PAUSE
    const char* checkedAt; // STEP_CHECK_CRC32: the address checked, for the outcome line
    StepLine line;         // STEP_MODEM_LINE
    bool lineOn;           // STEP_MODEM_LINE: raised, else dropped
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
    bool protocolGiven;        // --protocol was given: the receiver does not choose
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
    // The first option that changes the port's rate during the run
    // (--set-baud, --after-set-baud, --uboot-baud), or nullptr: a port
    // whose server sets the line cannot have it.
    const char* rateChangedBy;
    // --uboot ADDR and its options, until ApplyUbootRecipe turns them into
    // steps.
    bool uboot;
    char ubootAddress[UBOOT_ADDRESS_SIZE]; // as typed
    bool hasUbootBaud;
    int32_t ubootBaudRate;
    const char* ubootPrompt; // --uboot-prompt as typed, or "=> "
    // --srec-address: where the S-records put the file (with --uboot and
    // without it, its ADDR when that fits).
    bool hasSrecAddress;
    uint32_t srecAddress;
    // Set by the recipe: U-Boot takes block 1 right after the header's ACK,
    // unasked, and asks for it only after seconds of its own.
    bool blockOneAtOnce;
    // The texts of the recipe's steps, as --wait and --send would take
    // them: the steps point in here, so the record is used where it is.
    char recipeTexts[RECIPE_TEXT_SIZE];
    size_t recipeTextsUsed;
    // The first option that moves a modem line (--dtr, --rts, their
    // --after- forms, --reset), or nullptr: a raw network port has none.
    const char* modemLinesMovedBy;
    // --reset: the preset, and where its steps go among the steps before
    // the transfer (the count there when it was given), until
    // ApplyResetPreset puts them there.
    ResetPreset reset;
    int resetAt;
    bool hasResetMs;
    uint32_t resetMs; // --reset-ms, or DEFAULT_RESET_MS
    // --port-wait: how long a port that is not there yet is tried again.
    uint32_t portWaitMs;
    bool json;                         // --json: events as JSON Lines on standard output
    bool quiet;                        // -q: the lines for people go nowhere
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

// The protocol's name as --protocol takes it: "ymodem", "xmodem-1k".
const char* ProtocolOptionName(TransferProtocol protocol);

// A baud rate: a whole number from 1 to 2147483647, decimal, or hexadecimal
// with 0x as in the settings file, and nothing else around it. 1 when text
// is one, with *baudRate set; 0 otherwise.
int ParseBaudRateText(const char* text, int32_t* baudRate);

// Seconds for -m: a decimal whole number from 0 to 2147483647. 1 or 0.
int ParseMonitorSeconds(const char* text, int64_t* seconds);

// Seconds for --pause: a decimal number from 0.01 to 60 with at most three
// decimals ("0.1", "2", "0.015"). 1 with *milliseconds set, or 0.
int ParsePauseSeconds(const char* text, uint32_t* milliseconds);

// Building the steps of a side, for the options and for a recipe that
// expands into the same steps. Each returns ACTION_SEND, or
// ACTION_USAGE_ERROR with the record's usageError (a side's seventeenth
// step, a text that cannot be taken).
struct Side {
    Conversation* steps;
    const char* name; // "before the transfer" or "after the transfer"
};
Side SideBefore(CommandLine* commandLine);
Side SideAfter(CommandLine* commandLine);
// The next free step of a side, cleared, or nullptr after the usage error
// for a seventeenth.
ConversationStep* NewStep(CommandLine* commandLine, Side side, StepKind kind);
// A wait, a send or a nudge: the text with its escapes, the option that
// gave it (shown) named in a usage error.
CommandLineAction AddTextStep(CommandLine* commandLine, Side side, StepKind kind, const char* shown,
                              const char* value);
CommandLineAction AddRateStep(CommandLine* commandLine, Side side, int32_t baudRate);
CommandLineAction AddPauseStep(CommandLine* commandLine, Side side, uint32_t milliseconds);
CommandLineAction AddModemLineStep(CommandLine* commandLine, Side side, StepLine line, bool on);

// Puts steps (built apart, on a side of their own) into a side at index
// at, the steps from there on moved after them. ACTION_SEND, or
// ACTION_USAGE_ERROR when the side would hold more than 16 steps, naming
// option as the one whose steps count too.
CommandLineAction InsertSteps(CommandLine* commandLine, Side side, int at,
                              const Conversation& steps, const char* option);

// A number of seconds with at most three decimals ("0.1", "2", "0.015"),
// from shortestMs to longestMs milliseconds. 1 with *milliseconds set, or
// 0.
int ParseSecondsText(const char* text, uint32_t shortestMs, uint32_t longestMs,
                     uint32_t* milliseconds);

// Records a usage error: format (with %s for first and second) into the
// record's usageError, and the action ACTION_USAGE_ERROR, which it returns.
// first and second are cut to LONGEST_QUOTED_VALUE bytes, "..." marking the
// cut, so that the reason after them always fits.
CommandLineAction CommandLineUsageError(CommandLine* commandLine, const char* format,
                                        const char* first, const char* second = "");

// Once the file is loaded: fills in the placeholders of every step's text
// and of --until's, each expanded again from its text as typed. Returns
// ACTION_SEND, or ACTION_USAGE_ERROR with the record's usageError when a
// text no longer fits in 255 bytes, or a value is refused (see ExpandText).
CommandLineAction FillPlaceholders(CommandLine* commandLine, const PlaceholderValues& values);

// FillPlaceholders with the name alone, before the port opens and the file
// is loaded: only a name can be refused, and so it is refused before
// anything is opened or typed. The numbers are 0 until the real fill.
CommandLineAction CheckNamePlaceholder(CommandLine* commandLine, const char* name);
