// One line of JSON: what each value comes out as, and lines that do not fit
// that still parse.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json_line.h"

namespace {

std::string Line(void (*fill)(JsonLine*)) {
    JsonLine line;
    JsonStart(&line);
    fill(&line);
    JsonFinish(&line);
    return line.text;
}

struct StringCase {
    const char* name;
    std::string bytes;
    const char* json; // the value as written
};

// Quote, backslash and control bytes escaped; UTF-8 kept; a byte that is
// no part of valid UTF-8 becomes U+FFFD.
const StringCase STRINGS[] = {
    {"Plain", "=> ", "\"=> \""},
    {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"LineEndsAndTab", "\r\n\t", "\"\\r\\n\\t\""},
    {"OtherControlBytesAndDel", std::string("\x00\x08\x1b\x7f", 4),
     "\"\\u0000\\u0008\\u001b\\u007f\""},
    {"Utf8Kept", "\xe5\x8f\x91\xe9\x80\x81 \xf0\x9f\x98\x80",
     "\"\xe5\x8f\x91\xe9\x80\x81 \xf0\x9f\x98\x80\""},
    {"GbkIsNoUtf8", "\xb7\xa2\xcb\xcd", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"CutSequence", "a\xe5\x8f", "\"a\\ufffd\\ufffd\""},
    {"OverlongForm", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
    {"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
};

class JsonStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStrings, AreEscapedAsJsonWants) {
    const StringCase& c = GetParam();
    JsonLine line;
    JsonStart(&line);
    JsonBytes(&line, "text", reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    JsonFinish(&line);
    EXPECT_EQ(std::string(line.text), std::string("{\"text\":") + c.json + "}\n");
    EXPECT_FALSE(line.cut);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonStrings, ::testing::ValuesIn(STRINGS),
                         [](const ::testing::TestParamInfo<StringCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(JsonLineTest, NumbersBooleansNullAndNesting) {
    EXPECT_EQ(Line([](JsonLine* line) {
                  JsonString(line, "event", "start");
                  JsonDecimal(line, "t", 1.23456, 3);
                  JsonInteger(line, "size", -4294967296LL);
                  JsonBool(line, "ok", false);
                  JsonNull(line, "rate");
                  JsonOpenArray(line, "files");
                  JsonOpenObject(line, nullptr);
                  JsonInteger(line, "size", 1);
                  JsonClose(line);
                  JsonOpenObject(line, nullptr);
                  JsonClose(line);
                  JsonClose(line);
                  JsonDecimal(line, "rate", std::numeric_limits<double>::infinity(), 0);
              }),
              "{\"event\":\"start\",\"t\":1.235,\"size\":-4294967296,\"ok\":false,\"rate\":null,"
              "\"files\":[{\"size\":1},{}],\"rate\":0}\n");
}

TEST(JsonLineTest, OpenLevelsCloseAtTheFinishAndTooDeepIsLeftOut) {
    EXPECT_EQ(Line([](JsonLine* line) {
                  JsonOpenArray(line, "a");
                  JsonOpenArray(line, nullptr);
                  JsonOpenArray(line, nullptr);
                  JsonOpenArray(line, nullptr); // a fifth level: left out with what it holds
                  JsonInteger(line, nullptr, 5);
                  JsonClose(line);
                  JsonInteger(line, nullptr, 4);
              }),
              "{\"a\":[[[4]]]}\n");
}

// A string longer than the line is cut at a character's end, its quote
// kept; what comes after it is left out; the line still ends as JSON.
TEST(JsonLineTest, ALineThatDoesNotFitIsCutWhereAValueEnds) {
    const std::string longText(3000, '\x01'); // 6 bytes each when escaped
    JsonLine line;
    JsonStart(&line);
    JsonOpenArray(&line, "list");
    JsonBytes(&line, nullptr, reinterpret_cast<const uint8_t*>(longText.data()), longText.size());
    JsonInteger(&line, nullptr, 7);
    const size_t length = JsonFinish(&line);
    EXPECT_TRUE(line.cut);
    EXPECT_LT(length, JSON_LINE_SIZE);
    const std::string text = line.text;
    EXPECT_EQ(text.substr(0, 10), "{\"list\":[\"");
    EXPECT_EQ(text.substr(text.size() - 10), "\\u0001\"]}\n");
    EXPECT_EQ(text.find(",7"), std::string::npos);
}

} // namespace
