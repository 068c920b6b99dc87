#include "step_text.h"

#include <cstdio>
#include <cstring>

namespace {

// A number's text: at most 10 digits.
constexpr size_t NUMBER_TEXT_SIZE = 16;

// The last problem found in a placeholder's value, which names the byte.
char valueProblem[160];

} // namespace

void ShowTextBytes(const uint8_t* text, uint32_t length, char* shown, size_t capacity) {
    static const char HEX[] = "0123456789abcdef";
    size_t used = 0;
    for (uint32_t i = 0; i < length; ++i) {
        char piece[5] = {static_cast<char>(text[i]), '\0'};
        switch (text[i]) {
        case '\\':
            std::memcpy(piece, "\\\\", 3);
            break;
        case '\r':
            std::memcpy(piece, "\\r", 3);
            break;
        case '\n':
            std::memcpy(piece, "\\n", 3);
            break;
        case '\t':
            std::memcpy(piece, "\\t", 3);
            break;
        default:
            if (text[i] < 0x20 || text[i] >= 0x7F) {
                piece[0] = '\\';
                piece[1] = 'x';
                piece[2] = HEX[text[i] >> 4];
                piece[3] = HEX[text[i] & 0x0F];
                piece[4] = '\0';
            }
            break;
        }
        const size_t pieceLength = std::strlen(piece);
        if (used + pieceLength + 1 > capacity) {
            break;
        }
        std::memcpy(shown + used, piece, pieceLength);
        used += pieceLength;
    }
    if (capacity > 0) {
        shown[used] = '\0';
    }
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

namespace {

// The placeholder that text starts with: its length in text, or 0 when text
// starts with none; *value is the name, or a number written into digits.
size_t ReadPlaceholder(const char* text, const PlaceholderValues& values, const char** value,
                       char (&digits)[NUMBER_TEXT_SIZE]) {
    const size_t size = sizeof digits;
    enum Kind { SIZE, SIZE_HEX, CRC32, NAME };
    const struct {
        const char* name;
        Kind kind;
    } PLACEHOLDERS[] = {
        {"{size}", SIZE}, {"{size_hex}", SIZE_HEX}, {"{crc32}", CRC32}, {"{name}", NAME}};
    for (const auto& placeholder : PLACEHOLDERS) {
        const size_t length = std::strlen(placeholder.name);
        if (std::strncmp(text, placeholder.name, length) != 0) {
            continue;
        }
        *value = digits;
        switch (placeholder.kind) {
        case SIZE:
            std::snprintf(digits, size, "%lu", static_cast<unsigned long>(values.size));
            break;
        case SIZE_HEX:
            std::snprintf(digits, size, "%lx", static_cast<unsigned long>(values.size));
            break;
        case CRC32:
            std::snprintf(digits, size, "%08lx", static_cast<unsigned long>(values.crc32));
            break;
        case NAME:
            // Whole, never cut: what is refused or too long must be seen so.
            *value = values.name != nullptr ? values.name : "";
            break;
        }
        return length;
    }
    return 0;
}

// A value that would type more than its own text: a control byte ends a
// command or starts an escape sequence wherever the text is typed; and
// U-Boot's command line, like a shell, reads these bytes of a name as
// syntax (a second command, a variable, a quote). nullptr when value is fine.
const char* ValueProblem(const char* placeholder, const char* value) {
    for (const char* p = value; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(valueProblem, sizeof valueProblem,
                          "%s holds the control byte 0x%02x: rename the file", placeholder, byte);
            return valueProblem;
        }
        if (std::strchr(COMMAND_SYNTAX_BYTES, byte) != nullptr) {
            std::snprintf(valueProblem, sizeof valueProblem,
                          "%s holds %c (0x%02x), which U-Boot's and a shell's command line read "
                          "as syntax: rename the file",
                          placeholder, byte, byte);
            return valueProblem;
        }
    }
    return nullptr;
}

// ExpandTextEscapes, and the placeholders when values is not nullptr.
int ExpandTextWith(const char* given, const PlaceholderValues* values, uint8_t* text,
                   uint32_t capacity, uint32_t* length, const char** problem) {
    uint32_t count = 0;
    for (const char* p = given; *p != '\0'; ++p) {
        const char* value = nullptr;
        char digits[NUMBER_TEXT_SIZE];
        const size_t placeholderLength =
            values != nullptr && *p == '{' ? ReadPlaceholder(p, *values, &value, digits) : 0;
        if (placeholderLength > 0) {
            char placeholder[16];
            std::snprintf(placeholder, sizeof placeholder, "%.*s",
                          static_cast<int>(placeholderLength), p);
            if (const char* unfit = ValueProblem(placeholder, value)) {
                *problem = unfit;
                return 0;
            }
            const size_t valueLength = std::strlen(value);
            if (count + valueLength >= capacity) {
                *problem = "the text is longer than 255 bytes once its placeholders are filled in";
                return 0;
            }
            std::memcpy(text + count, value, valueLength);
            count += static_cast<uint32_t>(valueLength);
            p += placeholderLength - 1;
            continue;
        }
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

} // namespace

int ExpandTextEscapes(const char* given, uint8_t* text, uint32_t capacity, uint32_t* length,
                      const char** problem) {
    return ExpandTextWith(given, nullptr, text, capacity, length, problem);
}

int ExpandText(const char* given, const PlaceholderValues& values, uint8_t* text, uint32_t capacity,
               uint32_t* length, const char** problem) {
    return ExpandTextWith(given, &values, text, capacity, length, problem);
}
