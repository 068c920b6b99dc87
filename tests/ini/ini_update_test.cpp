/*
 * Drives IniPutString against files of known bytes and then checks the file's exact bytes, that no
 * temporary file remains, and, where asked, that a lookup returns the value written. Each case
 * also states how the file may be written. The modification time shows that nothing was written,
 * and the inode shows a rewrite in place rather than a replacement file. Further tests build a
 * file from nothing, replace a leftover temporary file, leave UTF-16 files alone, refuse names and
 * values that cannot be stored, and keep the file intact when the copy fails at the file size
 * limit.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "ini_file.h"
#include "ini_test_directory.h"

using namespace std::string_literals;

namespace {

class IniUpdateTest : public IniFileTest {
  protected:
    // The inode stays the same when the file is rewritten in place, and changes when a new file
    // replaces it.
    static ino_t Inode() {
        struct stat status = {};
        EXPECT_EQ(stat(INI_FILE_NAME, &status), 0);
        return status.st_ino;
    }

    // "<missing>" shows a failed lookup, and the buffer is one full line in size.
    static std::string Lookup(const char* section, const char* key) {
        char value[INI_LINE_SIZE];
        IniGetString(section, key, "<missing>", value, sizeof value);
        return value;
    }
};

// NONE checks both the modification time and the inode, IN_PLACE checks only the inode, and ANY
// checks neither.
enum class Write { NONE, IN_PLACE, ANY };

TEST_F(IniUpdateTest, ChangesOnlyTheKeyLine) {
    // With "; " and CR LF, the line is far longer than the 511-byte pieces it is read in.
    const std::string longLine = "; " + std::string(700, 'x') + "\r\n";
    const std::string firstPiece = "; " + std::string(509, 'y'); // 511 bytes, no line end
    // A 600-byte value comes out cut to 504 bytes, so "Port=" plus the value plus CR LF make 511
    // bytes.
    const std::string longValue(600, 'v');
    std::string manyLines;
    // The 40 lines take 1140 bytes, and they are placed on both sides of the Port line.
    for (int i = 0; i < 40; ++i) {
        manyLines += "Key" + std::to_string(i) + " = some value number " + std::to_string(i) + "\n";
    }
    // readsBack is false where the stored value does not come back the same: a trailing tab or
    // leading blank is lost, or the value was cut.
    struct Case {
        const char* what;
        std::optional<std::string> before; // no value: no file
        const char* section;
        const char* key;
        const char* value;
        std::string after;
        Write write;
        bool readsBack;
    };
    // A same-length case may rewrite in place with other spacing. For example, " Port = COM1 ;x\n"
    // and "Port=COM123456\r\n" are both 16 bytes. Where the key is missing, the new line goes
    // before the next header or at the end. A last line ending in a bare LF, or a header that is
    // the last line, gets an extra CR LF first.
    const Case cases[] = {
        {"file absent", std::nullopt, "Com", "Port", "COM1", "[Com]\r\nPort=COM1\r\n", Write::ANY,
         true},
        {"unchanged value with other spacing, case, quotes, colon and comment",
         "[com]\r\n  PORT : \"COM1\" ; main\r\n", "Com", "Port", "COM1",
         "[com]\r\n  PORT : \"COM1\" ; main\r\n", Write::NONE, true},
        {"unchanged empty value", "[Com]\nPort=\n", "Com", "Port", "", "[Com]\nPort=\n",
         Write::NONE, true},
        {"same length rewritten in place", "[Com]\r\nport=COM1\r\nBaud=9600\r\n", "Com", "Port",
         "COM2", "[Com]\r\nPort=COM2\r\nBaud=9600\r\n", Write::IN_PLACE, true},
        {"same length counts blanks, comment and line end", "[Com]\n Port = COM1 ;x\n", "Com",
         "Port", "COM123456", "[Com]\nPort=COM123456\r\n", Write::IN_PLACE, true},
        {"length change keeps every other byte",
         "; settings\n[Com]\r\n\r\nport = COM1 ; main\nBaud=9600\n\n# end\n", "Com", "Port",
         "COM10", "; settings\n[Com]\r\n\r\nPort=COM10\r\nBaud=9600\n\n# end\n", Write::ANY, true},
        {"key missing before a following section",
         "[Com]\r\nBaud=9600\r\n\r\n; files\r\n[FileName]\r\nfileName=a.bin\r\n", "Com", "Port",
         "COM3",
         "[Com]\r\nBaud=9600\r\n\r\n; files\r\nPort=COM3\r\n[FileName]\r\nfileName=a.bin\r\n",
         Write::ANY, true},
        {"key missing before a [ line without ]", "[Com]\r\n[oops\r\n", "Com", "Port", "COM3",
         "[Com]\r\nPort=COM3\r\n[oops\r\n", Write::ANY, true},
        {"key missing, last line without line end", "[Com]\r\nBaud=9600", "Com", "Port", "COM3",
         "[Com]\r\nBaud=9600\r\nPort=COM3\r\n", Write::ANY, true},
        {"key missing, last line ends in CR LF", "[Com]\r\nBaud=9600\r\n", "Com", "Port", "COM3",
         "[Com]\r\nBaud=9600\r\nPort=COM3\r\n", Write::ANY, true},
        {"key missing, last line ends in LF", "[Com]\nBaud=9600\n", "Com", "Port", "COM3",
         "[Com]\nBaud=9600\n\r\nPort=COM3\r\n", Write::ANY, true},
        {"key missing, header is the last line", "[Com]\r\n", "Com", "Port", "COM3",
         "[Com]\r\n\r\nPort=COM3\r\n", Write::ANY, true},
        {"section missing", "[Com]\r\nPort=COM3\r\n", "FileName", "fileName", "xxx.bin",
         "[Com]\r\nPort=COM3\r\n[FileName]\r\nfileName=xxx.bin\r\n", Write::ANY, true},
        {"section missing, empty file", "", "Com", "Port", "COM3", "\r\n[Com]\r\nPort=COM3\r\n",
         Write::ANY, true},
        {"section missing, one empty line", "\r\n", "Com", "Port", "COM3",
         "\r\n\r\n[Com]\r\nPort=COM3\r\n", Write::ANY, true},
        {"quoted because of ;", std::nullopt, "Com", "Port", "a;b", "[Com]\r\nPort=\"a;b\"\r\n",
         Write::ANY, true},
        {"quoted because of a double quote", std::nullopt, "Com", "Port", "say \"hi\"",
         "[Com]\r\nPort=\"say \\\"hi\\\"\"\r\n", Write::ANY, true},
        {"backslash before a double quote", std::nullopt, "Com", "Port", "#\\\"",
         "[Com]\r\nPort=\"#\\\\\"\"\r\n", Write::ANY, true},
        {"quoted because of a trailing space", std::nullopt, "Com", "Port", "abc ",
         "[Com]\r\nPort=\"abc \"\r\n", Write::ANY, true},
        {"trailing tab is not quoted", std::nullopt, "Com", "Port", "abc\t",
         "[Com]\r\nPort=abc\t\r\n", Write::ANY, false},
        {"leading space is not quoted", std::nullopt, "Com", "Port", " abc",
         "[Com]\r\nPort= abc\r\n", Write::ANY, false},
        {"value cut to a line of 511 bytes", std::nullopt, "Com", "Port", longValue.c_str(),
         "[Com]\r\nPort=" + std::string(504, 'v') + "\r\n", Write::ANY, false},
        {"first of duplicate keys and sections", "[Com]\r\nPort=A\r\nPort=B\r\n[Com]\r\nPort=C\r\n",
         "Com", "Port", "COM9", "[Com]\r\nPort=COM9\r\nPort=B\r\n[Com]\r\nPort=C\r\n", Write::ANY,
         true},
        {"[COM] serves Com and keeps its case", "[COM]\r\nBaud=1\r\n", "Com", "Port", "COM3",
         "[COM]\r\nBaud=1\r\nPort=COM3\r\n", Write::ANY, true},
        {"runs longer than the buffer", "[Com]\n" + manyLines + "Port=1\n" + manyLines, "Com",
         "Port", "COM3", "[Com]\n" + manyLines + "Port=COM3\r\n" + manyLines, Write::ANY, true},
        {"long lines and NUL bytes copied whole",
         longLine + "[Com]\r\nNote=a\0b\r\n"s + longLine + "Port=COM1\r\nTail=\0\0\n"s, "Com",
         "Port", "COM12",
         longLine + "[Com]\r\nNote=a\0b\r\n"s + longLine + "Port=COM12\r\nTail=\0\0\n"s, Write::ANY,
         true},
        {"key missing after a NUL line", "[Com]\r\nX=\0\0\0\r\n"s, "Com", "Port", "COM3",
         "[Com]\r\nX=\0\0\0\r\nPort=COM3\r\n"s, Write::ANY, true},
        {"key in the second piece of a long line", "[Com]\n" + firstPiece + "Port=COM1\nB=2\n",
         "Com", "Port", "COM2", "[Com]\n" + firstPiece + "Port=COM2\r\nB=2\n", Write::ANY, true},
        // A UTF-8 byte order mark stays the file's first three bytes.
        {"byte order mark, rewrite in place", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\n", "Com", "Port",
         "COM2", "\xEF\xBB\xBF[Com]\r\nPort=COM2\r\n", Write::IN_PLACE, true},
        {"byte order mark, copy", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\nBaud=1\r\n", "Com", "Port",
         "COM10", "\xEF\xBB\xBF[Com]\r\nPort=COM10\r\nBaud=1\r\n", Write::ANY, true},
        {"byte order mark, section missing", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\n", "FileName",
         "fileName", "a.bin", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\n[FileName]\r\nfileName=a.bin\r\n",
         Write::ANY, true},
        {"byte order mark alone", "\xEF\xBB\xBF", "Com", "Port", "COM3",
         "\xEF\xBB\xBF\r\n[Com]\r\nPort=COM3\r\n", Write::ANY, true},
        {"byte order mark before a long line", "\xEF\xBB\xBF" + longLine + "[Com]\r\nPort=COM1\r\n",
         "Com", "Port", "COM12", "\xEF\xBB\xBF" + longLine + "[Com]\r\nPort=COM12\r\n", Write::ANY,
         true},
        {"byte order mark, unchanged value", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\n", "Com", "Port",
         "COM1", "\xEF\xBB\xBF[Com]\r\nPort=COM1\r\n", Write::NONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the file first gives the absent-file case no file, and gives other cases a
        // fresh one.
        std::filesystem::remove(INI_FILE_NAME);
        // Setting the time an hour back means an unchanged time afterwards proves the file was not
        // written.
        const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        ino_t inodeBefore = 0;
        if (c.before) {
            WriteFile(INI_FILE_NAME, *c.before);
            std::filesystem::last_write_time(INI_FILE_NAME, longAgo);
            inodeBefore = Inode();
        }

        // A return of 1 means the value was stored.
        ASSERT_EQ(IniPutString(c.section, c.key, c.value), 1);

        EXPECT_EQ(ReadFile(INI_FILE_NAME), c.after);
        // The temporary file used for a copy must be gone after every outcome.
        EXPECT_FALSE(Exists(INI_TEMPORARY_FILE_NAME));
        if (c.write == Write::NONE) {
            EXPECT_EQ(std::filesystem::last_write_time(INI_FILE_NAME), longAgo);
        }
        if (c.write != Write::ANY) {
            EXPECT_EQ(Inode(), inodeBefore);
        }
        if (c.readsBack) {
            EXPECT_EQ(Lookup(c.section, c.key), c.value);
        }
    }
}

// The first call creates the file with its section, the second appends Baud after Port, and the
// third adds a new section at the end. The lookups then use other letter case.
TEST_F(IniUpdateTest, ThreeAnswersOnAnAbsentFileMakeFiveLines) {
    EXPECT_EQ(IniPutString("Com", "Port", "COM1"), 1);
    EXPECT_EQ(IniPutString("Com", "Baud", "115200"), 1);
    EXPECT_EQ(IniPutString("FileName", "fileName", "xxx.bin"), 1);
    EXPECT_EQ(ReadFile(INI_FILE_NAME),
              "[Com]\r\nPort=COM1\r\nBaud=115200\r\n[FileName]\r\nfileName=xxx.bin\r\n");
    EXPECT_EQ(Lookup("com", "PORT"), "COM1");
    EXPECT_EQ(IniGetLong("Com", "Baud", -1), 115200);
    EXPECT_EQ(Lookup("FileName", "fileName"), "xxx.bin");
}

TEST_F(IniUpdateTest, ReplacesALeftOverTemporaryFile) {
    // At 2000 bytes, the leftover is larger than the new content, so any of its bytes left behind
    // would show in the result.
    WriteFile(INI_TEMPORARY_FILE_NAME, std::string(2000, 'z'));
    WriteFile(INI_FILE_NAME, "[Com]\r\nPort=COM1\r\n");
    EXPECT_EQ(IniPutString("Com", "Port", "COM10"), 1);
    EXPECT_EQ(ReadFile(INI_FILE_NAME), "[Com]\r\nPort=COM10\r\n");
    EXPECT_FALSE(Exists(INI_TEMPORARY_FILE_NAME));
}

// A file saved as UTF-16 cannot be read here, so any rewrite would destroy
// it: it is left byte for byte, and the caller is told why.
TEST_F(IniUpdateTest, LeavesAUtf16FileAlone) {
    // Each file starts with FF FE or FE FF, even when readable text follows the mark.
    const std::string files[] = {
        "\xFF\xFE[\0C\0o\0m\0]\0\r\0\n\0P\0o\0r\0t\0=\0C\0O\0M\0\x31\0\r\0\n\0"s,
        "\xFE\xFF\0[\0C\0o\0m\0]\0\r\0\n"s,
        "\xFF\xFE"s,
        "\xFF\xFE\n[Com]\r\nPort=COM1\r\n"s,
    };
    for (const std::string& before : files) {
        SCOPED_TRACE(before.size());
        WriteFile(INI_FILE_NAME, before);
        const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        std::filesystem::last_write_time(INI_FILE_NAME, longAgo);
        // Equal, same-length and longer values, for both a present and an absent section, must all
        // return INI_PUT_UTF16.
        for (const char* value : {"COM1", "COM2", "COM10"}) {
            EXPECT_EQ(IniPutString("Com", "Port", value), INI_PUT_UTF16);
            EXPECT_EQ(IniPutString("FileName", "fileName", value), INI_PUT_UTF16);
        }
        EXPECT_TRUE(ReadFile(INI_FILE_NAME) == before);
        EXPECT_EQ(std::filesystem::last_write_time(INI_FILE_NAME), longAgo);
        EXPECT_FALSE(Exists(INI_TEMPORARY_FILE_NAME));
        // The check reports INI_FILE_UTF16 for the same file, here called with a null buffer of
        // size 0.
        EXPECT_EQ(IniCheckFile(INI_FILE_NAME, nullptr, 0), INI_FILE_UTF16);
    }
}

// Names and values that could not be read back as one key line, and would
// change what other lookups find, are refused without touching the file.
TEST_F(IniUpdateTest, RefusesWhatTheFileCannotHold) {
    // A 509-byte key and a 508-byte section name are expected to be refused.
    const std::string longKey(509, 'k');
    const std::string longSection(508, 's');
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // The cases cover empty names, line breaks anywhere, blanks at the key's edges, '=' in the
    // key, a key starting with '[', ';' or '#', the over-long names, and a null value.
    const Case cases[] = {
        {"", "Port", "x"},
        {"Com", "", "x"},
        {"Com", "Port", "a\nb"},
        {"Com", "Port\n[X]", "x"},
        {"Co\nm", "Port", "x"},
        {"Com", " Port", "x"},
        {"Com", "Port\t", "x"},
        {"Com", "Po=rt", "x"},
        {"Com", "[Port", "x"},
        {"Com", ";Port", "x"},
        {"Com", "#Port", "x"},
        {"Com", longKey.c_str(), "x"},
        {longSection.c_str(), "Port", "x"},
        {"Com", "Port", nullptr},
    };
    const std::string before = "[Com]\r\nPort=COM1\r\n";
    for (const Case& c : cases) {
        // Only the first 8 bytes of each name go into the trace, which keeps the long names short.
        SCOPED_TRACE(std::string(c.section).substr(0, 8) + "/" + std::string(c.key).substr(0, 8));
        WriteFile(INI_FILE_NAME, before);
        // A return of 0 must leave an existing file byte for byte.
        EXPECT_EQ(IniPutString(c.section, c.key, c.value), 0);
        EXPECT_EQ(ReadFile(INI_FILE_NAME), before);
        std::filesystem::remove(INI_FILE_NAME);
        // With no file, a refusal must not create one.
        EXPECT_EQ(IniPutString(c.section, c.key, c.value), 0);
        EXPECT_FALSE(Exists(INI_FILE_NAME));
    }
}

// The copy runs into the file size limit, once in the middle of the copy
// and once only when the last buffered bytes go out at the close: the
// settings file must keep every byte and no temporary file may stay behind.
TEST_F(IniUpdateTest, FailedCopyLeavesTheFileAsItWas) {
    constexpr rlim_t SIZE_LIMIT = 16 * 1024;
    // 64 KiB fails in the middle of the copy, while the limit plus 200 bytes fails only at the
    // close.
    for (const size_t fileSize : {size_t{64 * 1024}, size_t{SIZE_LIMIT + 200}}) {
        SCOPED_TRACE(fileSize);
        std::string before = "[Com]\r\nPort=COM1\r\n";
        while (before.size() < fileSize) {
            before += "; padding that makes the copy larger than the limit\r\n";
        }
        // Cutting to two bytes short and appending CR LF makes the file exactly fileSize bytes,
        // ending in a line end.
        before.resize(fileSize - 2);
        before += "\r\n";
        WriteFile(INI_FILE_NAME, before);

        // The size limit is set only in the child process, so the parent can still read and check
        // the file.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending
            // the process.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {SIZE_LIMIT, SIZE_LIMIT};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The exit status is 0 only when IniPutString reported failure with 0.
            _exit(IniPutString("Com", "Port", "COM10") == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // If the child did not exit normally, a signal ended it, and the update never returned.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the update did not report its failure";
        EXPECT_TRUE(ReadFile(INI_FILE_NAME) == before) << "the settings file changed";
        EXPECT_FALSE(Exists(INI_TEMPORARY_FILE_NAME));
    }
}

} // namespace
