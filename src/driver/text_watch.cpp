#include "text_watch.h"

#include <cstring>

void StartTextWatch(TextWatch* watch, const char* text) {
    watch->length = std::strlen(text);
    std::memcpy(watch->text, text, watch->length + 1);
    watch->matched = 0;
    watch->hexDigitsWanted = 0;
    watch->hexDigitsSeen = 0;
    watch->hexDigits[0] = '\0';
    // fallback[i]: the longest proper prefix of text[0..i] that is also its
    // suffix, so a mismatch after a partial match keeps what still counts.
    if (watch->length > 0) {
        watch->fallback[0] = 0;
    }
    size_t prefix = 0;
    for (size_t i = 1; i < watch->length; ++i) {
        while (prefix > 0 && text[i] != text[prefix]) {
            prefix = watch->fallback[prefix - 1];
        }
        if (text[i] == text[prefix]) {
            ++prefix;
        }
        watch->fallback[i] = static_cast<uint16_t>(prefix);
    }
}

namespace {

bool IsHexDigit(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
           (byte >= 'A' && byte <= 'F');
}

} // namespace

bool TextWatchSees(TextWatch* watch, uint8_t byte) {
    if (watch->matched == watch->length) {
        if (watch->hexDigitsSeen == watch->hexDigitsWanted) {
            return true;
        }
        if (IsHexDigit(byte)) {
            watch->hexDigits[watch->hexDigitsSeen++] = static_cast<char>(byte);
            watch->hexDigits[watch->hexDigitsSeen] = '\0';
            return watch->hexDigitsSeen == watch->hexDigitsWanted;
        }
        // Not the number after the text. The text may have begun again
        // among the digits, or begin with this byte: they go through the
        // match once more, as though the text had not been complete. Each
        // round has fewer digits to go through, so this ends.
        char digits[MOST_HEX_DIGITS_WATCHED + 1];
        const size_t count = watch->hexDigitsSeen;
        std::memcpy(digits, watch->hexDigits, count);
        watch->hexDigitsSeen = 0;
        watch->hexDigits[0] = '\0';
        watch->matched = watch->length > 0 ? watch->fallback[watch->length - 1] : 0;
        for (size_t i = 0; i < count; ++i) {
            TextWatchSees(watch, static_cast<uint8_t>(digits[i]));
        }
        return TextWatchSees(watch, byte);
    }
    const auto c = static_cast<char>(byte);
    while (watch->matched > 0 && watch->text[watch->matched] != c) {
        watch->matched = watch->fallback[watch->matched - 1];
    }
    if (watch->text[watch->matched] == c) {
        ++watch->matched;
    }
    return watch->matched == watch->length && watch->hexDigitsWanted == 0;
}
