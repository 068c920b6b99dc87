// The JSON line formatter under arbitrary values and nesting: every line it
// finishes must be one JSON object on one line, in valid UTF-8, however the
// values are and however little room is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json_line.h"

namespace {

// The length of the valid UTF-8 sequence at text, or 0.
size_t Utf8Length(const uint8_t* text, size_t available) {
    const uint8_t first = text[0];
    size_t length = first < 0x80                     ? 1
                    : first >= 0xC2 && first <= 0xDF ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
    if (length == 0 || length > available) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// A syntax check that needs no parser: valid UTF-8, no raw control byte, a
// line feed only at the end, strings closed, brackets matched outside them.
void CheckLine(const JsonLine& line, size_t length) {
    const auto* text = reinterpret_cast<const uint8_t*>(line.text);
    if (length < 3 || length >= JSON_LINE_SIZE || line.text[0] != '{' ||
        std::memcmp(line.text + length - 2, "}\n", 2) != 0 || line.text[length] != '\0') {
        std::abort();
    }
    char open[JSON_DEEPEST + 1];
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length - 1;) {
        const size_t sequence = Utf8Length(text + i, length - 1 - i);
        if (sequence == 0 || text[i] < 0x20 || text[i] == 0x7F) {
            std::abort();
        }
        const char c = static_cast<char>(text[i]);
        if (inString) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            inString = c != '"';
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth == JSON_DEEPEST) {
                std::abort();
            }
            open[depth++] = c;
        } else if (c == '}' || c == ']') {
            if (depth == 0 || open[--depth] != (c == '}' ? '{' : '[')) {
                std::abort();
            }
        }
        i += sequence;
    }
    if (inString || depth != 0) {
        std::abort();
    }
}

} // namespace

// Each input byte picks an operation; the bytes after it are its value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonLine line;
    JsonStart(&line);
    size_t at = 0;
    while (at < size) {
        const uint8_t operation = data[at++];
        const size_t length = at < size ? data[at++] : 0;
        const size_t take = length < size - at ? length : size - at;
        const char* key = (operation & 0x80) != 0 ? nullptr : "key";
        switch (operation & 7) {
        case 0:
            // Up to the rest of the input: strings longer than the line too.
            JsonBytes(&line, key, data + at, (operation & 0x40) != 0 ? size - at : take);
            break;
        case 1:
            JsonInteger(&line, key, static_cast<int64_t>(length) - 128);
            break;
        case 2:
            JsonDecimal(&line, key, static_cast<double>(length) / 7.0, operation >> 3);
            break;
        case 3:
            JsonOpenObject(&line, key);
            break;
        case 4:
            JsonOpenArray(&line, key);
            break;
        case 5:
            JsonClose(&line);
            break;
        case 6:
            JsonBool(&line, key, (length & 1) != 0);
            break;
        default:
            JsonNull(&line, key);
            break;
        }
        at += take;
    }
    CheckLine(line, JsonFinish(&line));
    return 0;
}
