// One line of JSON Lines: an object, its fields added one after another,
// ended by a line feed. A pure formatter: it only fills a buffer. Strings
// come out as valid UTF-8 whatever bytes they are given: quote, backslash,
// control bytes and DEL escaped, a byte that is not part of a valid UTF-8
// sequence replaced by U+FFFD. A line that would not fit is cut where a
// value ends (a long string is cut at a character's end and keeps its
// closing quote), so that it always parses.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t JSON_LINE_SIZE = 4096;
constexpr int JSON_DEEPEST = 4; // nested objects and arrays, the line's own included

struct JsonLine {
    char text[JSON_LINE_SIZE];
    size_t length;
    int depth;
    bool firstMember[JSON_DEEPEST];
    char closers[JSON_DEEPEST];
    int skipped; // levels opened without room (or too deep): they and all in them are left out
    bool cut;    // something did not fit and was left out or shortened
};

// Starts the line: "{".
void JsonStart(JsonLine* line);

// Members of the innermost object (key given) or elements of the innermost
// array (key nullptr).
void JsonString(JsonLine* line, const char* key, const char* text);
void JsonBytes(JsonLine* line, const char* key, const uint8_t* bytes, size_t length);
void JsonInteger(JsonLine* line, const char* key, int64_t value);
// A number with decimals digits after the point (0 to 6); one that is not
// finite is written as 0.
void JsonDecimal(JsonLine* line, const char* key, double value, int decimals);
void JsonBool(JsonLine* line, const char* key, bool value);
void JsonNull(JsonLine* line, const char* key);

// A nested object or array, until JsonClose. Deeper than JSON_DEEPEST is
// left out with all it holds.
void JsonOpenObject(JsonLine* line, const char* key);
void JsonOpenArray(JsonLine* line, const char* key);
void JsonClose(JsonLine* line);

// Closes whatever is open and adds the line feed; the text is NUL-ended.
// Returns its length.
size_t JsonFinish(JsonLine* line);
