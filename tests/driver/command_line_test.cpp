// The command-line parser: argument lists and the settings or usage errors
// they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

struct ParseCase {
    const char* name;
    std::vector<const char*> arguments; // after argv[0]
    CommandLineAction action;
    // For ACTION_SEND (and the others): the settings; "" means not given.
    const char* port;
    int32_t baud; // 0: not given
    const char* file;
    const char* config; // nullptr: not given
    int64_t monitorSeconds;
    const char* until;
    // For ACTION_USAGE_ERROR: a part of the message.
    const char* error;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr int64_t FOREVER = MONITOR_UNTIL_INTERRUPTED;

const ParseCase CASES[] = {
    // Every option, short and long, joined and apart.
    {"ShortOptions",
     {"-p", "COM3", "-b", "115200", "-c", "board.ini", "-m", "30", "app.bin"},
     ACTION_SEND,
     "COM3",
     115200,
     "app.bin",
     "board.ini",
     30,
     "",
     ""},
    {"LongOptions",
     {"--port", "/dev/ttyUSB0", "--baud", "921600", "--config", "b.ini", "--monitor", "0",
      "--until", "login:", "fw.bin"},
     ACTION_SEND,
     "/dev/ttyUSB0",
     921600,
     "fw.bin",
     "b.ini",
     0,
     "login:",
     ""},
    {"LongOptionsWithEquals",
     {"--port=COM12", "--baud=9600", "--config=x.ini", "--monitor=5", "--until=U-Boot> ", "a"},
     ACTION_SEND,
     "COM12",
     9600,
     "a",
     "x.ini",
     5,
     "U-Boot> ",
     ""},
    {"ShortOptionsJoined",
     {"-pCOM4", "-b57600", "-m7", "-cy.ini"},
     ACTION_SEND,
     "COM4",
     57600,
     "",
     "y.ini",
     7,
     "",
     ""},
    {"FileFirstThenOptions",
     {"app.bin", "-p", "COM3"},
     ACTION_SEND,
     "COM3",
     0,
     "app.bin",
     nullptr,
     FOREVER,
     "",
     ""},
    {"OnlyMonitorGiven", {"-m", "3"}, ACTION_SEND, "", 0, "", nullptr, 3, "", ""},
    {"ValuesMayLookLikeOptions",
     {"-p", "-m", "--until", "--help"},
     ACTION_SEND,
     "-m",
     0,
     "",
     nullptr,
     FOREVER,
     "--help",
     ""},
    {"DoubleDashEndsOptions",
     {"-p", "COM3", "--", "-odd.bin"},
     ACTION_SEND,
     "COM3",
     0,
     "-odd.bin",
     nullptr,
     FOREVER,
     "",
     ""},
    {"LoneDashIsAFile", {"-"}, ACTION_SEND, "", 0, "-", nullptr, FOREVER, "", ""},
    {"HexBaudAsInTheSettingsFile",
     {"-b", "0x1C200"},
     ACTION_SEND,
     "",
     115200,
     "",
     nullptr,
     FOREVER,
     "",
     ""},
    {"LargestBaudAndMonitor",
     {"-b", "2147483647", "-m", "2147483647"},
     ACTION_SEND,
     "",
     INT32_MAX,
     "",
     nullptr,
     INT32_MAX,
     "",
     ""},
    // Repeated options: the last one counts.
    {"RepeatedOptionsLastWins",
     {"-p", "COM1", "--port", "COM2", "-b", "9600", "-b", "19200", "-m", "1", "-m", "2"},
     ACTION_SEND,
     "COM2",
     19200,
     "",
     nullptr,
     2,
     "",
     ""},
    // --help, --version, --list and which one wins.
    {"Help", {"-h"}, ACTION_HELP, "", 0, "", nullptr, FOREVER, "", ""},
    {"HelpLong", {"--help"}, ACTION_HELP, "", 0, "", nullptr, FOREVER, "", ""},
    {"Version", {"-V"}, ACTION_VERSION, "", 0, "", nullptr, FOREVER, "", ""},
    {"VersionLong", {"--version"}, ACTION_VERSION, "", 0, "", nullptr, FOREVER, "", ""},
    {"List", {"-l"}, ACTION_LIST, "", 0, "", nullptr, FOREVER, "", ""},
    {"ListLong", {"--list"}, ACTION_LIST, "", 0, "", nullptr, FOREVER, "", ""},
    {"HelpWinsOverVersionAndList",
     {"--list", "-V", "-h", "-p", "COM3"},
     ACTION_HELP,
     "COM3",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     ""},
    {"VersionWinsOverList",
     {"--list", "--version"},
     ACTION_VERSION,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     ""},
    // Usage errors.
    {"UnknownShortOption",
     {"-x"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option -x"},
    {"UnknownLongOption",
     {"--prot", "COM3"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option --prot"},
    {"UnknownLongOptionWithValue",
     {"--speed=9600"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option --speed"},
    {"AbbreviationIsUnknown",
     {"--po", "COM3"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option --po"},
    {"FlagsCannotBeBundled",
     {"-lh"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option -lh"},
    {"FlagTakesNoValue",
     {"--list=yes"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "--list takes no value"},
    {"MissingValueShort",
     {"app.bin", "-p"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "-p needs a value"},
    {"MissingValueLong",
     {"--baud"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "--baud needs a value"},
    {"MissingUntilText",
     {"--until"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "--until needs a value"},
    {"EmptyPort",
     {"--port="},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "--port needs a port name"},
    {"EmptyUntil",
     {"--until", ""},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "--until needs a text"},
    {"EmptyConfig",
     {"-c", ""},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "-c needs the path"},
    {"BaudZero",
     {"-b", "0"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate \"0\""},
    {"BaudNegative",
     {"-b", "-9600"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate \"-9600\""},
    {"BaudTooLarge",
     {"-b", "2147483648"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate \"2147483648\""},
    {"BaudFarTooLarge",
     {"-b", "99999999999999999999999"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate"},
    {"BaudNotANumber",
     {"--baud=fast"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate \"fast\""},
    {"BaudWithUnit",
     {"-b", "115200bps"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate"},
    {"BaudWithSign",
     {"-b", "+9600"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate"},
    {"BaudWithBlank",
     {"-b", " 9600"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate"},
    {"BaudHexWithoutDigits",
     {"-b", "0x"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate"},
    {"BaudEmpty",
     {"--baud="},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad baud rate \"\""},
    {"MonitorNegative",
     {"-m", "-1"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad monitor time \"-1\""},
    {"MonitorNotANumber",
     {"--monitor", "30s"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad monitor time \"30s\""},
    {"MonitorTooLarge",
     {"-m", "2147483648"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "bad monitor time"},
    {"TwoFiles",
     {"a.bin", "-p", "COM3", "b.bin"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "more than one FILE: a.bin and b.bin"},
    {"EmptyFile",
     {""},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "the FILE name is empty"},
    // The first error counts, even before --help.
    {"ErrorBeforeHelp",
     {"-x", "--help"},
     ACTION_USAGE_ERROR,
     "",
     0,
     "",
     nullptr,
     FOREVER,
     "",
     "unknown option -x"},
};

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, GivesTheSettingsOrTheUsageError) {
    const ParseCase& c = GetParam();
    std::vector<const char*> argv = {"ysend"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandLine commandLine;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &commandLine), c.action)
        << commandLine.usageError;
    EXPECT_EQ(commandLine.action, c.action);
    if (c.action == ACTION_USAGE_ERROR) {
        EXPECT_NE(std::string(commandLine.usageError).find(c.error), std::string::npos)
            << commandLine.usageError;
        return;
    }
    EXPECT_EQ(commandLine.hasPort, c.port[0] != '\0');
    EXPECT_STREQ(commandLine.hasPort ? commandLine.portName : "", c.port);
    EXPECT_EQ(commandLine.hasBaud, c.baud != 0);
    EXPECT_EQ(commandLine.hasBaud ? commandLine.baudRate : 0, c.baud);
    EXPECT_EQ(commandLine.hasFile, c.file[0] != '\0');
    EXPECT_STREQ(commandLine.hasFile ? commandLine.filePath : "", c.file);
    EXPECT_STREQ(commandLine.configPath != nullptr ? commandLine.configPath : "(none)",
                 c.config != nullptr ? c.config : "(none)");
    EXPECT_EQ(commandLine.monitorSeconds, c.monitorSeconds);
    EXPECT_EQ(commandLine.hasUntil, c.until[0] != '\0');
    EXPECT_STREQ(commandLine.hasUntil ? commandLine.untilText : "", c.until);
}

std::string CaseName(const ::testing::TestParamInfo<ParseCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineParse, ::testing::ValuesIn(CASES), CaseName);

// Texts at and past the buffers' limits: refused, never cut.
TEST(CommandLineLimits, LongValuesAreRefusedNotCut) {
    const std::string port127(127, 'P');
    const std::string port128(128, 'P');
    const std::string until255(255, 'u');
    const std::string until256(256, 'u');
    const std::string file128(128, 'f');
    struct LimitCase {
        std::vector<std::string> arguments;
        CommandLineAction action;
        const char* error;
    };
    const LimitCase cases[] = {
        {{"-p", port127}, ACTION_SEND, ""},
        {{"-p", port128}, ACTION_USAGE_ERROR, "port name is longer than 127 characters"},
        {{"--until", until255}, ACTION_SEND, ""},
        {{"--until", until256}, ACTION_USAGE_ERROR, "--until text is longer than 255 bytes"},
        {{file128}, ACTION_USAGE_ERROR, "FILE path is longer than 127 characters"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.arguments.back().size());
        std::vector<const char*> argv = {"ysend"};
        for (const std::string& argument : c.arguments) {
            argv.push_back(argument.c_str());
        }
        CommandLine commandLine;
        EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &commandLine),
                  c.action);
        EXPECT_NE(std::string(commandLine.usageError).find(c.error), std::string::npos)
            << commandLine.usageError;
        if (c.action == ACTION_SEND && c.arguments[0] == "-p") {
            EXPECT_EQ(commandLine.portName, port127);
        }
    }
}

// The checks of the settings file's Baud value are the option's.
TEST(CommandLineNumbers, BaudRateTexts) {
    struct BaudCase {
        const char* text;
        int ok;
        int32_t value;
    };
    const BaudCase cases[] = {
        {"115200", 1, 115200},
        {"0x1C200", 1, 115200},
        {"0X1c200", 1, 115200},
        {"1", 1, 1},
        {"007", 1, 7},
        {"0x7FFFFFFF", 1, INT32_MAX},
        {"0x80000000", 0, 0},
        {"", 0, 0},
        {"0", 0, 0},
        {"0x0", 0, 0},
        {"-1", 0, 0},
        {"abc", 0, 0},
        {"115200 ", 0, 0},
        {"1e6", 0, 0},
    };
    for (const BaudCase& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t value = -5;
        EXPECT_EQ(ParseBaudRateText(c.text, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : -5);
    }
}

} // namespace
