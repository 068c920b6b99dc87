#include "settings_prompt.h"

#include <cinttypes>
#include <cstring>

#include "console.h"
#include "exit_codes.h"
#include "settings_file.h"

namespace {

// An answer that does not fit a 128-byte setting (127 bytes and the NUL).
constexpr size_t MAX_ANSWER_LENGTH = SETTINGS_TEXT_SIZE - 1;

// The prompts read whitespace-delimited words, as "%s" and "%d" would, but
// bounded. What a baud answer leaves unread (all of it when it is not a
// number, or the text after the digits) stays pending and is where the next
// answer starts, so several answers can stand on one line.
char pendingText[SETTINGS_TEXT_SIZE];
size_t pendingLength;

enum WordResult { WORD_READ, WORD_TOO_LONG, WORD_END_OF_INPUT };

bool IsAnswerSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

WordResult ReadWord(FILE* input, char word[SETTINGS_TEXT_SIZE]) {
    if (pendingLength > 0) {
        std::memcpy(word, pendingText, pendingLength + 1);
        pendingLength = 0;
        return WORD_READ;
    }
    int c = std::fgetc(input);
    while (c != EOF && IsAnswerSpace(c)) {
        c = std::fgetc(input);
    }
    if (c == EOF) {
        return WORD_END_OF_INPUT;
    }
    size_t length = 0;
    bool tooLong = false;
    for (; c != EOF && !IsAnswerSpace(c); c = std::fgetc(input)) {
        if (length < MAX_ANSWER_LENGTH) {
            word[length++] = static_cast<char>(c);
        } else {
            tooLong = true; // read on to the word's end, without storing it
        }
    }
    if (c != EOF) {
        std::ungetc(c, input);
    }
    word[length] = '\0';
    return tooLong ? WORD_TOO_LONG : WORD_READ;
}

// Reads a decimal number from the start of word as "%d" would: an optional
// sign and at least one digit. Returns 1 and sets *digitsEnd past the digits;
// 0 when the word does not start with a number; -1 when the number does not
// fit in a signed 32-bit integer.
int ParseBaudAnswer(const char* word, int32_t* value, const char** digitsEnd) {
    const char* p = word;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return 0;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    bool outOfRange = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            outOfRange = true;
            magnitude = limit; // keep reading the digits without overflowing
        }
    }
    if (outOfRange) {
        return -1;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    *digitsEnd = p;
    return 1;
}

void PromptForWord(FILE* input, const char* prompt, const char* endOfInputMessage,
                   const char* tooLongMessage, char answer[SETTINGS_TEXT_SIZE]) {
    ConsolePrint("%s", prompt);
    switch (ReadWord(input, answer)) {
    case WORD_END_OF_INPUT:
        ConsolePrint("%s", endOfInputMessage);
        Halt(EXIT_USAGE);
    case WORD_TOO_LONG:
        ConsolePrint(tooLongMessage, static_cast<int>(MAX_ANSWER_LENGTH));
        Halt(EXIT_USAGE);
    case WORD_READ:
        break;
    }
}

void PromptForBaudRate(FILE* input, int32_t* baudRate) {
    char answer[SETTINGS_TEXT_SIZE];
    PromptForWord(input, "Please input baud(such as:115200):", "Fail to get port baud\r\n",
                  "Fail to get port baud: the answer is longer than %d characters\r\n", answer);
    const char* rest = answer;
    switch (ParseBaudAnswer(answer, baudRate, &rest)) {
    case -1:
        ConsolePrint("Fail to get port baud: %s is outside the range %" PRId32 " to %" PRId32
                     "\r\n",
                     answer, INT32_MIN, INT32_MAX);
        Halt(EXIT_USAGE);
    case 0: // not a number: the baud rate stays as it was
    default:
        break;
    }
    // Whatever follows the number, or the whole answer when it was none,
    // answers the next prompt.
    pendingLength = std::strlen(rest);
    std::memmove(pendingText, rest, pendingLength + 1);
}

} // namespace

void ReadSettingsFromConsole(TransferSettings* settings, FILE* input) {
    pendingLength = 0;
    PromptForWord(input, "Please input com name(such as:COM1):", "Fail to get port name\r\n",
                  "Fail to get port name: the answer is longer than %d characters\r\n",
                  settings->portName);
    SavePortName(settings->portName);

    PromptForBaudRate(input, &settings->baudRate);
    SaveBaudRate(settings->baudRate);

    PromptForWord(input, "Please input file name(such as:xxx.bin):", "Fail to get file name\r\n",
                  "Fail to get file name: the answer is longer than %d characters\r\n",
                  settings->filePath);
    SaveFilePath(settings->filePath);
}
