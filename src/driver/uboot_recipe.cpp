#include "uboot_recipe.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Adds a text to the recipe's texts and returns where it starts there. The
// texts are an address of at most 18 characters and numbers around short
// fixed words: they always fit.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
const char*
KeepRecipeText(CommandLine* commandLine, const char* format, ...) {
    char* start = commandLine->recipeTexts + commandLine->recipeTextsUsed;
    const size_t room = sizeof commandLine->recipeTexts - commandLine->recipeTextsUsed;
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(start, room, format, arguments);
    va_end(arguments);
    commandLine->recipeTextsUsed += static_cast<size_t>(length) + 1;
    return start;
}

// One step of the recipe: its text as the long form would type it, or its
// number.
struct RecipeStep {
    bool used; // the step belongs to this run's recipe
    StepKind kind;
    const char* text; // STEP_WAIT, STEP_SEND, STEP_NUDGE
    int32_t baudRate; // STEP_SET_BAUD
    uint32_t pauseMs; // STEP_PAUSE
};

// Adds the recipe's steps to a side, the option that stands for them named
// in messages.
CommandLineAction AddRecipeSteps(CommandLine* commandLine, Side side, const RecipeStep* steps,
                                 int count) {
    for (int i = 0; i < count; ++i) {
        const RecipeStep& step = steps[i];
        if (!step.used) {
            continue;
        }
        CommandLineAction action = ACTION_SEND;
        switch (step.kind) {
        case STEP_WAIT:
        case STEP_SEND:
        case STEP_NUDGE:
            action = AddTextStep(commandLine, side, step.kind, "--uboot", step.text);
            break;
        case STEP_SET_BAUD:
            action = AddRateStep(commandLine, side, step.baudRate);
            break;
        case STEP_PAUSE:
            action = AddPauseStep(commandLine, side, step.pauseMs);
            break;
        case STEP_MODEM_LINE: // U-Boot's recipe moves no lines: --reset does
            break;
        case STEP_CHECK_CRC32:
            if (ConversationStep* check = NewStep(commandLine, side, STEP_CHECK_CRC32)) {
                check->given = "==> "; // U-Boot's crc32 prints the value after it
                check->length = 4;
                std::memcpy(check->text, check->given, check->length + 1);
                check->checkedAt = commandLine->ubootAddress;
            } else {
                action = ACTION_USAGE_ERROR;
            }
            break;
        }
        if (action == ACTION_USAGE_ERROR) {
            return action;
        }
    }
    return ACTION_SEND;
}

// U-Boot's command that receives with the protocol the run uses.
const char* UbootLoadCommand(const CommandLine* commandLine) {
    switch (commandLine->protocol) {
    case PROTOCOL_XMODEM:
    case PROTOCOL_XMODEM_1K:
        return "loadx";
    case PROTOCOL_KERMIT:
        return "loadb";
    case PROTOCOL_SREC:
        return "loads";
    default:
        return "loady";
    }
}

// The address as a number, when it has at most 16 hex digits (it was
// checked as it was given).
uint64_t AddressValue(const char* text) {
    const char* digits = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
    uint64_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        const char c = static_cast<char>(*p | 0x20);
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

// S-records carry their own addresses: at --srec-address, else at ADDR
// where it fits in 32 bits, else from 0; loads adds the rest as its offset.
// The offset's text, "" for none; nullptr when the records would lie above
// ADDR.
const char* SrecOffsetText(CommandLine* commandLine) {
    const uint64_t address = AddressValue(commandLine->ubootAddress);
    if (!commandLine->hasSrecAddress) {
        commandLine->srecAddress = address <= 0xFFFFFFFFu ? static_cast<uint32_t>(address) : 0;
    }
    if (commandLine->srecAddress > address) {
        return nullptr;
    }
    const unsigned long long offset = address - commandLine->srecAddress;
    return offset == 0 ? "" : KeepRecipeText(commandLine, " 0x%llx", offset);
}

} // namespace

CommandLineAction ApplyUbootRecipe(CommandLine* commandLine, int32_t consoleBaudRate) {
    if (!commandLine->uboot) {
        return ACTION_SEND;
    }
    const char* address = commandLine->ubootAddress;
    const char* prompt = commandLine->ubootPrompt;
    const int32_t fastRate = commandLine->ubootBaudRate;
    const char* command = UbootLoadCommand(commandLine);
    const bool kermit = commandLine->protocol == PROTOCOL_KERMIT;
    const bool srec = commandLine->protocol == PROTOCOL_SREC;
    if (srec && commandLine->hasUbootBaud) {
        return CommandLineUsageError(commandLine, "%s",
                                     "--uboot-baud does not work with --protocol srec: U-Boot's "
                                     "loads takes no rate");
    }
    const char* srecOffset = srec ? SrecOffsetText(commandLine) : "";
    if (srecOffset == nullptr) {
        return CommandLineUsageError(commandLine, "%s",
                                     "--srec-address lies above --uboot's ADDR: loads can only add "
                                     "an offset to the records' addresses");
    }
    // U-Boot switches only to a rate other than the console's.
    const bool switching = commandLine->hasUbootBaud && fastRate != consoleBaudRate;
    const long fast = fastRate;
    const long console = consoleBaudRate;
    const char* load = srec ? KeepRecipeText(commandLine, "loads%s\\r", srecOffset)
                       : switching
                           ? KeepRecipeText(commandLine, "%s %s %ld\\r", command, address, fast)
                           : KeepRecipeText(commandLine, "%s %s\\r", command, address);

    const RecipeStep before[] = {
        {true, STEP_NUDGE, "\\r", 0, 0},
        {true, STEP_WAIT, prompt, 0, 0},
        {true, STEP_SEND, load, 0, 0},
        // With a switch: ENTER at the new rate once the board has said so.
        {switching, STEP_WAIT,
         KeepRecipeText(commandLine, "## Switch baudrate to %ld bps and press ENTER ...\\r\\n",
                        fast),
         0, 0},
        {switching, STEP_SET_BAUD, nullptr, fastRate, 0},
        {switching, STEP_PAUSE, nullptr, 0, 100},
        {switching, STEP_SEND, "\\r", 0, 0},
        // loadb and loads ask for nothing: the sender starts once the board
        // says that it listens.
        {kermit, STEP_WAIT, "## Ready for binary (kermit) download", 0, 0},
        {srec, STEP_WAIT, "## Ready for S-Record download ...\\r\\n", 0, 0},
    };
    const RecipeStep after[] = {
        // With a switch: ESC at the console's rate once the board has said so.
        {switching, STEP_WAIT,
         KeepRecipeText(commandLine, "## Switch baudrate to %ld bps and press ESC ...\\r\\n",
                        console),
         0, 0},
        {switching, STEP_SET_BAUD, nullptr, consoleBaudRate, 0},
        {switching, STEP_PAUSE, nullptr, 0, 100},
        {switching, STEP_SEND, "\\x1b", 0, 0},
        {true, STEP_WAIT, prompt, 0, 0},
        {true, STEP_SEND, KeepRecipeText(commandLine, "crc32 %s {size_hex}\\r", address), 0, 0},
        {true, STEP_CHECK_CRC32, nullptr, 0, 0},
    };
    constexpr int BEFORE_COUNT = sizeof before / sizeof before[0];
    constexpr int AFTER_COUNT = sizeof after / sizeof after[0];

    if (AddRecipeSteps(commandLine, SideBefore(commandLine), before, BEFORE_COUNT) ==
        ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    // After the transfer the recipe's steps come first, the user's after
    // them.
    Conversation recipeAfter = {};
    const Side recipeSide = {&recipeAfter, "after the transfer"};
    if (AddRecipeSteps(commandLine, recipeSide, after, AFTER_COUNT) == ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    Conversation& users = commandLine->after;
    if (recipeAfter.count + users.count > STEPS_PER_SIDE) {
        return CommandLineUsageError(commandLine, "more than 16 steps %s (--uboot's own count too)",
                                     recipeSide.name);
    }
    for (int i = users.count - 1; i >= 0; --i) {
        users.steps[i + recipeAfter.count] = users.steps[i];
    }
    for (int i = 0; i < recipeAfter.count; ++i) {
        users.steps[i] = recipeAfter.steps[i];
    }
    users.count += recipeAfter.count;

    commandLine->uboot = false; // its steps are in place: applying it again adds none
    commandLine->blockOneAtOnce = true;
    // The board is at its prompt, at the console's rate, once its check is
    // done: nothing more to watch unless the user asks for it.
    if (commandLine->monitorSeconds == MONITOR_UNTIL_INTERRUPTED && !commandLine->hasUntil) {
        commandLine->monitorSeconds = 0;
    }
    return ACTION_SEND;
}
