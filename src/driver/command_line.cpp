#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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
    OPTION_WAIT_TIMEOUT,
    OPTION_PROTOCOL,
    OPTION_TIMESTAMPS,
    OPTION_LOG,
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
    {'\0', "wait-timeout", true, OPTION_WAIT_TIMEOUT},
    {'\0', "protocol", true, OPTION_PROTOCOL},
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

int DigitValue(char c, int base) {
    int value = 99;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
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

CommandLineAction UsageError(CommandLine* commandLine, const char* format, const char* first,
                             const char* second = "") {
    std::snprintf(commandLine->usageError, sizeof commandLine->usageError, format, first, second);
    commandLine->action = ACTION_USAGE_ERROR;
    return ACTION_USAGE_ERROR;
}

// The protocols by their names on the command line, in any letter case.
const struct {
    const char* name;
    TransferProtocol protocol;
} PROTOCOL_NAMES[] = {
    {"ymodem", PROTOCOL_YMODEM},
    {"xmodem", PROTOCOL_XMODEM},
    {"xmodem-1k", PROTOCOL_XMODEM_1K},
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
        return UsageError(commandLine,
                          waitedFor ? "%s needs a text to wait for" : "%s needs a text to send",
                          shown);
    }
    const char* problem = nullptr;
    if (!ExpandTextEscapes(value, text, STEP_TEXT_SIZE, length, &problem)) {
        return UsageError(commandLine, "%s: %s", shown, problem);
    }
    if (waitedFor && std::memchr(text, '\0', *length) != nullptr) {
        return UsageError(commandLine, "%s cannot wait for a NUL byte (\\x00)", shown);
    }
    return ACTION_SEND;
}

// Adds one step to a side of the conversation.
CommandLineAction AddStep(CommandLine* commandLine, Conversation* side, const char* sideName,
                          StepKind kind, const char* shown, const char* value) {
    if (side->count == STEPS_PER_SIDE) {
        return UsageError(commandLine, "more than 16 steps %s", sideName);
    }
    ConversationStep& step = side->steps[side->count];
    step.kind = kind;
    step.given = value;
    if (TakeText(commandLine, shown, value, kind == STEP_WAIT, step.text, &step.length) ==
        ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    side->count += 1;
    return ACTION_SEND;
}

// Takes one option's value into the record. `shown` is the option as typed,
// for messages. Returns ACTION_USAGE_ERROR or ACTION_SEND (go on).
CommandLineAction ApplyOption(CommandLine* commandLine, Requests* requests,
                              const OptionDefinition& option, const char* shown,
                              const char* value) {
    switch (option.id) {
    case OPTION_PORT:
        if (value[0] == '\0') {
            return UsageError(commandLine, "%s needs a port name", shown);
        }
        if (!CopyWhole(commandLine->portName, value, sizeof commandLine->portName)) {
            return UsageError(commandLine, "the port name is longer than 127 characters: %s",
                              value);
        }
        commandLine->hasPort = true;
        break;
    case OPTION_BAUD:
        if (!ParseBaudRateText(value, &commandLine->baudRate)) {
            return UsageError(commandLine,
                              "bad baud rate \"%s\": give a whole number from 1 to 2147483647",
                              value);
        }
        commandLine->hasBaud = true;
        break;
    case OPTION_CONFIG:
        if (value[0] == '\0') {
            return UsageError(commandLine, "%s needs the path of a settings file", shown);
        }
        commandLine->configPath = value;
        break;
    case OPTION_MONITOR:
        if (!ParseMonitorSeconds(value, &commandLine->monitorSeconds)) {
            return UsageError(commandLine,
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
        return AddStep(commandLine, &commandLine->before, "before the transfer (--wait, --send)",
                       option.id == OPTION_WAIT ? STEP_WAIT : STEP_SEND, shown, value);
    case OPTION_AFTER_WAIT:
    case OPTION_AFTER_SEND:
        return AddStep(commandLine, &commandLine->after,
                       "after the transfer (--after-wait, --after-send)",
                       option.id == OPTION_AFTER_WAIT ? STEP_WAIT : STEP_SEND, shown, value);
    case OPTION_WAIT_TIMEOUT:
        if (!ParseDigits(value, 10, &commandLine->waitTimeoutSeconds) ||
            commandLine->waitTimeoutSeconds < 1) {
            return UsageError(commandLine,
                              "bad wait time-out \"%s\": give the seconds as a whole number "
                              "from 1 to 2147483647",
                              value);
        }
        commandLine->hasWaitTimeout = true;
        break;
    case OPTION_PROTOCOL:
        if (!ParseProtocolName(value, &commandLine->protocol)) {
            return UsageError(commandLine,
                              "unknown protocol \"%s\": give ymodem, xmodem or xmodem-1k", value);
        }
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
            return UsageError(commandLine, "%s needs the path of a file", shown);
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
        return UsageError(commandLine, "more than %s FILEs in one batch", capacity);
    }
    if (path[0] == '\0') {
        return UsageError(commandLine, "%s", "the FILE name is empty");
    }
    char* slot = commandLine->filePaths[commandLine->fileCount];
    if (!CopyWhole(slot, path, COMMAND_LINE_TEXT_SIZE)) {
        return UsageError(commandLine, "the FILE path is longer than 127 characters: %s", path);
    }
    commandLine->fileCount += 1;
    return ACTION_SEND;
}

// XMODEM carries no names, so it sends one file.
CommandLineAction CheckFilesForProtocol(CommandLine* commandLine) {
    if (commandLine->protocol == PROTOCOL_YMODEM || commandLine->fileCount <= 1) {
        return ACTION_SEND;
    }
    char count[16];
    std::snprintf(count, sizeof count, "%d", commandLine->fileCount);
    return UsageError(commandLine, "%s FILEs given, but XMODEM sends one: it carries no names",
                      count);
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
            return UsageError(commandLine, "%s", "--no-autostart works only with -t");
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
        {commandLine->hasWaitTimeout, "--wait-timeout"},
    };
    for (const auto& option : EXCLUDED) {
        if (option.given) {
            return UsageError(commandLine, "-t cannot be combined with %s", option.name);
        }
    }
    return ACTION_SEND;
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

int ExpandTextEscapes(const char* given, uint8_t* text, uint32_t capacity, uint32_t* length,
                      const char** problem) {
    uint32_t count = 0;
    for (const char* p = given; *p != '\0'; ++p) {
        if (count + 1 >= capacity) {
            *problem = "the text is longer than 255 bytes";
            return 0;
        }
        uint8_t byte = static_cast<uint8_t>(*p);
        if (*p == '\\') {
            switch (*++p) {
            case 'r':
                byte = '\r';
                break;
            case 'n':
                byte = '\n';
                break;
            case 't':
                byte = '\t';
                break;
            case '\\':
                byte = '\\';
                break;
            case 'x': {
                const int high = p[1] == '\0' ? -1 : DigitValue(p[1], 16);
                const int low = high < 0 || p[2] == '\0' ? -1 : DigitValue(p[2], 16);
                if (low < 0) {
                    *problem = "\\x needs two hex digits, as in \\x03";
                    return 0;
                }
                byte = static_cast<uint8_t>(high * 16 + low);
                p += 2;
                break;
            }
            case '\0':
                *problem = "the text ends in a lone backslash (write \\\\ for one)";
                return 0;
            default:
                *problem = "unknown escape (use \\r, \\n, \\t, \\\\ or \\xHH)";
                return 0;
            }
        }
        text[count++] = byte;
    }
    text[count] = '\0';
    *length = count;
    return 1;
}

CommandLineAction ParseCommandLine(int argc, const char* const* argv, CommandLine* commandLine) {
    std::memset(commandLine, 0, sizeof *commandLine);
    commandLine->monitorSeconds = MONITOR_UNTIL_INTERRUPTED;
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
                return UsageError(commandLine, "unknown option %s", shown);
            }
            if (equals != nullptr) {
                if (!option->takesValue) {
                    return UsageError(commandLine, "%s takes no value", shown);
                }
                joinedValue = equals + 1;
            }
        } else {
            option = FindShortOption(argument[1]);
            if (option == nullptr || (!option->takesValue && argument[2] != '\0')) {
                return UsageError(commandLine, "unknown option %s", argument);
            }
            std::snprintf(shown, sizeof shown, "-%c", argument[1]);
            if (argument[2] != '\0') {
                joinedValue = argument + 2;
            }
        }
        const char* value = joinedValue;
        if (option->takesValue && value == nullptr) {
            if (i + 1 >= argc) {
                return UsageError(commandLine, "%s needs a value", shown);
            }
            value = argv[++i];
        }
        if (ApplyOption(commandLine, &requests, *option, shown, value != nullptr ? value : "") ==
            ACTION_USAGE_ERROR) {
            return ACTION_USAGE_ERROR;
        }
    }
    if (CheckTerminalOptions(commandLine) == ACTION_USAGE_ERROR ||
        CheckFilesForProtocol(commandLine) == ACTION_USAGE_ERROR) {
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
