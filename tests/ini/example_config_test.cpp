// The annotated Config.ini.example that the packages ship must work as it is
// once copied to Config.ini, with the line ends of either package.
#include <gtest/gtest.h>

#include <string>

#include "ini_file.h"
#include "ini_test_directory.h"

namespace {

class ExampleConfigTest : public IniFileTest {};

std::string WithCrLf(const std::string& text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
}

TEST_F(ExampleConfigTest, GivesTheThreeSettings) {
    const std::string example = ReadFile(YSEND_EXAMPLE_CONFIG_PATH);
    ASSERT_FALSE(example.empty());
    ASSERT_EQ(example.find('\r'), std::string::npos) << "kept with LF line ends in the sources";
    struct Case {
        const char* lineEnds;
        std::string file;
    };
    const Case cases[] = {{"LF (Debian package)", example},
                          {"CR LF (Windows zip)", WithCrLf(example)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lineEnds);
        WriteFile(INI_FILE_NAME, c.file);
        char port[128];
        char file[128];
        IniGetString("Com", "Port", "dummy", port, sizeof port);
        IniGetString("FileName", "fileName", "dummy", file, sizeof file);
        EXPECT_STREQ(port, "COM3");
        EXPECT_EQ(IniGetLong("Com", "Baud", -1), 115200);
        EXPECT_STREQ(file, "app.bin");
    }
}

} // namespace
