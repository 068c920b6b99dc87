// The command-line parser: argument lists and the settings or usage errors
// they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// A step's text as a C string literal would write it.
std::string Escaped(const uint8_t* text, uint32_t length) {
    std::string shown;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = text[i];
        if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string DescribeSide(const char* name, const Conversation& side) {
    if (side.count == 0) {
        return "";
    }
    std::string text = std::string(" ") + name + "=[";
    for (int i = 0; i < side.count; ++i) {
        const ConversationStep& step = side.steps[i];
        text += std::string(i > 0 ? ", " : "") + (step.kind == STEP_WAIT ? "wait '" : "send '") +
                Escaped(step.text, step.length) + "'";
    }
    return text + "]";
}

// The parsed record in one line: the action, then each setting that was
// given; for a usage error, its message.
std::string Describe(const CommandLine& commandLine) {
    static const char* const ACTIONS[] = {"send", "help", "version", "list", "error"};
    std::string text = ACTIONS[commandLine.action];
    if (commandLine.action == ACTION_USAGE_ERROR) {
        return text + ": " + commandLine.usageError;
    }
    if (commandLine.hasPort) {
        text += std::string(" port=") + commandLine.portName;
    }
    if (commandLine.hasBaud) {
        text += " baud=" + std::to_string(commandLine.baudRate);
    }
    if (commandLine.configPath != nullptr) {
        text += std::string(" config=") + commandLine.configPath;
    }
    if (commandLine.monitorSeconds != MONITOR_UNTIL_INTERRUPTED) {
        text += " monitor=" + std::to_string(commandLine.monitorSeconds);
    }
    if (commandLine.hasUntil) {
        text += std::string(" until=[") + commandLine.untilText + "]";
    }
    if (commandLine.hasWaitTimeout) {
        text += " wait-timeout=" + std::to_string(commandLine.waitTimeoutSeconds);
    }
    text += DescribeSide("before", commandLine.before);
    text += DescribeSide("after", commandLine.after);
    if (commandLine.terminal) {
        text += " terminal";
    }
    if (commandLine.noAutostart) {
        text += " no-autostart";
    }
    if (commandLine.timestamps) {
        text += " timestamps";
    }
    if (commandLine.logPath != nullptr) {
        text += std::string(" log=") + commandLine.logPath;
    }
    static const char* const PROTOCOLS[] = {"ymodem", "xmodem", "xmodem-1k"};
    if (commandLine.protocol != PROTOCOL_YMODEM) {
        text += std::string(" protocol=") + PROTOCOLS[commandLine.protocol];
    }
    for (int i = 0; i < commandLine.fileCount; ++i) {
        text += std::string(" file=") + commandLine.filePaths[i];
    }
    return text;
}

struct ParseCase {
    const char* name;
    std::vector<const char*> arguments; // after argv[0]
    const char* parsed;                 // as Describe writes it
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

const ParseCase CASES[] = {
    // Every option, short and long, joined and apart.
    {"ShortOptions",
     {"-p", "COM3", "-b", "115200", "-c", "board.ini", "-m", "30", "app.bin"},
     "send port=COM3 baud=115200 config=board.ini monitor=30 file=app.bin"},
    {"LongOptions",
     {"--port", "/dev/ttyUSB0", "--baud", "921600", "--config", "b.ini", "--monitor", "0",
      "--until", "login:", "fw.bin"},
     "send port=/dev/ttyUSB0 baud=921600 config=b.ini monitor=0 until=[login:] file=fw.bin"},
    {"LongOptionsWithEquals",
     {"--port=COM12", "--baud=9600", "--config=x.ini", "--monitor=5", "--until=U-Boot> ", "a"},
     "send port=COM12 baud=9600 config=x.ini monitor=5 until=[U-Boot> ] file=a"},
    {"ShortOptionsJoined",
     {"-pCOM4", "-b57600", "-m7", "-cy.ini"},
     "send port=COM4 baud=57600 config=y.ini monitor=7"},
    {"FileFirstThenOptions", {"app.bin", "-p", "COM3"}, "send port=COM3 file=app.bin"},
    {"OnlyMonitorGiven", {"-m", "3"}, "send monitor=3"},
    {"ValuesMayLookLikeOptions", {"-p", "-m", "--until", "--help"}, "send port=-m until=[--help]"},
    {"DoubleDashEndsOptions", {"-p", "COM3", "--", "-odd.bin"}, "send port=COM3 file=-odd.bin"},
    {"LoneDashIsAFile", {"-"}, "send file=-"},
    {"HexBaudAsInTheSettingsFile", {"-b", "0x1C200"}, "send baud=115200"},
    {"LargestBaudAndMonitor",
     {"-b", "2147483647", "-m", "2147483647"},
     "send baud=2147483647 monitor=2147483647"},
    // Repeated options: the last one counts.
    {"RepeatedOptionsLastWins",
     {"-p", "COM1", "--port", "COM2", "-b", "9600", "-b", "19200", "-m", "1", "-m", "2", "--until",
      "a", "--until", "b"},
     "send port=COM2 baud=19200 monitor=2 until=[b]"},
    // --help, --version, --list, and which one wins.
    {"Help", {"-h"}, "help"},
    {"HelpLong", {"--help"}, "help"},
    {"Version", {"-V"}, "version"},
    {"VersionLong", {"--version"}, "version"},
    {"List", {"-l"}, "list"},
    {"ListLong", {"--list"}, "list"},
    {"HelpWinsOverVersionAndList", {"--list", "-V", "-h", "-p", "COM3"}, "help port=COM3"},
    {"VersionWinsOverList", {"--list", "--version"}, "version"},
    // Usage errors; the first one found counts, even before --help.
    {"UnknownShortOption", {"-x"}, "error: unknown option -x"},
    {"UnknownLongOption", {"--prot", "COM3"}, "error: unknown option --prot"},
    {"UnknownLongOptionWithValue", {"--speed=9600"}, "error: unknown option --speed"},
    {"AbbreviationIsUnknown", {"--po", "COM3"}, "error: unknown option --po"},
    {"FlagsCannotBeBundled", {"-lh"}, "error: unknown option -lh"},
    {"FlagTakesNoValue", {"--list=yes"}, "error: --list takes no value"},
    {"ErrorBeforeHelp", {"-x", "--help"}, "error: unknown option -x"},
    {"MissingValueShort", {"app.bin", "-p"}, "error: -p needs a value"},
    {"MissingValueLong", {"--baud"}, "error: --baud needs a value"},
    {"MissingUntilText", {"--until"}, "error: --until needs a value"},
    {"EmptyPort", {"--port="}, "error: --port needs a port name"},
    {"EmptyUntil", {"--until", ""}, "error: --until needs a text to wait for"},
    {"EmptyConfig", {"-c", ""}, "error: -c needs the path of a settings file"},
    {"BaudZero",
     {"-b", "0"},
     "error: bad baud rate \"0\": give a whole number from 1 to 2147483647"},
    {"BaudNegative",
     {"-b", "-9600"},
     "error: bad baud rate \"-9600\": give a whole number from 1 to 2147483647"},
    {"BaudTooLarge",
     {"-b", "2147483648"},
     "error: bad baud rate \"2147483648\": give a whole number from 1 to 2147483647"},
    {"BaudFarTooLarge",
     {"-b", "99999999999999999999999"},
     "error: bad baud rate \"99999999999999999999999\": give a whole number from 1 to "
     "2147483647"},
    {"BaudNotANumber",
     {"--baud=fast"},
     "error: bad baud rate \"fast\": give a whole number from 1 to 2147483647"},
    {"BaudWithUnit",
     {"-b", "115200bps"},
     "error: bad baud rate \"115200bps\": give a whole number from 1 to 2147483647"},
    {"BaudWithSign",
     {"-b", "+9600"},
     "error: bad baud rate \"+9600\": give a whole number from 1 to 2147483647"},
    {"BaudWithBlank",
     {"-b", " 9600"},
     "error: bad baud rate \" 9600\": give a whole number from 1 to 2147483647"},
    {"BaudHexWithoutDigits",
     {"-b", "0x"},
     "error: bad baud rate \"0x\": give a whole number from 1 to 2147483647"},
    {"BaudEmpty",
     {"--baud="},
     "error: bad baud rate \"\": give a whole number from 1 to 2147483647"},
    {"MonitorNegative",
     {"-m", "-1"},
     "error: bad monitor time \"-1\": give the seconds as a whole number from 0 to 2147483647"},
    {"MonitorNotANumber",
     {"--monitor", "30s"},
     "error: bad monitor time \"30s\": give the seconds as a whole number from 0 to "
     "2147483647"},
    {"MonitorTooLarge",
     {"-m", "2147483648"},
     "error: bad monitor time \"2147483648\": give the seconds as a whole number from 0 to "
     "2147483647"},
    {"EmptyFile", {""}, "error: the FILE name is empty"},
    // The protocol, and a batch of files, which only YMODEM carries.
    {"Protocol", {"--protocol", "xmodem-1k", "a.bin"}, "send protocol=xmodem-1k file=a.bin"},
    {"ProtocolInAnyCase", {"--protocol=XModem"}, "send protocol=xmodem"},
    {"ProtocolYmodemByName", {"--protocol", "YMODEM", "a"}, "send file=a"},
    {"ProtocolUnknown",
     {"--protocol", "zmodem"},
     "error: unknown protocol \"zmodem\": give ymodem, xmodem or xmodem-1k"},
    {"ProtocolAlmostAName",
     {"--protocol", "xmodem1k"},
     "error: unknown protocol \"xmodem1k\": give ymodem, xmodem or xmodem-1k"},
    {"ProtocolEmpty",
     {"--protocol="},
     "error: unknown protocol \"\": give ymodem, xmodem or xmodem-1k"},
    {"Batch",
     {"a.bin", "-p", "COM3", "b.bin", "--", "c.cfg"},
     "send port=COM3 file=a.bin file=b.bin file=c.cfg"},
    {"BatchWithYmodemNamed", {"a", "b", "--protocol", "ymodem"}, "send file=a file=b"},
    {"XmodemCarriesOneFile",
     {"--protocol", "xmodem", "a.bin", "b.bin"},
     "error: 2 FILEs given, but XMODEM sends one: it carries no names"},
    {"XmodemAfterTheFiles",
     {"a.bin", "b.bin", "--protocol", "xmodem-1k"},
     "error: 2 FILEs given, but XMODEM sends one: it carries no names"},
    {"TerminalWithProtocolAndBatch", {"-t", "a", "b"}, "send terminal file=a file=b"},
    {"TerminalWithXmodem",
     {"-t", "--protocol", "xmodem", "a"},
     "send terminal protocol=xmodem file=a"},
    // Terminal mode, and the options that end a run or type on their own.
    {"Terminal", {"-t", "-p", "COM3", "app.bin"}, "send port=COM3 terminal file=app.bin"},
    {"TerminalLong", {"--terminal", "--no-autostart"}, "send terminal no-autostart"},
    {"TerminalTakesNoValue", {"--terminal=yes"}, "error: --terminal takes no value"},
    {"NoAutostartWithoutTerminal",
     {"--no-autostart", "a"},
     "error: --no-autostart works only with -t"},
    {"TerminalWithMonitor", {"-t", "-m", "5"}, "error: -t cannot be combined with -m"},
    {"TerminalWithMonitorZero", {"--monitor=0", "-t"}, "error: -t cannot be combined with -m"},
    {"TerminalWithUntil", {"-t", "--until", "=> "}, "error: -t cannot be combined with --until"},
    // What a CI log needs: time stamps and a log file, with -t as well.
    {"TimestampsAndLog",
     {"--timestamps", "--log", "ci.log", "-p", "COM3", "fw.bin"},
     "send port=COM3 timestamps log=ci.log file=fw.bin"},
    {"LogJoined", {"--log=run/ci.log"}, "send log=run/ci.log"},
    {"LogAndTimestampsWithTerminal",
     {"-t", "--log", "t.log", "--timestamps"},
     "send terminal timestamps log=t.log"},
    {"LogNeedsAValue", {"fw.bin", "--log"}, "error: --log needs a value"},
    {"EmptyLog", {"--log="}, "error: --log needs the path of a file"},
    {"TimestampsTakeNoValue", {"--timestamps=yes"}, "error: --timestamps takes no value"},
    {"LogIsNoFile", {"--log", "a.log", "b.bin"}, "send log=a.log file=b.bin"},
    // The conversation: each --wait, --send, --after-wait and --after-send
    // is a step of its own, kept in the order given, wherever FILE stands.
    {"ConversationSteps",
     {"--wait", "=> ", "--send", "loady\\r", "--wait", "=> ", "app.bin", "--after-wait", "Select",
      "--after-send=3", "--wait-timeout", "5"},
     "send wait-timeout=5 before=[wait '=> ', send 'loady\\r', wait '=> '] "
     "after=[wait 'Select', send '3'] file=app.bin"},
    {"Escapes",
     {"--send", "\\x03\\t\\\\\\n\\xfF", "--until", "==> \\x41\\r"},
     "send until=[==> A\r] before=[send '\\x03\\x09\\\\\\n\\xff']"},
    {"UntilWithoutEscapesAsBefore", {"--until", "C:/x> "}, "send until=[C:/x> ]"},
    {"NulMayBeSent", {"--after-send", "a\\x00b"}, "send after=[send 'a\\x00b']"},
    {"UnknownEscape",
     {"--wait", "a\\q"},
     "error: --wait: unknown escape (use \\r, \\n, \\t, \\\\ or \\xHH)"},
    {"LoneBackslash",
     {"--send", "abc\\"},
     "error: --send: the text ends in a lone backslash (write \\\\ for one)"},
    {"HexWithOneDigit",
     {"--after-send", "\\x3"},
     "error: --after-send: \\x needs two hex digits, as in \\x03"},
    {"HexWithNoDigits",
     {"--until", "\\xg0"},
     "error: --until: \\x needs two hex digits, as in \\x03"},
    {"NulCannotBeWaitedFor",
     {"--after-wait", "ok\\x00"},
     "error: --after-wait cannot wait for a NUL byte (\\x00)"},
    {"NulInUntil", {"--until", "\\x00"}, "error: --until cannot wait for a NUL byte (\\x00)"},
    {"EmptyWait", {"--wait="}, "error: --wait needs a text to wait for"},
    {"EmptySend", {"--send", ""}, "error: --send needs a text to send"},
    {"WaitTimeoutZero",
     {"--wait-timeout", "0"},
     "error: bad wait time-out \"0\": give the seconds as a whole number from 1 to 2147483647"},
    {"TerminalWithWait", {"-t", "--wait", "x"}, "error: -t cannot be combined with --wait"},
    {"TerminalWithSend", {"-t", "--send", "x"}, "error: -t cannot be combined with --send"},
    {"TerminalWithAfterWait",
     {"-t", "--after-wait", "x"},
     "error: -t cannot be combined with --after-wait"},
    {"TerminalWithAfterSend",
     {"--after-send", "x", "-t"},
     "error: -t cannot be combined with --after-send"},
    {"TerminalWithWaitTimeout",
     {"-t", "--wait-timeout", "9"},
     "error: -t cannot be combined with --wait-timeout"},
    {"TerminalErrorBeforeHelp",
     {"-t", "-m", "1", "--help"},
     "error: -t cannot be combined with -m"},
};

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, GivesTheSettingsOrTheUsageError) {
    const ParseCase& c = GetParam();
    std::vector<const char*> argv = {"ysend"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandLine commandLine;
    const CommandLineAction action =
        ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &commandLine);
    EXPECT_EQ(action, commandLine.action);
    EXPECT_EQ(Describe(commandLine), c.parsed);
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
    std::string escaped255;
    for (int i = 0; i < 255; ++i) {
        escaped255 += "\\x41";
    }
    const std::string escaped256 = escaped255 + "B";
    std::vector<std::string> sixteenSteps;
    for (int i = 0; i < 16; ++i) {
        sixteenSteps.insert(sixteenSteps.end(), {i % 2 ? "--after-send" : "--after-wait", "x"});
    }
    std::vector<std::string> batchFull;
    for (int i = 0; i < BATCH_CAPACITY; ++i) {
        batchFull.push_back("f" + std::to_string(i));
    }
    std::vector<std::string> batchTooLarge = batchFull;
    batchTooLarge.push_back("one.more");
    std::vector<std::string> seventeenSteps = sixteenSteps;
    seventeenSteps.insert(seventeenSteps.end(), {"--after-send", "y"});
    struct LimitCase {
        std::vector<std::string> arguments;
        CommandLineAction action;
        const char* error;
    };
    const LimitCase cases[] = {
        {{"-p", port127}, ACTION_SEND, ""},
        {{"-p", port128}, ACTION_USAGE_ERROR, "port name is longer than 127 characters"},
        {{"--until", until255}, ACTION_SEND, ""},
        {{"--until", until256}, ACTION_USAGE_ERROR, "--until: the text is longer than 255 bytes"},
        // 255 bytes after escapes, from four times as many characters.
        {{"--send", escaped255}, ACTION_SEND, ""},
        {{"--send", escaped256}, ACTION_USAGE_ERROR, "--send: the text is longer than 255 bytes"},
        {sixteenSteps, ACTION_SEND, ""},
        {seventeenSteps, ACTION_USAGE_ERROR, "more than 16 steps after the transfer"},
        {{file128}, ACTION_USAGE_ERROR, "FILE path is longer than 127 characters"},
        {batchFull, ACTION_SEND, ""},
        {batchTooLarge, ACTION_USAGE_ERROR, "more than 32 FILEs in one batch"},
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
