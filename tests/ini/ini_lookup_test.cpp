/*
 * Runs IniGetString, IniGetLong, IniFindValue and IniCopyText through table-driven cases, each
 * writing the settings file into the fixture's private directory and then looking up one key. The
 * cases fix how headers, keys, separators, comments, quotes, line ends, long lines, NUL bytes,
 * byte order marks and destination sizes decide what comes back. Before each lookup, the
 * destination is filled with '#', so any byte written past the size that was passed in shows up.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "ini_file.h"
#include "ini_test_directory.h"

using namespace std::string_literals;

namespace {

// Three bytes long, so a size of 3 must return it cut to "DE". An expected value equal to this
// text means the key must not be found.
constexpr char DEFAULT_TEXT[] = "DEF";

class IniLookupTest : public IniFileTest {};

TEST_F(IniLookupTest, FindsValuesAsTheFileWritesThem) {
    // With "; " and the LF, this line is far longer than 511 bytes, so the reader has to pass over
    // it in more than one piece and still find Port on the next line.
    const std::string longComment = "; " + std::string(600, 'x') + "\n";
    // A piece of 511 bytes without its line end: the rest of the line is read
    // as a line of its own.
    const std::string firstPiece = "; " + std::string(509, 'y');
    // Each case gives the file's exact bytes, the section and key asked for, the size passed as
    // the destination's length, and the string expected back.
    struct Case {
        const char* what;
        std::string file;
        const char* section;
        const char* key;
        size_t size;
        std::string expected;
    };
    // Cases expecting DEFAULT_TEXT are lookups that must miss. Examples are "[ Com ]", which does
    // not match Com, a header line with a second ']', a colon before '=', and keys outside the
    // first matching section.
    const Case cases[] = {
        {"blanks inside the brackets", "[ Com ]\r\nPort=COM3\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"blanks before the header", " \t [Com]\r\nPort=COM3\r\n", "Com", "Port", 128, "COM3"},
        {"header and key in other case, comment after the header",
         "[COM] ; serial\r\nPORT=COM3\r\n", "Com", "Port", 128, "COM3"},
        {"a second ] on the header line", "[Com] ; see [x]\r\nPort=COM3\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"blanks around = and before a comment", "[Com]\r\n  PORT = COM3 ; main port\r\n", "Com",
         "Port", 128, "COM3"},
        {"colon separator", "[Com]\r\nPort:COM3\r\n", "Com", "Port", 128, "COM3"},
        {"first = wins over an earlier colon", "[FileName]\r\nfileName=C:\\fw\\a.bin\r\n",
         "FileName", "fileName", 128, "C:\\fw\\a.bin"},
        {"colon before = belongs to the key", "[Com]\r\nPort:x=COM3\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"comments without a blank", "[Com]\r\nPort=COM3;spare\r\nBaud=9600#fast\r\n", "Com",
         "Baud", 128, "9600"},
        {"trailing blanks of every kind", "[Com]\r\nPort=COM3 \t\x01\r\n", "Com", "Port", 128,
         "COM3"},
        {"quoted ; and #", "[Com]\r\nPort=\"a;b#c\" ; note\r\n", "Com", "Port", 128, "a;b#c"},
        {"both escape pairs", "[Com]\r\nPort=\"say \\\"hi\\\" \"\"yo\"\"\"\r\n", "Com", "Port", 128,
         "say \"hi\" \"yo\""},
        {"backslash before other bytes kept", "[Com]\r\nPort=\"a\\b\\\"\"\r\n", "Com", "Port", 128,
         "a\\b\""},
        {"unbalanced opening quote", "[Com]\r\nPort=\"abc;def\r\n", "Com", "Port", 128,
         "\"abc;def"},
        {"quoted word at the end only", "[Com]\r\nPort=abc \"def\"\r\n", "Com", "Port", 128,
         "abc \"def\""},
        {"a lone double quote", "[Com]\r\nPort=\"\r\n", "Com", "Port", 128, ""},
        {"empty value", "[Com]\r\nPort=\r\n", "Com", "Port", 128, ""},
        {"value that is only a comment", "[Com]\r\nPort= ; none\r\n", "Com", "Port", 128, ""},
        {"missing key", "[Com]\r\nBaud=1\r\n", "Com", "Port", 128, DEFAULT_TEXT},
        {"key before the first header", "Port=COM1\r\n[Com]\r\nBaud=1\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"key in another section", "[Other]\r\nPort=COM1\r\n[Com]\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"only the first of duplicate sections", "[Com]\r\nBaud=1\r\n[com]\r\nPort=COM2\r\n", "Com",
         "Port", 128, DEFAULT_TEXT},
        {"first of duplicate keys", "[Com]\r\nPort=COM1\r\nport=COM2\r\n", "Com", "Port", 128,
         "COM1"},
        {"comment lines are no keys", "[Com]\r\n;Port=COM1\r\n# Port=COM2\r\nPort=COM3\r\n", "Com",
         "Port", 128, "COM3"},
        {"[ without ] ends the section", "[Com]\r\n[oops\r\nPort=COM1\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
        {"LF-only lines", "[Com]\nBaud=1\nPort=COM3\n", "Com", "Port", 128, "COM3"},
        {"no line end at the end", "[Com]\r\nPort=COM3", "Com", "Port", 128, "COM3"},
        {"a line of more than 511 bytes", "[Com]\r\n" + longComment + "Port=COM3\r\n", "Com",
         "Port", 128, "COM3"},
        {"key line in the second piece of a long line", "[Com]\n" + firstPiece + "Port=COM7\n",
         "Com", "Port", 128, "COM7"},
        {"[ in the second piece ends the section", "[Com]\n" + firstPiece + "[x]\nPort=COM7\n",
         "Com", "Port", 128, DEFAULT_TEXT},
        {"NUL ends a line's text", "[Com]\nPort=CO\0M3\n"s, "Com", "Port", 128, "CO"},
        {"NUL hides a key", "[Com]\nPo\0rt=COM1\nPort=COM5\n"s, "Com", "Port", 128, "COM5"},
        {"value cut to the destination", "[Com]\r\nPort=" + std::string(200, 'v') + "\r\n", "Com",
         "Port", 128, std::string(127, 'v')},
        {"quoted value cut", "[Com]\r\nPort=\"a\"\"bcdef\"\r\n", "Com", "Port", 4, "a\"b"},
        {"destination of one byte", "[Com]\r\nPort=COM3\r\n", "Com", "Port", 1, ""},
        {"default cut to the destination", "", "Com", "Port", 3, "DE"},
        {"empty section name", "[]\r\nPort=COM3\r\n", "", "Port", 128, DEFAULT_TEXT},
        {"empty key", "[Com]\r\n=COM3\r\n", "Com", "", 128, DEFAULT_TEXT},
        // As editors on Windows save files.
        {"UTF-8 byte order mark before the header", "\xEF\xBB\xBF[Com]\r\nPort=COM3\r\n", "Com",
         "Port", 128, "COM3"},
        {"byte order mark alone", "\xEF\xBB\xBF", "Com", "Port", 128, DEFAULT_TEXT},
        {"byte order mark bytes later on are no mark", "[Com]\r\n\xEF\xBB\xBFPort=COM3\r\n", "Com",
         "Port", 128, DEFAULT_TEXT},
        {"UTF-16 little endian has no keys", "\xFF\xFE[\0C\0o\0m\0]\0\r\0\n\0P\0=\0x\0\r\0\n\0"s,
         "Com", "P", 128, DEFAULT_TEXT},
        {"UTF-16 big endian has no keys", "\xFE\xFF\0[\0C\0o\0m\0]\0\r\0\n\0P\0=\0x\0\r\0\n"s,
         "Com", "P", 128, DEFAULT_TEXT},
        {"UTF-16 mark before readable text", "\xFF\xFE\n[Com]\r\nPort=COM3\r\n", "Com", "Port", 128,
         DEFAULT_TEXT},
    };
    // WriteFile truncates, so each case starts from only its own bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(INI_FILE_NAME, c.file);
        // The buffer holds 300 bytes, more than any case's size, so the bytes past that size can
        // be checked.
        char destination[300];
        std::memset(destination, '#', sizeof destination);
        // Passing c.size rather than the buffer's size limits the function to the first c.size
        // bytes. For example, a size of 1 leaves room only for the terminator.
        IniGetString(c.section, c.key, DEFAULT_TEXT, destination, c.size);
        // Building a std::string reads up to the first NUL, so the result must be terminated
        // within the size.
        EXPECT_EQ(std::string(destination), c.expected);
        // Every byte from index c.size onwards must still be '#'. With a size of 4 in the
        // quoted-cut case, only "a\"b" and its NUL at indexes 0 to 3 may change.
        for (size_t i = c.size; i < sizeof destination; ++i) {
            ASSERT_EQ(destination[i], '#') << "written beyond the destination at " << i;
        }
    }
}

// No file was written in the fresh directory, so both readers must fall back to their defaults.
TEST_F(IniLookupTest, MissingFileGivesTheDefault) {
    char destination[16];
    IniGetString("Com", "Port", "dummy", destination, sizeof destination);
    EXPECT_STREQ(destination, "dummy");
    EXPECT_EQ(IniGetLong("Com", "Baud", -1), -1);
}

// Expects a return of 1 and the value. The key line's offset is 14 because "[Com]\r\n" is 7 bytes
// and "Baud=1\n" is 7, and the leading blanks belong to the line. Afterwards the stream must sit
// at 33, the 19-byte key line's end and the start of "Next".
TEST_F(IniLookupTest, FindValueReportsTheKeyLine) {
    WriteFile(INI_FILE_NAME, "[Com]\r\nBaud=1\n  Port = COM3 ; x\r\nNext=2\r\n");
    // Binary mode keeps the CR bytes in the offsets that ftell and the lookup report.
    FILE* file = std::fopen(INI_FILE_NAME, "rb");
    ASSERT_NE(file, nullptr);
    char value[16];
    long keyLinePosition = -1;
    EXPECT_EQ(IniFindValue(file, "Com", "Port", value, sizeof value, &keyLinePosition), 1);
    EXPECT_STREQ(value, "COM3");
    EXPECT_EQ(keyLinePosition, 14);
    EXPECT_EQ(std::ftell(file), 33);
    std::fclose(file);
}

// Offsets count the byte order mark: they are the file's own, for the
// update's rewrite in place.
TEST_F(IniLookupTest, FindValueSkipsAByteOrderMarkOnlyAtTheStart) {
    // The 3-byte mark plus the 7 bytes of "[Com]\r\n" put the key line at offset 10.
    WriteFile(INI_FILE_NAME, "\xEF\xBB\xBF[Com]\r\nPort=COM3\r\n");
    FILE* file = std::fopen(INI_FILE_NAME, "rb");
    ASSERT_NE(file, nullptr);
    char value[16];
    long keyLinePosition = -1;
    EXPECT_EQ(IniFindValue(file, "Com", "Port", value, sizeof value, &keyLinePosition), 1);
    EXPECT_STREQ(value, "COM3");
    EXPECT_EQ(keyLinePosition, 10);
    // From elsewhere than the start, the bytes are a line's like any other.
    ASSERT_EQ(std::fseek(file, 1, SEEK_SET), 0);
    EXPECT_EQ(IniFindValue(file, "Com", "Port", value, sizeof value, nullptr), 0);
    std::fclose(file);
}

// IniGetLong reads hexadecimal with a 0x or 0X prefix, stops at the first byte that is not a
// digit, and clamps to the int32_t range. For example, 2147483648 and 0xFFFFFFFF (4294967295) both
// give INT32_MAX. An empty value and a missing key both give the default of -1.
TEST_F(IniLookupTest, ReadsNumbersLikeStrtolClampedTo32Bits) {
    struct Case {
        const char* text; // nullptr: no Baud key at all
        int32_t expected;
    };
    const Case cases[] = {
        {"115200", 115200},
        {"0x1C200", 115200},
        {"0X1c200", 115200},
        {"115200bps", 115200},
        {"abc", 0},
        {"-9600", -9600},
        {"+9600", 9600},
        {"\" \t42\"", 42},
        {"1x5", 1}, // read as hexadecimal, which stops at the x
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"0xFFFFFFFF", INT32_MAX},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
        // Each case writes a single Baud line; with no text, the file holds only a Port key.
        WriteFile(INI_FILE_NAME, c.text != nullptr ? "[Com]\r\nBaud=" + std::string(c.text) + "\r\n"
                                                   : "[Com]\r\nPort=COM1\r\n");
        // The key is asked for as "baud" against "Baud" in the file, so these cases also rely on
        // case-blind key matching.
        EXPECT_EQ(IniGetLong("Com", "baud", -1), c.expected);
    }
}

// The size counts the terminator, and IniCopyText returns the destination. For "abc" with size 4
// and added quotes, the two quotes and the NUL take 3 bytes and leave 1 for text. With "ab\"c" and
// size 6, "\"ab" is 3 bytes and the 2-byte escaped quote plus the closing quote and NUL would need
// 7, so the escape is dropped.
TEST(IniCopyTextTest, CutsAndQuotesWithinTheSize) {
    struct Case {
        const char* source;
        size_t size;
        CopyMode mode;
        const char* expected;
    };
    const Case cases[] = {
        {"abcdef", 4, COPY_PLAIN, "abc"},
        {"abc", 1, COPY_PLAIN, ""},
        {"", 3, COPY_ADD_QUOTES, "\"\""},
        {"abc", 2, COPY_ADD_QUOTES, "a"}, // too small for quotes: plain
        {"abc", 4, COPY_ADD_QUOTES, "\"a\""},
        {"a\"b", 8, COPY_ADD_QUOTES, "\"a\\\"b\""},
        {"ab\"c", 6, COPY_ADD_QUOTES, "\"ab\""},  // the escaped quote does not fit whole
        {"a\\b", 8, COPY_ADD_QUOTES, "\"a\\b\""}, // backslashes are not doubled
        {"a\"\"b\\\"c\\d", 16, COPY_REMOVE_QUOTES, "a\"b\"c\\d"},
        {"\\\"\\\"", 2, COPY_REMOVE_QUOTES, "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char destination[32];
        std::memset(destination, '#', sizeof destination);
        EXPECT_EQ(IniCopyText(destination, c.source, c.size, c.mode), destination);
        EXPECT_STREQ(destination, c.expected);
        // The byte at index size must stay '#', so nothing may be written past the given size.
        EXPECT_EQ(destination[c.size], '#');
    }
    // With a mode value of 7, the test expects the destination left exactly as it was.
    char untouched[4] = "xyz";
    IniCopyText(untouched, "abc", sizeof untouched, static_cast<CopyMode>(7));
    EXPECT_STREQ(untouched, "xyz");
}

} // namespace
