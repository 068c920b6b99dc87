// A text watched for in the device's output, byte for byte, across any
// split of the output into reads, and optionally the hex digits right after
// it (a checksum that the device prints). No I/O: the monitor feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

// A text of at most 255 bytes, as every TEXT option holds.
constexpr size_t WATCHED_TEXT_SIZE = 256;
constexpr size_t MOST_HEX_DIGITS_WATCHED = 16;
struct TextWatch {
    char text[WATCHED_TEXT_SIZE];
    size_t length;
    size_t matched;                       // bytes of text matched so far
    uint16_t fallback[WATCHED_TEXT_SIZE]; // matched length to fall back to after a mismatch
    size_t hexDigitsWanted;               // after the text; 0: the text alone
    size_t hexDigitsSeen;
    char hexDigits[MOST_HEX_DIGITS_WATCHED + 1]; // as the device wrote them, NUL-terminated
};
// Starts watching for text: no NUL byte in it, shorter than
// WATCHED_TEXT_SIZE.
void StartTextWatch(TextWatch* watch, const char* text);
// Feeds the next byte; true once the text, and the hex digits wanted after
// it, have appeared (and from then on). A byte other than a hex digit
// before they are all there starts the watch for the text again.
bool TextWatchSees(TextWatch* watch, uint8_t byte);
