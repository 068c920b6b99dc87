// The command line as a user or a script may type it: a whole argv through
// the parser, the texts of its steps, the --uboot recipe, the placeholders,
// the watch for a text in the device's output, and the port's name, as a
// command-line run takes them one after the other. Besides not crashing:
// - the parser's action is the record's, a usage error says something, and
//   a run's steps are at most 16 a side, each text within 255 bytes and
//   ended by a NUL, a text waited for without a NUL; every text as typed
//   expands to the same bytes under an independent reading of the escapes;
// - the recipe keeps within its texts' buffer and the 16 steps, types
//   loady (or loadx) with the address as typed, and adds nothing when
//   applied again;
// - a name refused before the port opens is the only reason for a refusal
//   then, and after it only a text grown past 255 bytes can be refused; a
//   name that the placeholders refuse never reaches a text: the texts are
//   then those of a harmless name;
// - the watch for each text waited for (and for U-Boot's "==> " with its 8
//   hex digits, and for --until's text with 0 to 16 of them) first says
//   "seen" at the very byte where a plain search of the output first finds
//   the text (and the digits after it), keeps those digits, and says "seen"
//   from then on;
// - a port name read under either host's rules fills its address with
//   NUL-terminated texts, a network port with a host and a port from 1 to
//   65535, a local one with a path free of line ends; the stored name reads
//   back to the same address, as the reopen of a lost port reads it; the
//   check before the open refuses a name exactly when it can never open.
//
// Input: 4 bytes for the console's baud rate, 4 for the file's size, 4 for
// its CRC-32 (all little-endian; the CRC-32 modulo 17 is also the number of
// hex digits watched for after --until's text), 2 for the length of the device's output
// (at most 2048 bytes are used), then that output, then NUL-separated
// fields: the name that {name} stands for, and the arguments after argv[0]
// (at most 64).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "port_name.h"
#include "step_text.h"
#include "text_watch.h"
#include "uboot_recipe.h"

namespace {

constexpr size_t MOST_ARGUMENTS = 64;
constexpr size_t MOST_OUTPUT_BYTES = 2048;
constexpr size_t CRC32_DIGITS = 8;

void Fail(const char* what) {
    std::fprintf(stderr, "command_line_fuzzer: %s\n", what);
    std::abort();
}

uint32_t TakeNumber(const uint8_t*& data, size_t& size, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) {
        value |= static_cast<uint32_t>(*data) << (8 * i);
    }
    return value;
}

std::string TakeField(const uint8_t*& data, size_t& size) {
    const void* nul = std::memchr(data, 0, size);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string field(reinterpret_cast<const char*>(data), length);
    const size_t used = nul != nullptr ? length + 1 : length;
    data += used;
    size -= used;
    return field;
}

bool EndsWithinItsBuffer(const char* text, size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The escapes as the documentation states them, written again here: \r,
// \n, \t, \\ and \xHH; any other backslash is an error. False on an error.
bool ExpandAsDocumented(const std::string& given, std::string* text) {
    text->clear();
    for (size_t i = 0; i < given.size(); ++i) {
        if (given[i] != '\\') {
            text->push_back(given[i]);
            continue;
        }
        if (++i == given.size()) {
            return false;
        }
        switch (given[i]) {
        case 'r':
            text->push_back('\r');
            break;
        case 'n':
            text->push_back('\n');
            break;
        case 't':
            text->push_back('\t');
            break;
        case '\\':
            text->push_back('\\');
            break;
        case 'x': {
            if (i + 2 >= given.size() || HexValue(given[i + 1]) < 0 || HexValue(given[i + 2]) < 0) {
                return false;
            }
            text->push_back(
                static_cast<char>(HexValue(given[i + 1]) * 16 + HexValue(given[i + 2])));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool IsTextStep(StepKind kind) {
    return kind == STEP_WAIT || kind == STEP_SEND || kind == STEP_NUDGE;
}

std::string TextOf(const ConversationStep& step) {
    return std::string(reinterpret_cast<const char*>(step.text), step.length);
}

void CheckSide(const Conversation& side) {
    if (side.count < 0 || side.count > STEPS_PER_SIDE) {
        Fail("more than 16 steps on a side");
    }
    for (int i = 0; i < side.count; ++i) {
        const ConversationStep& step = side.steps[i];
        if (step.kind > STEP_CHECK_CRC32 || step.given == nullptr) {
            Fail("a step without its kind or its text as typed");
        }
        if (step.length >= STEP_TEXT_SIZE || step.text[step.length] != '\0') {
            Fail("a step's text is not ended within its buffer");
        }
        if ((step.kind == STEP_WAIT || step.kind == STEP_CHECK_CRC32) &&
            std::memchr(step.text, '\0', step.length) != nullptr) {
            Fail("a text waited for holds a NUL byte");
        }
        if (step.kind == STEP_SET_BAUD && step.baudRate < 1) {
            Fail("a rate below 1");
        }
        if (step.kind == STEP_PAUSE &&
            (step.pauseMs < SHORTEST_PAUSE_MS || step.pauseMs > LONGEST_PAUSE_MS)) {
            Fail("a pause out of its range");
        }
    }
}

// Before the placeholders are filled in: each text is its escapes
// expanded, and nothing more.
void CheckEscapes(const Conversation& side) {
    for (int i = 0; i < side.count; ++i) {
        const ConversationStep& step = side.steps[i];
        if (!IsTextStep(step.kind)) {
            continue;
        }
        std::string expected;
        if (!ExpandAsDocumented(step.given, &expected) || expected != TextOf(step)) {
            Fail("a text's escapes expanded otherwise than documented");
        }
    }
}

bool IsHex(uint8_t byte) {
    return HexValue(static_cast<char>(byte)) >= 0;
}

// Where a plain search first finds text followed by hexDigits hex digits
// in output: the index of the last byte, or -1.
long FirstEnd(const std::string& output, const std::string& text, size_t hexDigits) {
    const size_t whole = text.size() + hexDigits;
    for (size_t end = whole; end <= output.size(); ++end) {
        const size_t start = end - whole;
        if (output.compare(start, text.size(), text) != 0) {
            continue;
        }
        bool digits = true;
        for (size_t i = start + text.size(); i < end && digits; ++i) {
            digits = IsHex(static_cast<uint8_t>(output[i]));
        }
        if (digits) {
            return static_cast<long>(end) - 1;
        }
    }
    return -1;
}

void CheckWatch(const std::string& text, size_t hexDigits, const std::string& output) {
    if (text.empty() || text.size() >= WATCHED_TEXT_SIZE || text.find('\0') != std::string::npos) {
        return;
    }
    TextWatch watch;
    StartTextWatch(&watch, text.c_str());
    watch.hexDigitsWanted = hexDigits;
    const long expected = FirstEnd(output, text, hexDigits);
    long seen = -1;
    for (size_t i = 0; i < output.size(); ++i) {
        const bool says = TextWatchSees(&watch, static_cast<uint8_t>(output[i]));
        if (seen < 0 && says) {
            seen = static_cast<long>(i);
        } else if (seen >= 0 && !says) {
            Fail("the watch forgot a text it had seen");
        }
    }
    if (seen != expected) {
        Fail("the watch saw the text elsewhere than a plain search finds it");
    }
    if (seen >= 0 && hexDigits > 0 &&
        output.compare(static_cast<size_t>(seen) + 1 - hexDigits, hexDigits, watch.hexDigits) !=
            0) {
        Fail("the watch kept other digits than those after the text");
    }
}

bool SameAddress(const PortAddress& a, const PortAddress& b) {
    return a.kind == b.kind && std::strcmp(a.devicePath, b.devicePath) == 0 &&
           std::strcmp(a.host, b.host) == 0 && a.tcpPort == b.tcpPort;
}

void CheckPortName(const char* name) {
    for (PortNameRules rules : {PORT_NAMES_WINDOWS, PORT_NAMES_POSIX}) {
        PortAddress address;
        const PortNameResult result = ReadPortName(name, rules, &address);
        const char* problem = PortNameProblem(result);
        if (problem == nullptr || (problem[0] == '\0') != (result == PORT_NAME_OK)) {
            Fail("a port name's problem is not said, or said of a good name");
        }
        if (result != PORT_NAME_OK) {
            continue;
        }
        if (!EndsWithinItsBuffer(address.storedName, sizeof address.storedName) ||
            !EndsWithinItsBuffer(address.devicePath, sizeof address.devicePath) ||
            !EndsWithinItsBuffer(address.host, sizeof address.host)) {
            Fail("a port address's text is not ended within its buffer");
        }
        if (address.kind == PORT_LOCAL) {
            if (address.devicePath[0] == '\0' || std::strpbrk(address.devicePath, "\r\n")) {
                Fail("a local port without a path, or with a line end in it");
            }
        } else if (address.kind == PORT_RAW_TCP || address.kind == PORT_RFC2217) {
            if (address.host[0] == '\0' || address.tcpPort == 0 || address.devicePath[0] != '\0') {
                Fail("a network port without a host or a port number");
            }
        } else {
            Fail("a port of no kind");
        }
        PortAddress again;
        if (ReadPortName(address.storedName, rules, &again) != PORT_NAME_OK ||
            !SameAddress(address, again)) {
            Fail("the stored name does not read back to the same port");
        }
    }
    PortAddress address;
    const PortNameResult result = ReadPortName(name, HostPortNameRules(), &address);
    const bool refused = PortNameMistake(name) != nullptr;
    if (refused != (result != PORT_NAME_OK && result != PORT_NAME_TOO_LONG)) {
        Fail("the check before the open and the open disagree about a name");
    }
}

bool NameIsRefused(const std::string& name) {
    for (unsigned char byte : name) {
        if (byte < 0x20 || byte == 0x7F || std::strchr(COMMAND_SYNTAX_BYTES, byte) != nullptr) {
            return true;
        }
    }
    return false;
}

// The texts of every step and of --until, as they are now.
std::vector<std::string> AllTexts(const CommandLine& commandLine) {
    std::vector<std::string> texts;
    for (const Conversation* side : {&commandLine.before, &commandLine.after}) {
        for (int i = 0; i < side->count; ++i) {
            texts.push_back(TextOf(side->steps[i]));
        }
    }
    if (commandLine.hasUntil) {
        texts.emplace_back(commandLine.untilText);
    }
    return texts;
}

void CheckPlaceholders(CommandLine* commandLine, const PlaceholderValues& values) {
    const std::string name = values.name;
    const bool nameRefused = NameIsRefused(name);
    const CommandLine before = *commandLine;
    const bool checked = CheckNamePlaceholder(commandLine, values.name) == ACTION_SEND;
    if (!checked && !nameRefused &&
        std::strstr(commandLine->usageError, "longer than 255 bytes") == nullptr) {
        Fail("a harmless name refused before the open");
    }
    *commandLine = before;
    const bool filled = FillPlaceholders(commandLine, values) == ACTION_SEND;
    if (checked && !filled &&
        std::strstr(commandLine->usageError, "longer than 255 bytes") == nullptr) {
        Fail("a name that passed the check refused after the open");
    }
    if (!filled) {
        if (!EndsWithinItsBuffer(commandLine->usageError, sizeof commandLine->usageError) ||
            commandLine->usageError[0] == '\0') {
            Fail("a refusal that says nothing");
        }
        return;
    }
    CheckSide(commandLine->before);
    CheckSide(commandLine->after);
    if (commandLine->hasUntil &&
        !EndsWithinItsBuffer(commandLine->untilText, sizeof commandLine->untilText)) {
        Fail("--until's text is not ended within its buffer");
    }
    if (nameRefused) {
        // Only texts without {name} can have passed: a harmless name fills
        // them in the same.
        CommandLine harmless = before;
        const PlaceholderValues other = {values.size, values.crc32, "n"};
        if (FillPlaceholders(&harmless, other) != ACTION_SEND ||
            AllTexts(harmless) != AllTexts(*commandLine)) {
            Fail("a refused name reached a text");
        }
    }
}

void CheckRecipe(CommandLine* commandLine, int32_t consoleBaudRate) {
    const bool uboot = commandLine->uboot;
    const std::string address = commandLine->ubootAddress;
    if (ApplyUbootRecipe(commandLine, consoleBaudRate) != ACTION_SEND) {
        if (!EndsWithinItsBuffer(commandLine->usageError, sizeof commandLine->usageError)) {
            Fail("the recipe's refusal is not ended within its buffer");
        }
        return;
    }
    if (commandLine->recipeTextsUsed > RECIPE_TEXT_SIZE) {
        Fail("the recipe's texts overran their buffer");
    }
    CheckSide(commandLine->before);
    CheckSide(commandLine->after);
    if (uboot) {
        const std::string load =
            (commandLine->protocol == PROTOCOL_YMODEM ? "loady " : "loadx ") + address;
        bool typed = false;
        for (int i = 0; i < commandLine->before.count; ++i) {
            const ConversationStep& step = commandLine->before.steps[i];
            typed = typed || (step.kind == STEP_SEND && TextOf(step).rfind(load, 0) == 0);
        }
        if (!typed) {
            Fail("the recipe does not type its load command with the address as typed");
        }
    }
    const int beforeCount = commandLine->before.count;
    const int afterCount = commandLine->after.count;
    if (ApplyUbootRecipe(commandLine, consoleBaudRate) != ACTION_SEND ||
        commandLine->before.count != beforeCount || commandLine->after.count != afterCount) {
        Fail("the recipe added steps when applied again");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t rate = TakeNumber(data, size, 4);
    const int32_t consoleBaudRate =
        rate == 0 || rate > INT32_MAX ? 115200 : static_cast<int32_t>(rate);
    const uint32_t fileSize = TakeNumber(data, size, 4);
    const uint32_t fileCrc32 = TakeNumber(data, size, 4);
    size_t outputLength = TakeNumber(data, size, 2);
    outputLength = outputLength < size ? outputLength : size;
    const std::string output(reinterpret_cast<const char*>(data),
                             outputLength < MOST_OUTPUT_BYTES ? outputLength : MOST_OUTPUT_BYTES);
    data += outputLength;
    size -= outputLength;
    const std::string name = TakeField(data, size);
    std::vector<std::string> arguments = {"ysend"};
    while (size > 0 && arguments.size() <= MOST_ARGUMENTS) {
        arguments.push_back(TakeField(data, size));
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    static CommandLine commandLine; // some kilobytes: not on the stack
    const CommandLineAction action =
        ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), &commandLine);
    if (action != commandLine.action) {
        Fail("the action returned is not the record's");
    }
    if (action == ACTION_USAGE_ERROR) {
        if (!EndsWithinItsBuffer(commandLine.usageError, sizeof commandLine.usageError) ||
            commandLine.usageError[0] == '\0') {
            Fail("a usage error that says nothing");
        }
        return 0;
    }
    CheckSide(commandLine.before);
    CheckSide(commandLine.after);
    CheckEscapes(commandLine.before);
    CheckEscapes(commandLine.after);
    if (commandLine.hasUntil) {
        std::string expected;
        if (!ExpandAsDocumented(commandLine.untilGiven, &expected) ||
            expected != commandLine.untilText) {
            Fail("--until's escapes expanded otherwise than documented");
        }
    }
    if (commandLine.hasPort) {
        CheckPortName(commandLine.portName);
    }
    if (action != ACTION_SEND) {
        return 0;
    }
    CheckRecipe(&commandLine, consoleBaudRate);
    if (commandLine.action == ACTION_USAGE_ERROR) {
        return 0;
    }
    CheckPlaceholders(&commandLine, {fileSize, fileCrc32, name.c_str()});
    if (commandLine.action == ACTION_USAGE_ERROR) {
        return 0;
    }
    for (const Conversation* side : {&commandLine.before, &commandLine.after}) {
        for (int i = 0; i < side->count; ++i) {
            const ConversationStep& step = side->steps[i];
            if (step.kind == STEP_WAIT) {
                CheckWatch(TextOf(step), 0, output);
            } else if (step.kind == STEP_CHECK_CRC32) {
                CheckWatch(TextOf(step), CRC32_DIGITS, output);
            }
        }
    }
    if (commandLine.hasUntil) {
        CheckWatch(commandLine.untilText, 0, output);
        // The watch takes digits after any text, not only after "==> ".
        CheckWatch(commandLine.untilText, fileCrc32 % (MOST_HEX_DIGITS_WATCHED + 1), output);
    }
    return 0;
}
