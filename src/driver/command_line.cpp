#include "command_line.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

enum OptionId {
    OPTION_PORT,
    OPTION_BAUD,
    OPTION_CONFIG,
    OPTION_MONITOR,
    OPTION_UNTIL,
    OPTION_LIST,
    OPTION_HELP,
    OPTION_VERSION,
    OPTION_TERMINAL,
    OPTION_NO_AUTOSTART,
    OPTION_WAIT,
    OPTION_SEND,
    OPTION_AFTER_WAIT,
    OPTION_AFTER_SEND,
    OPTION_SET_BAUD,
    OPTION_AFTER_SET_BAUD,
    OPTION_PAUSE,
    OPTION_AFTER_PAUSE,
    OPTION_NUDGE,
    OPTION_AFTER_NUDGE,
    OPTION_WAIT_TIMEOUT,
    OPTION_PROTOCOL,
    OPTION_TIMESTAMPS,
    OPTION_LOG,
    OPTION_UBOOT,
    OPTION_UBOOT_BAUD,
    OPTION_UBOOT_PROMPT,
    OPTION_SREC_ADDRESS,
    OPTION_DTR,
    OPTION_RTS,
    OPTION_AFTER_DTR,
    OPTION_AFTER_RTS,
    OPTION_RESET,
    OPTION_RESET_MS,
    OPTION_PORT_WAIT,
    OPTION_JSON,
    OPTION_QUIET,
};

struct OptionDefinition {
    char shortName; // '\0': long form only
    const char* longName;
    bool takesValue;
    OptionId id;
};

const OptionDefinition OPTIONS[] = {
    {'p', "port", true, OPTION_PORT},
    {'b', "baud", true, OPTION_BAUD},
    {'c', "config", true, OPTION_CONFIG},
    {'m', "monitor", true, OPTION_MONITOR},
    {'\0', "until", true, OPTION_UNTIL},
    // The conversation with the device before and after the transfer. There
    // is no -w: it would read as --wait.
    {'\0', "wait", true, OPTION_WAIT},
    {'\0', "send", true, OPTION_SEND},
    {'\0', "after-wait", true, OPTION_AFTER_WAIT},
    {'\0', "after-send", true, OPTION_AFTER_SEND},
    {'\0', "set-baud", true, OPTION_SET_BAUD},
    {'\0', "after-set-baud", true, OPTION_AFTER_SET_BAUD},
    {'\0', "pause", true, OPTION_PAUSE},
    {'\0', "after-pause", true, OPTION_AFTER_PAUSE},
    {'\0', "nudge", true, OPTION_NUDGE},
    {'\0', "after-nudge", true, OPTION_AFTER_NUDGE},
    {'\0', "wait-timeout", true, OPTION_WAIT_TIMEOUT},
    {'\0', "protocol", true, OPTION_PROTOCOL},
    // U-Boot's loady, with a rate switch and the board's own check, as steps.
    {'\0', "uboot", true, OPTION_UBOOT},
    {'\0', "uboot-baud", true, OPTION_UBOOT_BAUD},
    {'\0', "uboot-prompt", true, OPTION_UBOOT_PROMPT},
    // Where S-records put the file.
    {'\0', "srec-address", true, OPTION_SREC_ADDRESS},
    // The modem lines that reset a board or choose its boot mode, as steps.
    {'\0', "dtr", true, OPTION_DTR},
    {'\0', "rts", true, OPTION_RTS},
    {'\0', "after-dtr", true, OPTION_AFTER_DTR},
    {'\0', "after-rts", true, OPTION_AFTER_RTS},
    {'\0', "reset", true, OPTION_RESET},
    {'\0', "reset-ms", true, OPTION_RESET_MS},
    // A board farm's needs: a port that appears late, events for machines.
    {'\0', "port-wait", true, OPTION_PORT_WAIT},
    {'\0', "json", false, OPTION_JSON},
    {'q', "quiet", false, OPTION_QUIET},
    {'l', "list", false, OPTION_LIST},
    {'h', "help", false, OPTION_HELP},
    {'V', "version", false, OPTION_VERSION},
    // Terminal mode.
    {'t', "terminal", false, OPTION_TERMINAL},
    {'\0', "no-autostart", false, OPTION_NO_AUTOSTART},
    // What a CI log needs.
    {'\0', "timestamps", false, OPTION_TIMESTAMPS},
    {'\0', "log", true, OPTION_LOG},
};

constexpr int64_t LARGEST_NUMBER = INT32_MAX;

const OptionDefinition* FindShortOption(char name) {
    for (const OptionDefinition& option : OPTIONS) {
        if (option.shortName != '\0' && option.shortName == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionDefinition* FindLongOption(const char* name, size_t length) {
    for (const OptionDefinition& option : OPTIONS) {
        if (std::strlen(option.longName) == length &&
            std::strncmp(option.longName, name, length) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// Digits of the base from start to the text's end, at least one, at most
// LARGEST_NUMBER. 1 or 0.
int ParseDigits(const char* start, int base, int64_t* value) {
    if (*start == '\0') {
        return 0;
    }
    int64_t number = 0;
    for (const char* p = start; *p != '\0'; ++p) {
        int digit = DigitValue(*p, base);
        if (digit < 0) {
            return 0;
        }
        number = number * base + digit;
        if (number > LARGEST_NUMBER) {
            return 0;
        }
    }
    *value = number;
    return 1;
}

// Copies text into a buffer of `size` bytes; 0 when it does not fit.
int CopyWhole(char* destination, const char* text, size_t size) {
    size_t length = std::strlen(text);
    if (length >= size) {
        return 0;
    }
    std::memcpy(destination, text, length + 1);
    return 1;
}

// The protocols by their names on the command line, in any letter case.
const struct {
    const char* name;
    TransferProtocol protocol;
} PROTOCOL_NAMES[] = {
    {"ymodem", PROTOCOL_YMODEM}, {"xmodem", PROTOCOL_XMODEM}, {"xmodem-1k", PROTOCOL_XMODEM_1K},
    {"zmodem", PROTOCOL_ZMODEM}, {"kermit", PROTOCOL_KERMIT}, {"srec", PROTOCOL_SREC},
};

int ParseProtocolName(const char* text, TransferProtocol* protocol) {
    for (const auto& entry : PROTOCOL_NAMES) {
        size_t i = 0;
        while (entry.name[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(text[i])) == entry.name[i]) {
            ++i;
        }
        if (entry.name[i] == '\0' && text[i] == '\0') {
            *protocol = entry.protocol;
            return 1;
        }
    }
    return 0;
}

struct Requests {
    bool help;
    bool version;
    bool list;
};

// A text option's value with its escapes expanded; a usage error that
// names the option when it cannot be taken. A text to wait for may not
// hold a NUL byte: the device's output is matched as text.
CommandLineAction TakeText(CommandLine* commandLine, const char* shown, const char* value,
                           bool waitedFor, uint8_t* text, uint32_t* length) {
    if (value[0] == '\0') {
        return CommandLineUsageError(
            commandLine, waitedFor ? "%s needs a text to wait for" : "%s needs a text to send",
            shown);
    }
    const char* problem = nullptr;
    if (!ExpandTextEscapes(value, text, STEP_TEXT_SIZE, length, &problem)) {
        return CommandLineUsageError(commandLine, "%s: %s", shown, problem);
    }
    if (waitedFor && std::memchr(text, '\0', *length) != nullptr) {
        return CommandLineUsageError(commandLine, "%s cannot wait for a NUL byte (\\x00)", shown);
    }
    return ACTION_SEND;
}

// A conversation step's option: which side it is on, and what it does.
CommandLineAction ApplyStepOption(CommandLine* commandLine, OptionId id, const char* shown,
                                  const char* value) {
    Side side = SideBefore(commandLine);
    const char* rateOption = "--set-baud";
    switch (id) {
    case OPTION_AFTER_WAIT:
    case OPTION_AFTER_SEND:
    case OPTION_AFTER_SET_BAUD:
    case OPTION_AFTER_PAUSE:
    case OPTION_AFTER_NUDGE:
        side = SideAfter(commandLine);
        rateOption = "--after-set-baud";
        break;
    default:
        break;
    }
    switch (id) {
    case OPTION_WAIT:
    case OPTION_AFTER_WAIT:
        return AddTextStep(commandLine, side, STEP_WAIT, shown, value);
    case OPTION_SEND:
    case OPTION_AFTER_SEND:
        return AddTextStep(commandLine, side, STEP_SEND, shown, value);
    case OPTION_NUDGE:
    case OPTION_AFTER_NUDGE:
        return AddTextStep(commandLine, side, STEP_NUDGE, shown, value);
    case OPTION_SET_BAUD:
    case OPTION_AFTER_SET_BAUD: {
        int32_t baudRate = 0;
        if (!ParseBaudRateText(value, &baudRate)) {
            return CommandLineUsageError(
                commandLine,
                "bad baud rate \"%s\" for %s: give a whole number from 1 to "
                "2147483647",
                value, shown);
        }
        if (commandLine->rateChangedBy == nullptr) {
            commandLine->rateChangedBy = rateOption;
        }
        return AddRateStep(commandLine, side, baudRate);
    }
    case OPTION_PAUSE:
    case OPTION_AFTER_PAUSE: {
        uint32_t milliseconds = 0;
        if (!ParsePauseSeconds(value, &milliseconds)) {
            return CommandLineUsageError(
                commandLine,
                "bad pause \"%s\" for %s: give the seconds as a decimal number "
                "from 0.01 to 60, such as 0.1",
                value, shown);
        }
        return AddPauseStep(commandLine, side, milliseconds);
    }
    default:
        return ACTION_SEND;
    }
}

// --dtr and --rts, before or after the transfer: on or off.
CommandLineAction ApplyModemLineOption(CommandLine* commandLine, OptionId id, const char* shown,
                                       const char* value) {
    const bool after = id == OPTION_AFTER_DTR || id == OPTION_AFTER_RTS;
    const StepLine line =
        id == OPTION_DTR || id == OPTION_AFTER_DTR ? STEP_LINE_DTR : STEP_LINE_RTS;
    bool on = false;
    if (std::strcmp(value, "on") == 0) {
        on = true;
    } else if (std::strcmp(value, "off") != 0) {
        return CommandLineUsageError(commandLine, "bad value \"%s\" for %s: give on or off", value,
                                     shown);
    }
    if (commandLine->modemLinesMovedBy == nullptr) {
        commandLine->modemLinesMovedBy =
            after ? (line == STEP_LINE_DTR ? "--after-dtr" : "--after-rts")
                  : (line == STEP_LINE_DTR ? "--dtr" : "--rts");
    }
    return AddModemLineStep(commandLine, after ? SideAfter(commandLine) : SideBefore(commandLine),
                            line, on);
}

const struct {
    const char* name;
    ResetPreset preset;
} RESET_NAMES[] = {
    {"dtr", RESET_DTR},
    {"rts", RESET_RTS},
    {"dtr-rts", RESET_DTR_RTS},
};

CommandLineAction ApplyResetOption(CommandLine* commandLine, const char* value) {
    for (const auto& entry : RESET_NAMES) {
        if (std::strcmp(value, entry.name) == 0) {
            commandLine->reset = entry.preset;
            // Its steps go where it stands among the steps before the
            // transfer; given again, the last one counts.
            commandLine->resetAt = commandLine->before.count;
            if (commandLine->modemLinesMovedBy == nullptr) {
                commandLine->modemLinesMovedBy = "--reset";
            }
            return ACTION_SEND;
        }
    }
    return CommandLineUsageError(commandLine, "unknown reset \"%s\": give dtr, rts or dtr-rts",
                                 value);
}

// U-Boot takes an address in hex, with or without 0x.
bool IsHexAddress(const char* text) {
    const char* digits = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
    const size_t length = std::strlen(digits);
    if (length == 0 || length > 16) {
        return false;
    }
    for (const char* p = digits; *p != '\0'; ++p) {
        if (DigitValue(*p, 16) < 0) {
            return false;
        }
    }
    return true;
}

// An S-record address: hex, with or without 0x, at most 32 bits. 1 or 0.
int ParseSrecAddress(const char* text, uint32_t* address) {
    const char* digits = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
    if (!IsHexAddress(text) || std::strlen(digits) > 8) {
        return 0;
    }
    uint32_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        value = value * 16 + static_cast<uint32_t>(DigitValue(*p, 16));
    }
    *address = value;
    return 1;
}

// Takes one option's value into the record. `shown` is the option as typed,
// for messages. Returns ACTION_USAGE_ERROR or ACTION_SEND (go on).
CommandLineAction ApplyOption(CommandLine* commandLine, Requests* requests,
                              const OptionDefinition& option, const char* shown,
                              const char* value) {
    int64_t number = 0;
    switch (option.id) {
    case OPTION_PORT:
        if (value[0] == '\0') {
            return CommandLineUsageError(commandLine, "%s needs a port name", shown);
        }
        if (!CopyWhole(commandLine->portName, value, sizeof commandLine->portName)) {
            return CommandLineUsageError(commandLine,
                                         "the port name is longer than 127 characters: %s", value);
        }
        commandLine->hasPort = true;
        break;
    case OPTION_BAUD:
        if (!ParseBaudRateText(value, &commandLine->baudRate)) {
            return CommandLineUsageError(
                commandLine, "bad baud rate \"%s\": give a whole number from 1 to 2147483647",
                value);
        }
        commandLine->hasBaud = true;
        break;
    case OPTION_CONFIG:
        if (value[0] == '\0') {
            return CommandLineUsageError(commandLine, "%s needs the path of a settings file",
                                         shown);
        }
        commandLine->configPath = value;
        break;
    case OPTION_MONITOR:
        if (!ParseMonitorSeconds(value, &commandLine->monitorSeconds)) {
            return CommandLineUsageError(
                commandLine,
                "bad monitor time \"%s\": give the seconds as a whole number "
                "from 0 to 2147483647",
                value);
        }
        break;
    case OPTION_UNTIL: {
        uint32_t length = 0;
        if (TakeText(commandLine, shown, value, true,
                     reinterpret_cast<uint8_t*>(commandLine->untilText),
                     &length) == ACTION_USAGE_ERROR) {
            return ACTION_USAGE_ERROR;
        }
        commandLine->untilGiven = value;
        commandLine->hasUntil = true;
        break;
    }
    case OPTION_WAIT:
    case OPTION_SEND:
    case OPTION_SET_BAUD:
    case OPTION_PAUSE:
    case OPTION_NUDGE:
    case OPTION_AFTER_WAIT:
    case OPTION_AFTER_SEND:
    case OPTION_AFTER_SET_BAUD:
    case OPTION_AFTER_PAUSE:
    case OPTION_AFTER_NUDGE:
        return ApplyStepOption(commandLine, option.id, shown, value);
    case OPTION_UBOOT:
        if (!IsHexAddress(value) ||
            !CopyWhole(commandLine->ubootAddress, value, sizeof commandLine->ubootAddress)) {
            return CommandLineUsageError(commandLine,
                                         "bad address \"%s\" for --uboot: give it in hex, such as "
                                         "0x40200000",
                                         value);
        }
        commandLine->uboot = true;
        break;
    case OPTION_UBOOT_BAUD:
        if (!ParseBaudRateText(value, &commandLine->ubootBaudRate)) {
            return CommandLineUsageError(
                commandLine,
                "bad baud rate \"%s\" for --uboot-baud: give a whole number from 1 "
                "to 2147483647",
                value);
        }
        commandLine->hasUbootBaud = true;
        break;
    case OPTION_UBOOT_PROMPT: {
        uint8_t text[STEP_TEXT_SIZE];
        uint32_t length = 0;
        if (TakeText(commandLine, shown, value, true, text, &length) == ACTION_USAGE_ERROR) {
            return ACTION_USAGE_ERROR;
        }
        commandLine->ubootPrompt = value;
        break;
    }
    case OPTION_SREC_ADDRESS:
        if (!ParseSrecAddress(value, &commandLine->srecAddress)) {
            return CommandLineUsageError(commandLine,
                                         "bad address \"%s\" for --srec-address: give it in hex, "
                                         "at most 8 digits, such as 0x40200000",
                                         value);
        }
        commandLine->hasSrecAddress = true;
        break;
    case OPTION_WAIT_TIMEOUT:
        if (!ParseDigits(value, 10, &commandLine->waitTimeoutSeconds) ||
            commandLine->waitTimeoutSeconds < 1) {
            return CommandLineUsageError(
                commandLine,
                "bad wait time-out \"%s\": give the seconds as a whole number "
                "from 1 to 2147483647",
                value);
        }
        commandLine->hasWaitTimeout = true;
        break;
    case OPTION_PROTOCOL:
        if (!ParseProtocolName(value, &commandLine->protocol)) {
            return CommandLineUsageError(
                commandLine,
                "unknown protocol \"%s\": give ymodem, xmodem, xmodem-1k, zmodem, kermit or srec",
                value);
        }
        commandLine->protocolGiven = true;
        break;
    case OPTION_DTR:
    case OPTION_RTS:
    case OPTION_AFTER_DTR:
    case OPTION_AFTER_RTS:
        return ApplyModemLineOption(commandLine, option.id, shown, value);
    case OPTION_RESET:
        return ApplyResetOption(commandLine, value);
    case OPTION_RESET_MS:
        if (!ParseDigits(value, 10, &number) || number < SHORTEST_PAUSE_MS ||
            number > LONGEST_PAUSE_MS) {
            return CommandLineUsageError(commandLine,
                                         "bad reset time \"%s\": give the milliseconds as a whole "
                                         "number from 10 to 60000",
                                         value);
        }
        commandLine->resetMs = static_cast<uint32_t>(number);
        commandLine->hasResetMs = true;
        break;
    case OPTION_PORT_WAIT:
        if (!ParseSecondsText(value, 0, LONGEST_PORT_WAIT_MS, &commandLine->portWaitMs)) {
            return CommandLineUsageError(
                commandLine,
                "bad port wait \"%s\": give the seconds as a number from 0 "
                "to 3600, such as 5 or 0.5",
                value);
        }
        break;
    case OPTION_JSON:
        commandLine->json = true;
        break;
    case OPTION_QUIET:
        commandLine->quiet = true;
        break;
    case OPTION_LIST:
        requests->list = true;
        break;
    case OPTION_HELP:
        requests->help = true;
        break;
    case OPTION_VERSION:
        requests->version = true;
        break;
    case OPTION_TERMINAL:
        commandLine->terminal = true;
        break;
    case OPTION_NO_AUTOSTART:
        commandLine->noAutostart = true;
        break;
    case OPTION_TIMESTAMPS:
        commandLine->timestamps = true;
        break;
    case OPTION_LOG:
        if (value[0] == '\0') {
            return CommandLineUsageError(commandLine, "%s needs the path of a file", shown);
        }
        commandLine->logPath = value;
        break;
    }
    return ACTION_SEND;
}

CommandLineAction TakeFile(CommandLine* commandLine, const char* path) {
    if (commandLine->fileCount == BATCH_CAPACITY) {
        char capacity[16];
        std::snprintf(capacity, sizeof capacity, "%d", BATCH_CAPACITY);
        return CommandLineUsageError(commandLine, "more than %s FILEs in one batch", capacity);
    }
    if (path[0] == '\0') {
        return CommandLineUsageError(commandLine, "%s", "the FILE name is empty");
    }
    char* slot = commandLine->filePaths[commandLine->fileCount];
    if (!CopyWhole(slot, path, COMMAND_LINE_TEXT_SIZE)) {
        return CommandLineUsageError(commandLine, "the FILE path is longer than 127 characters: %s",
                                     path);
    }
    commandLine->fileCount += 1;
    return ACTION_SEND;
}

// XMODEM carries no names, so it sends one file; S-records one image.
CommandLineAction CheckFilesForProtocol(CommandLine* commandLine) {
    const TransferProtocol protocol = commandLine->protocol;
    const bool oneFile =
        protocol == PROTOCOL_XMODEM || protocol == PROTOCOL_XMODEM_1K || protocol == PROTOCOL_SREC;
    if (!oneFile || commandLine->fileCount <= 1) {
        return ACTION_SEND;
    }
    if (commandLine->protocol == PROTOCOL_SREC) {
        return CommandLineUsageError(commandLine, "%s",
                                     "several FILEs given, but S-records carry one image");
    }
    char count[16];
    std::snprintf(count, sizeof count, "%d", commandLine->fileCount);
    return CommandLineUsageError(
        commandLine, "%s FILEs given, but XMODEM sends one: it carries no names", count);
}

bool HasStep(const Conversation& side, StepKind kind) {
    for (int i = 0; i < side.count; ++i) {
        if (side.steps[i].kind == kind) {
            return true;
        }
    }
    return false;
}

// The terminal runs until the user quits: the options that end a run, or
// type to the device on their own, have no place in it.
CommandLineAction CheckTerminalOptions(CommandLine* commandLine) {
    if (!commandLine->terminal) {
        if (commandLine->noAutostart) {
            return CommandLineUsageError(commandLine, "%s", "--no-autostart works only with -t");
        }
        return ACTION_SEND;
    }
    const struct {
        bool given;
        const char* name;
    } EXCLUDED[] = {
        {commandLine->monitorSeconds != MONITOR_UNTIL_INTERRUPTED, "-m"},
        {commandLine->hasUntil, "--until"},
        {HasStep(commandLine->before, STEP_WAIT), "--wait"},
        {HasStep(commandLine->before, STEP_SEND), "--send"},
        {HasStep(commandLine->after, STEP_WAIT), "--after-wait"},
        {HasStep(commandLine->after, STEP_SEND), "--after-send"},
        {HasStep(commandLine->before, STEP_SET_BAUD), "--set-baud"},
        {HasStep(commandLine->before, STEP_PAUSE), "--pause"},
        {HasStep(commandLine->before, STEP_NUDGE), "--nudge"},
        {HasStep(commandLine->after, STEP_SET_BAUD), "--after-set-baud"},
        {HasStep(commandLine->after, STEP_PAUSE), "--after-pause"},
        {HasStep(commandLine->after, STEP_NUDGE), "--after-nudge"},
        {commandLine->hasWaitTimeout, "--wait-timeout"},
        {commandLine->uboot, "--uboot"},
        {commandLine->modemLinesMovedBy != nullptr, commandLine->modemLinesMovedBy},
        {commandLine->json, "--json"},
        {commandLine->quiet, "-q"},
    };
    for (const auto& option : EXCLUDED) {
        if (option.given) {
            return CommandLineUsageError(commandLine, "-t cannot be combined with %s", option.name);
        }
    }
    return ACTION_SEND;
}

// A nudge is written by the wait that follows it on its side.
CommandLineAction CheckNudges(CommandLine* commandLine, const Conversation& side,
                              const char* option, const char* waitOption) {
    bool nudgePending = false;
    for (int i = 0; i < side.count; ++i) {
        if (side.steps[i].kind == STEP_NUDGE) {
            nudgePending = true;
        } else if (side.steps[i].kind == STEP_WAIT) {
            nudgePending = false;
        }
    }
    if (nudgePending) {
        return CommandLineUsageError(commandLine,
                                     "%s needs a %s after it: the wait is what writes the nudge",
                                     option, waitOption);
    }
    return ACTION_SEND;
}

CommandLineAction CheckResetOptions(CommandLine* commandLine) {
    if (commandLine->hasResetMs && commandLine->reset == RESET_NONE) {
        return CommandLineUsageError(commandLine, "%s", "--reset-ms works only with --reset");
    }
    return ACTION_SEND;
}

CommandLineAction CheckUbootOptions(CommandLine* commandLine) {
    if (commandLine->hasSrecAddress && commandLine->protocol != PROTOCOL_SREC) {
        return CommandLineUsageError(commandLine, "%s",
                                     "--srec-address works only with --protocol srec");
    }
    if (!commandLine->uboot) {
        if (commandLine->hasUbootBaud) {
            return CommandLineUsageError(commandLine, "%s", "--uboot-baud works only with --uboot");
        }
        if (commandLine->ubootPrompt != nullptr) {
            return CommandLineUsageError(commandLine, "%s",
                                         "--uboot-prompt works only with --uboot");
        }
        return ACTION_SEND;
    }
    if (commandLine->fileCount > 1) {
        return CommandLineUsageError(commandLine, "%s",
                                     "--uboot sends one FILE: the board's crc32 checks one image");
    }
    if (commandLine->protocol == PROTOCOL_ZMODEM) {
        return CommandLineUsageError(
            commandLine, "%s", "--uboot takes no --protocol zmodem: U-Boot receives no ZMODEM");
    }
    if (commandLine->ubootPrompt == nullptr) {
        commandLine->ubootPrompt = "=> ";
    }
    if (commandLine->hasUbootBaud && commandLine->rateChangedBy == nullptr) {
        commandLine->rateChangedBy = "--uboot-baud";
    }
    return ACTION_SEND;
}

// A value as a message quotes it: whole, or its first LONGEST_QUOTED_VALUE
// bytes and "...".
const char* QuotedValue(const char* value, char (&shortened)[LONGEST_QUOTED_VALUE + 4]) {
    if (std::strlen(value) <= LONGEST_QUOTED_VALUE) {
        return value;
    }
    std::memcpy(shortened, value, LONGEST_QUOTED_VALUE);
    std::memcpy(shortened + LONGEST_QUOTED_VALUE, "...", 4);
    return shortened;
}

} // namespace

const char* ProtocolOptionName(TransferProtocol protocol) {
    for (const auto& entry : PROTOCOL_NAMES) {
        if (entry.protocol == protocol) {
            return entry.name;
        }
    }
    return "";
}

CommandLineAction CommandLineUsageError(CommandLine* commandLine, const char* format,
                                        const char* first, const char* second) {
    char shortFirst[LONGEST_QUOTED_VALUE + 4];
    char shortSecond[LONGEST_QUOTED_VALUE + 4];
    std::snprintf(commandLine->usageError, sizeof commandLine->usageError, format,
                  QuotedValue(first, shortFirst), QuotedValue(second, shortSecond));
    commandLine->action = ACTION_USAGE_ERROR;
    return ACTION_USAGE_ERROR;
}

Side SideBefore(CommandLine* commandLine) {
    return {&commandLine->before, "before the transfer"};
}

Side SideAfter(CommandLine* commandLine) {
    return {&commandLine->after, "after the transfer"};
}

// The next free step of a side, cleared, or nullptr after the usage error
// for a seventeenth.
ConversationStep* NewStep(CommandLine* commandLine, Side side, StepKind kind) {
    if (side.steps->count == STEPS_PER_SIDE) {
        CommandLineUsageError(commandLine, "more than 16 steps %s%s", side.name,
                              commandLine->uboot ? " (--uboot's own count too)" : "");
        return nullptr;
    }
    ConversationStep* step = &side.steps->steps[side.steps->count++];
    std::memset(step, 0, sizeof *step);
    step->kind = kind;
    step->given = "";
    return step;
}

// Adds a step with a text: a wait, a send or a nudge.
CommandLineAction AddTextStep(CommandLine* commandLine, Side side, StepKind kind, const char* shown,
                              const char* value) {
    ConversationStep* step = NewStep(commandLine, side, kind);
    if (step == nullptr) {
        return ACTION_USAGE_ERROR;
    }
    step->given = value;
    return TakeText(commandLine, shown, value, kind == STEP_WAIT, step->text, &step->length);
}

CommandLineAction AddRateStep(CommandLine* commandLine, Side side, int32_t baudRate) {
    ConversationStep* step = NewStep(commandLine, side, STEP_SET_BAUD);
    if (step == nullptr) {
        return ACTION_USAGE_ERROR;
    }
    step->baudRate = baudRate;
    return ACTION_SEND;
}

CommandLineAction AddModemLineStep(CommandLine* commandLine, Side side, StepLine line, bool on) {
    ConversationStep* step = NewStep(commandLine, side, STEP_MODEM_LINE);
    if (step == nullptr) {
        return ACTION_USAGE_ERROR;
    }
    step->line = line;
    step->lineOn = on;
    return ACTION_SEND;
}

CommandLineAction InsertSteps(CommandLine* commandLine, Side side, int at,
                              const Conversation& steps, const char* option) {
    Conversation& into = *side.steps;
    if (into.count + steps.count > STEPS_PER_SIDE) {
        return CommandLineUsageError(commandLine, "more than 16 steps %s (%s's own count too)",
                                     side.name, option);
    }
    for (int i = into.count - 1; i >= at; --i) {
        into.steps[i + steps.count] = into.steps[i];
    }
    for (int i = 0; i < steps.count; ++i) {
        into.steps[at + i] = steps.steps[i];
    }
    into.count += steps.count;
    return ACTION_SEND;
}

CommandLineAction AddPauseStep(CommandLine* commandLine, Side side, uint32_t milliseconds) {
    ConversationStep* step = NewStep(commandLine, side, STEP_PAUSE);
    if (step == nullptr) {
        return ACTION_USAGE_ERROR;
    }
    step->pauseMs = milliseconds;
    return ACTION_SEND;
}

namespace {

// Puts --reset's steps among the steps before the transfer, where --reset
// stood among them. Does nothing without --reset. Returns ACTION_SEND, or
// ACTION_USAGE_ERROR when the side gets more than 16 steps.
CommandLineAction ApplyResetPreset(CommandLine* commandLine) {
    const PresetStep* steps = nullptr;
    const uint32_t count = ResetPresetSteps(commandLine->reset, &steps);
    if (count == 0) {
        return ACTION_SEND;
    }
    Conversation preset = {};
    const Side presetSide = {&preset, "before the transfer"};
    for (uint32_t i = 0; i < count; ++i) {
        const PresetStep& step = steps[i];
        const CommandLineAction action =
            step.pause ? AddPauseStep(commandLine, presetSide,
                                      step.pauseMs != 0 ? step.pauseMs : commandLine->resetMs)
                       : AddModemLineStep(commandLine, presetSide, step.line, step.on);
        if (action == ACTION_USAGE_ERROR) {
            return action;
        }
    }
    commandLine->reset = RESET_NONE; // its steps are in place: applying it again adds none
    return InsertSteps(commandLine, SideBefore(commandLine), commandLine->resetAt, preset,
                       "--reset");
}

} // namespace

int ParseBaudRateText(const char* text, int32_t* baudRate) {
    int64_t value = 0;
    bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!ParseDigits(hexadecimal ? text + 2 : text, hexadecimal ? 16 : 10, &value) || value < 1) {
        return 0;
    }
    *baudRate = static_cast<int32_t>(value);
    return 1;
}

int ParseMonitorSeconds(const char* text, int64_t* seconds) {
    return ParseDigits(text, 10, seconds);
}

int ParsePauseSeconds(const char* text, uint32_t* milliseconds) {
    return ParseSecondsText(text, SHORTEST_PAUSE_MS, LONGEST_PAUSE_MS, milliseconds);
}

int ParseSecondsText(const char* text, uint32_t shortestMs, uint32_t longestMs,
                     uint32_t* milliseconds) {
    uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > longestMs) {
            return 0;
        }
    }
    if (p == text) {
        return 0;
    }
    value *= 1000;
    if (*p == '.') {
        ++p;
        uint64_t scale = 100;
        const char* decimals = p;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (scale == 0) {
                return 0; // finer than a millisecond
            }
            value += static_cast<uint64_t>(*p - '0') * scale;
            scale /= 10;
        }
        if (p == decimals) {
            return 0;
        }
    }
    if (*p != '\0' || value < shortestMs || value > longestMs) {
        return 0;
    }
    *milliseconds = static_cast<uint32_t>(value);
    return 1;
}

CommandLineAction FillPlaceholders(CommandLine* commandLine, const PlaceholderValues& values) {
    const char* problem = nullptr;
    uint32_t length = 0;
    for (Conversation* side : {&commandLine->before, &commandLine->after}) {
        for (int i = 0; i < side->count; ++i) {
            ConversationStep& step = side->steps[i];
            if (step.kind != STEP_WAIT && step.kind != STEP_SEND && step.kind != STEP_NUDGE) {
                continue;
            }
            if (!ExpandText(step.given, values, step.text, sizeof step.text, &step.length,
                            &problem)) {
                return CommandLineUsageError(commandLine, "\"%s\": %s", step.given, problem);
            }
        }
    }
    if (commandLine->hasUntil && !ExpandText(commandLine->untilGiven, values,
                                             reinterpret_cast<uint8_t*>(commandLine->untilText),
                                             sizeof commandLine->untilText, &length, &problem)) {
        return CommandLineUsageError(commandLine, "--until: %s", problem);
    }
    return ACTION_SEND;
}

CommandLineAction CheckNamePlaceholder(CommandLine* commandLine, const char* name) {
    return FillPlaceholders(commandLine, {0, 0, name});
}

CommandLineAction ParseCommandLine(int argc, const char* const* argv, CommandLine* commandLine) {
    std::memset(commandLine, 0, sizeof *commandLine);
    commandLine->monitorSeconds = MONITOR_UNTIL_INTERRUPTED;
    commandLine->resetMs = DEFAULT_RESET_MS;
    commandLine->waitTimeoutSeconds = DEFAULT_WAIT_TIMEOUT_SECONDS;
    Requests requests = {};
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
            // A lone "-" is a file name like any other.
            if (TakeFile(commandLine, argument) == ACTION_USAGE_ERROR) {
                return ACTION_USAGE_ERROR;
            }
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        const OptionDefinition* option = nullptr;
        const char* joinedValue = nullptr; // "--port=COM3" or "-pCOM3"
        char shown[64];
        if (argument[1] == '-') {
            const char* name = argument + 2;
            const char* equals = std::strchr(name, '=');
            size_t nameLength =
                equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
            option = FindLongOption(name, nameLength);
            std::snprintf(shown, sizeof shown, "--%.*s", static_cast<int>(nameLength), name);
            if (option == nullptr) {
                return CommandLineUsageError(commandLine, "unknown option %s", shown);
            }
            if (equals != nullptr) {
                if (!option->takesValue) {
                    return CommandLineUsageError(commandLine, "%s takes no value", shown);
                }
                joinedValue = equals + 1;
            }
        } else {
            option = FindShortOption(argument[1]);
            if (option == nullptr || (!option->takesValue && argument[2] != '\0')) {
                return CommandLineUsageError(commandLine, "unknown option %s", argument);
            }
            std::snprintf(shown, sizeof shown, "-%c", argument[1]);
            if (argument[2] != '\0') {
                joinedValue = argument + 2;
            }
        }
        const char* value = joinedValue;
        if (option->takesValue && value == nullptr) {
            if (i + 1 >= argc) {
                return CommandLineUsageError(commandLine, "%s needs a value", shown);
            }
            value = argv[++i];
        }
        if (ApplyOption(commandLine, &requests, *option, shown, value != nullptr ? value : "") ==
            ACTION_USAGE_ERROR) {
            return ACTION_USAGE_ERROR;
        }
    }
    // The terminal is checked before --reset's steps are in place: they
    // would read as the options they stand for.
    if (CheckResetOptions(commandLine) == ACTION_USAGE_ERROR ||
        CheckTerminalOptions(commandLine) == ACTION_USAGE_ERROR ||
        ApplyResetPreset(commandLine) == ACTION_USAGE_ERROR ||
        CheckFilesForProtocol(commandLine) == ACTION_USAGE_ERROR ||
        CheckUbootOptions(commandLine) == ACTION_USAGE_ERROR ||
        CheckNudges(commandLine, commandLine->before, "--nudge", "--wait") == ACTION_USAGE_ERROR ||
        CheckNudges(commandLine, commandLine->after, "--after-nudge", "--after-wait") ==
            ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    if (requests.help) {
        commandLine->action = ACTION_HELP;
    } else if (requests.version) {
        commandLine->action = ACTION_VERSION;
    } else if (requests.list) {
        commandLine->action = ACTION_LIST;
    } else {
        commandLine->action = ACTION_SEND;
    }
    return commandLine->action;
}
