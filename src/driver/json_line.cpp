#include "json_line.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Room kept for what every line needs at its end: a closer for each open
// level, the line feed and the NUL.
size_t Reserve(const JsonLine& line) {
    return static_cast<size_t>(line.depth) + 2;
}

bool Fits(const JsonLine& line, size_t length) {
    return line.length + length + Reserve(line) <= JSON_LINE_SIZE;
}

void Put(JsonLine* line, const char* bytes, size_t length) {
    std::memcpy(line->text + line->length, bytes, length);
    line->length += length;
}

// The separator and the key of a new member: ',' unless it is the first,
// then "key": in an object. The key is one of ysend's own words: plain
// ASCII without anything to escape. Returns false (and nothing written)
// when the member does not fit with valueLength bytes of value.
bool Begin(JsonLine* line, const char* key, size_t valueLength) {
    const int level = line->depth - 1;
    const size_t keyLength = key != nullptr ? std::strlen(key) + 3 : 0; // "key":
    const size_t separator = line->firstMember[level] ? 0 : 1;
    if (!Fits(*line, separator + keyLength + valueLength)) {
        line->cut = true;
        return false;
    }
    if (separator != 0) {
        Put(line, ",", 1);
    }
    line->firstMember[level] = false;
    if (key != nullptr) {
        Put(line, "\"", 1);
        Put(line, key, keyLength - 3);
        Put(line, "\":", 2);
    }
    return true;
}

// The length of the valid UTF-8 sequence at bytes, or 0 when none starts
// there: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceLength(const uint8_t* bytes, size_t available) {
    const uint8_t first = bytes[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// A string value: as many whole characters as fit, then the closing quote.
void PutString(JsonLine* line, const uint8_t* bytes, size_t length) {
    Put(line, "\"", 1);
    const size_t closingQuote = 1;
    for (size_t i = 0; i < length;) {
        char escaped[8];
        const char* piece = escaped;
        size_t pieceLength = 0;
        size_t taken = 1;
        const uint8_t byte = bytes[i];
        if (byte == '"' || byte == '\\') {
            escaped[0] = '\\';
            escaped[1] = static_cast<char>(byte);
            pieceLength = 2;
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            escaped[0] = '\\';
            escaped[1] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
            pieceLength = 2;
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            pieceLength = 6;
        } else if (byte < 0x80) {
            piece = reinterpret_cast<const char*>(bytes + i);
            pieceLength = 1;
        } else if (const size_t sequence = Utf8SequenceLength(bytes + i, length - i)) {
            piece = reinterpret_cast<const char*>(bytes + i);
            pieceLength = sequence;
            taken = sequence;
        } else {
            std::memcpy(escaped, "\\ufffd", 6);
            pieceLength = 6;
        }
        if (!Fits(*line, pieceLength + closingQuote)) {
            line->cut = true;
            break;
        }
        Put(line, piece, pieceLength);
        i += taken;
    }
    Put(line, "\"", 1);
}

// The worst case of a string's first character and its quotes: a member
// with less room is left out whole rather than written empty.
constexpr size_t SHORTEST_STRING = 8;

void Open(JsonLine* line, const char* key, char opener, char closer) {
    if (line->skipped > 0 || line->depth >= JSON_DEEPEST || !Begin(line, key, 2)) {
        line->cut = true;
        ++line->skipped;
        return;
    }
    Put(line, &opener, 1);
    line->closers[line->depth] = closer;
    line->firstMember[line->depth] = true;
    ++line->depth;
}

} // namespace

void JsonStart(JsonLine* line) {
    line->length = 0;
    line->cut = false;
    line->depth = 1;
    line->firstMember[0] = true;
    line->closers[0] = '}';
    line->skipped = 0;
    Put(line, "{", 1);
}

void JsonBytes(JsonLine* line, const char* key, const uint8_t* bytes, size_t length) {
    if (line->skipped > 0 || !Begin(line, key, SHORTEST_STRING)) {
        return;
    }
    PutString(line, bytes, length);
}

void JsonString(JsonLine* line, const char* key, const char* text) {
    JsonBytes(line, key, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void JsonInteger(JsonLine* line, const char* key, int64_t value) {
    char number[24];
    const int length = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    if (line->skipped == 0 && Begin(line, key, static_cast<size_t>(length))) {
        Put(line, number, static_cast<size_t>(length));
    }
}

void JsonDecimal(JsonLine* line, const char* key, double value, int decimals) {
    char number[48];
    const int places = decimals < 0 ? 0 : decimals > 6 ? 6 : decimals;
    // Far beyond anything ysend counts: written as 0 rather than as a text
    // that is no JSON number.
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) {
        value = 0;
    }
    int length = std::snprintf(number, sizeof number, "%.*f", places, value);
    // A decimal comma of the C library's locale would be no JSON.
    for (int i = 0; i < length; ++i) {
        if (number[i] == ',') {
            number[i] = '.';
        }
    }
    if (line->skipped == 0 && Begin(line, key, static_cast<size_t>(length))) {
        Put(line, number, static_cast<size_t>(length));
    }
}

void JsonBool(JsonLine* line, const char* key, bool value) {
    const char* text = value ? "true" : "false";
    if (line->skipped == 0 && Begin(line, key, std::strlen(text))) {
        Put(line, text, std::strlen(text));
    }
}

void JsonNull(JsonLine* line, const char* key) {
    if (line->skipped == 0 && Begin(line, key, 4)) {
        Put(line, "null", 4);
    }
}

void JsonOpenObject(JsonLine* line, const char* key) {
    Open(line, key, '{', '}');
}

void JsonOpenArray(JsonLine* line, const char* key) {
    Open(line, key, '[', ']');
}

void JsonClose(JsonLine* line) {
    if (line->skipped > 0) {
        --line->skipped;
        return;
    }
    if (line->depth <= 1) {
        return; // the line's own object closes at the finish
    }
    --line->depth;
    Put(line, &line->closers[line->depth], 1);
}

size_t JsonFinish(JsonLine* line) {
    line->skipped = 0;
    while (line->depth > 1) {
        JsonClose(line);
    }
    Put(line, "}\n", 2);
    line->text[line->length] = '\0';
    line->depth = 0;
    return line->length;
}
