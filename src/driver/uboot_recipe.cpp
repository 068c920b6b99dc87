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
    return commandLine->protocol == PROTOCOL_YMODEM ? "loady" : "loadx";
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
    // U-Boot switches only to a rate other than the console's.
    const bool switching = commandLine->hasUbootBaud && fastRate != consoleBaudRate;
    const long fast = fastRate;
    const long console = consoleBaudRate;

    const RecipeStep before[] = {
        {STEP_NUDGE, "\\r", 0, 0},
        {STEP_WAIT, prompt, 0, 0},
        {STEP_SEND,
         switching ? KeepRecipeText(commandLine, "%s %s %ld\\r", command, address, fast)
                   : KeepRecipeText(commandLine, "%s %s\\r", command, address),
         0, 0},
        // With a switch: ENTER at the new rate once the board has said so.
        {STEP_WAIT,
         KeepRecipeText(commandLine, "## Switch baudrate to %ld bps and press ENTER ...\\r\\n",
                        fast),
         0, 0},
        {STEP_SET_BAUD, nullptr, fastRate, 0},
        {STEP_PAUSE, nullptr, 0, 100},
        {STEP_SEND, "\\r", 0, 0},
    };
    const RecipeStep after[] = {
        // With a switch: ESC at the console's rate once the board has said so.
        {STEP_WAIT,
         KeepRecipeText(commandLine, "## Switch baudrate to %ld bps and press ESC ...\\r\\n",
                        console),
         0, 0},
        {STEP_SET_BAUD, nullptr, consoleBaudRate, 0},
        {STEP_PAUSE, nullptr, 0, 100},
        {STEP_SEND, "\\x1b", 0, 0},
        {STEP_WAIT, prompt, 0, 0},
        {STEP_SEND, KeepRecipeText(commandLine, "crc32 %s {size_hex}\\r", address), 0, 0},
        {STEP_CHECK_CRC32, nullptr, 0, 0},
    };
    constexpr int SWITCH_STEPS = 4;
    constexpr int BEFORE_COUNT = sizeof before / sizeof before[0];
    constexpr int AFTER_COUNT = sizeof after / sizeof after[0];

    if (AddRecipeSteps(commandLine, SideBefore(commandLine), before,
                       switching ? BEFORE_COUNT : BEFORE_COUNT - SWITCH_STEPS) ==
        ACTION_USAGE_ERROR) {
        return ACTION_USAGE_ERROR;
    }
    // After the transfer the recipe's steps come first, the user's after
    // them.
    Conversation recipeAfter = {};
    const Side recipeSide = {&recipeAfter, "after the transfer"};
    if (AddRecipeSteps(commandLine, recipeSide, switching ? after : after + SWITCH_STEPS,
                       switching ? AFTER_COUNT : AFTER_COUNT - SWITCH_STEPS) ==
        ACTION_USAGE_ERROR) {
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
