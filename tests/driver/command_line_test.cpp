// The command-line parser: argument lists and the settings or usage errors
// they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "step_text.h"
#include "uboot_recipe.h"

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

std::string DescribeStep(const ConversationStep& step) {
    const std::string text = "'" + Escaped(step.text, step.length) + "'";
    switch (step.kind) {
    case STEP_WAIT:
        return "wait " + text;
    case STEP_SEND:
        return "send " + text;
    case STEP_NUDGE:
        return "nudge " + text;
    case STEP_SET_BAUD:
        return "set-baud " + std::to_string(step.baudRate);
    case STEP_PAUSE:
        return "pause " + std::to_string(step.pauseMs) + " ms";
    case STEP_CHECK_CRC32:
        return "check crc32 at " + std::string(step.checkedAt) + " after " + text;
    case STEP_MODEM_LINE:
        return std::string(step.line == STEP_LINE_DTR ? "dtr " : "rts ") +
               (step.lineOn ? "on" : "off");
    }
    return "?";
}

std::string DescribeSide(const char* name, const Conversation& side) {
    if (side.count == 0) {
        return "";
    }
    std::string text = std::string(" ") + name + "=[";
    for (int i = 0; i < side.count; ++i) {
        text += std::string(i > 0 ? ", " : "") + DescribeStep(side.steps[i]);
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
    if (commandLine.rateChangedBy != nullptr) {
        text += std::string(" rate-changed-by=") + commandLine.rateChangedBy;
    }
    if (commandLine.modemLinesMovedBy != nullptr) {
        text += std::string(" lines-moved-by=") + commandLine.modemLinesMovedBy;
    }
    if (commandLine.portWaitMs != 0) {
        text += " port-wait=" + std::to_string(commandLine.portWaitMs) + " ms";
    }
    if (commandLine.json) {
        text += " json";
    }
    if (commandLine.quiet) {
        text += " quiet";
    }
    if (commandLine.uboot) {
        text += std::string(" uboot=") + commandLine.ubootAddress;
        if (commandLine.hasUbootBaud) {
            text += " uboot-baud=" + std::to_string(commandLine.ubootBaudRate);
        }
        text += std::string(" uboot-prompt=[") + commandLine.ubootPrompt + "]";
    }
    if (commandLine.hasSrecAddress) {
        text += " srec-address=" + std::to_string(commandLine.srecAddress);
    }
    static const char* const PROTOCOLS[] = {"ymodem", "xmodem", "xmodem-1k",
                                            "zmodem", "kermit", "srec"};
    if (commandLine.protocol != PROTOCOL_YMODEM) {
        text += std::string(" protocol=") + PROTOCOLS[commandLine.protocol];
    }
    if (commandLine.protocolGiven) {
        text += " protocol-given";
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
    {"Protocol",
     {"--protocol", "xmodem-1k", "a.bin"},
     "send protocol=xmodem-1k protocol-given file=a.bin"},
    {"ProtocolInAnyCase", {"--protocol=XModem"}, "send protocol=xmodem protocol-given"},
    {"ProtocolYmodemByName", {"--protocol", "YMODEM", "a"}, "send protocol-given file=a"},
    // ZMODEM carries names and batches, as YMODEM does.
    {"ProtocolZmodem",
     {"--protocol", "ZModem", "a", "b"},
     "send protocol=zmodem protocol-given file=a file=b"},
    {"ProtocolUnknown",
     {"--protocol", "ymodem-g"},
     "error: unknown protocol \"ymodem-g\": give ymodem, xmodem, xmodem-1k, zmodem, kermit or "
     "srec"},
    {"ProtocolAlmostAName",
     {"--protocol", "xmodem1k"},
     "error: unknown protocol \"xmodem1k\": give ymodem, xmodem, xmodem-1k, zmodem, kermit or "
     "srec"},
    {"ProtocolEmpty",
     {"--protocol="},
     "error: unknown protocol \"\": give ymodem, xmodem, xmodem-1k, zmodem, kermit or srec"},
    {"UbootTakesNoZmodem",
     {"--uboot", "0x1000", "--protocol", "zmodem", "a"},
     "error: --uboot takes no --protocol zmodem: U-Boot receives no ZMODEM"},
    {"Batch",
     {"a.bin", "-p", "COM3", "b.bin", "--", "c.cfg"},
     "send port=COM3 file=a.bin file=b.bin file=c.cfg"},
    {"BatchWithYmodemNamed",
     {"a", "b", "--protocol", "ymodem"},
     "send protocol-given file=a file=b"},
    {"XmodemCarriesOneFile",
     {"--protocol", "xmodem", "a.bin", "b.bin"},
     "error: 2 FILEs given, but XMODEM sends one: it carries no names"},
    {"XmodemAfterTheFiles",
     {"a.bin", "b.bin", "--protocol", "xmodem-1k"},
     "error: 2 FILEs given, but XMODEM sends one: it carries no names"},
    {"KermitTakesABatch",
     {"--protocol", "kermit", "a", "b"},
     "send protocol=kermit protocol-given file=a file=b"},
    {"SrecCarriesOneImage",
     {"--protocol", "SREC", "a", "b"},
     "error: several FILEs given, but S-records carry one image"},
    {"SrecAddress",
     {"--protocol", "srec", "--srec-address", "0xFFFFFFFF", "a"},
     "send srec-address=4294967295 protocol=srec protocol-given file=a"},
    {"SrecAddressWithoutPrefix",
     {"--srec-address=8000", "--protocol", "srec"},
     "send srec-address=32768 protocol=srec protocol-given"},
    {"SrecAddressOver32Bits",
     {"--protocol", "srec", "--srec-address", "0x100000000"},
     "error: bad address \"0x100000000\" for --srec-address: give it in hex, at most 8 digits, "
     "such as 0x40200000"},
    {"SrecAddressNotHex",
     {"--protocol", "srec", "--srec-address", "12g"},
     "error: bad address \"12g\" for --srec-address: give it in hex, at most 8 digits, such as "
     "0x40200000"},
    {"SrecAddressWithoutSrec",
     {"--srec-address", "0"},
     "error: --srec-address works only with --protocol srec"},
    {"TerminalWithProtocolAndBatch", {"-t", "a", "b"}, "send terminal file=a file=b"},
    {"TerminalWithXmodem",
     {"-t", "--protocol", "xmodem", "a"},
     "send terminal protocol=xmodem protocol-given file=a"},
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
    // The steps that set the rate, pause and nudge, in order with the others.
    {"RatePauseAndNudgeSteps",
     {"--nudge",    " ",
      "--wait",     "autoboot",
      "--wait",     "=> ",
      "--send",     "loady 0 921600\\r",
      "--set-baud", "921600",
      "--pause",    "0.1",
      "--send",     "\\r",
      "a.bin",      "--after-set-baud",
      "0x1C200",    "--after-pause",
      "2",          "--after-nudge",
      "\\r",        "--after-send",
      "x",          "--after-wait",
      "=> "},
     "send before=[nudge ' ', wait 'autoboot', wait '=> ', send 'loady 0 921600\\r', set-baud "
     "921600, pause 100 ms, send '\\r'] after=[set-baud 115200, pause 2000 ms, nudge '\\r', send "
     "'x', wait '=> '] rate-changed-by=--set-baud file=a.bin"},
    {"RateChangedAfterwardsOnly",
     {"--after-set-baud", "9600", "--set-baud", "19200"},
     "send before=[set-baud 19200] after=[set-baud 9600] rate-changed-by=--after-set-baud"},
    {"PauseShortestLongestAndMilliseconds",
     {"--pause", "0.01", "--pause", "60", "--pause", "60.000", "--pause", "0.015", "--pause",
      "1.5"},
     "send before=[pause 10 ms, pause 60000 ms, pause 60000 ms, pause 15 ms, pause 1500 ms]"},
    {"PauseTooShort",
     {"--pause", "0.009"},
     "error: bad pause \"0.009\" for --pause: give the seconds as a decimal number from 0.01 to "
     "60, such as 0.1"},
    {"PauseZero",
     {"--after-pause=0"},
     "error: bad pause \"0\" for --after-pause: give the seconds as a decimal number from 0.01 "
     "to 60, such as 0.1"},
    {"PauseTooLong",
     {"--pause", "60.001"},
     "error: bad pause \"60.001\" for --pause: give the seconds as a decimal number from 0.01 to "
     "60, such as 0.1"},
    {"PauseFinerThanAMillisecond",
     {"--pause", "0.0125"},
     "error: bad pause \"0.0125\" for --pause: give the seconds as a decimal number from 0.01 to "
     "60, such as 0.1"},
    {"PauseWithoutDigitsAround",
     {"--pause", ".5"},
     "error: bad pause \".5\" for --pause: give the seconds as a decimal number from 0.01 to 60, "
     "such as 0.1"},
    {"PauseWithUnit",
     {"--pause", "1s"},
     "error: bad pause \"1s\" for --pause: give the seconds as a decimal number from 0.01 to 60, "
     "such as 0.1"},
    {"PauseHuge",
     {"--pause", "99999999999999999999"},
     "error: bad pause \"99999999999999999999\" for --pause: give the seconds as a decimal number "
     "from 0.01 to 60, such as 0.1"},
    {"SetBaudNotANumber",
     {"--set-baud", "fast"},
     "error: bad baud rate \"fast\" for --set-baud: give a whole number from 1 to 2147483647"},
    {"AfterSetBaudZero",
     {"--after-set-baud=0"},
     "error: bad baud rate \"0\" for --after-set-baud: give a whole number from 1 to 2147483647"},
    {"EmptyNudge", {"--nudge", ""}, "error: --nudge needs a text to send"},
    {"NudgeMayBeNul", {"--nudge", "\\x00", "--wait", "x"}, "send before=[nudge '\\x00', wait 'x']"},
    {"NudgeWithoutAWaitAfterIt",
     {"--wait", "x", "--nudge", " "},
     "error: --nudge needs a --wait after it: the wait is what writes the nudge"},
    {"AfterNudgeWithoutAnAfterWait",
     {"--after-nudge", " ", "--wait", "x"},
     "error: --after-nudge needs a --after-wait after it: the wait is what writes the nudge"},
    {"NudgeBeforeASendAndAWait",
     {"--nudge", "a", "--send", "b", "--wait", "c"},
     "send before=[nudge 'a', send 'b', wait 'c']"},
    {"TerminalWithSetBaud",
     {"-t", "--set-baud", "9600"},
     "error: -t cannot be combined with --set-baud"},
    {"TerminalWithAfterPause",
     {"-t", "--after-pause", "1"},
     "error: -t cannot be combined with --after-pause"},
    {"TerminalWithNudge",
     {"-t", "--nudge", "x", "--wait", "y"},
     "error: -t cannot be combined with --wait"},
    // --uboot and its options, before the recipe is applied.
    {"Uboot",
     {"--uboot", "0x40200000", "-b", "115200", "image.bin"},
     "send baud=115200 uboot=0x40200000 uboot-prompt=[=> ] file=image.bin"},
    {"UbootWithItsOptions",
     {"--uboot-baud", "921600", "--uboot=82000000", "--uboot-prompt", "U-Boot> "},
     "send rate-changed-by=--uboot-baud uboot=82000000 uboot-baud=921600 uboot-prompt=[U-Boot> ]"},
    {"UbootRateAfterSetBaud",
     {"--after-set-baud", "9600", "--uboot", "0", "--uboot-baud", "921600"},
     "send after=[set-baud 9600] rate-changed-by=--after-set-baud uboot=0 uboot-baud=921600 "
     "uboot-prompt=[=> ]"},
    {"UbootAddressNotHex",
     {"--uboot", "0x4020000g"},
     "error: bad address \"0x4020000g\" for --uboot: give it in hex, such as 0x40200000"},
    {"UbootAddressEmpty",
     {"--uboot", "0x"},
     "error: bad address \"0x\" for --uboot: give it in hex, such as 0x40200000"},
    {"UbootAddressTooLong",
     {"--uboot", "0x12345678123456789"},
     "error: bad address \"0x12345678123456789\" for --uboot: give it in hex, such as 0x40200000"},
    {"UbootAddressWithBlank",
     {"--uboot", "0x4020 0000"},
     "error: bad address \"0x4020 0000\" for --uboot: give it in hex, such as 0x40200000"},
    {"UbootBaudBad",
     {"--uboot", "0", "--uboot-baud", "fast"},
     "error: bad baud rate \"fast\" for --uboot-baud: give a whole number from 1 to 2147483647"},
    {"UbootBaudWithoutUboot",
     {"--uboot-baud", "921600"},
     "error: --uboot-baud works only with --uboot"},
    {"UbootPromptWithoutUboot",
     {"--uboot-prompt", "=> "},
     "error: --uboot-prompt works only with --uboot"},
    {"UbootPromptEmpty",
     {"--uboot", "0", "--uboot-prompt", ""},
     "error: --uboot-prompt needs a text to wait for"},
    {"UbootPromptBadEscape",
     {"--uboot", "0", "--uboot-prompt", "\\q"},
     "error: --uboot-prompt: unknown escape (use \\r, \\n, \\t, \\\\ or \\xHH)"},
    {"TerminalWithUboot", {"--uboot", "0", "-t"}, "error: -t cannot be combined with --uboot"},
    {"UbootWithTwoFiles",
     {"--uboot", "0", "a.bin", "b.bin"},
     "error: --uboot sends one FILE: the board's crc32 checks one image"},
    // The modem lines as steps, in the order given, on either side.
    {"LinesBothSides",
     {"--rts", "on", "--pause", "0.2", "--dtr=off", "--after-dtr", "on", "--after-rts", "off"},
     "send before=[rts on, pause 200 ms, dtr off] after=[dtr on, rts off] "
     "lines-moved-by=--rts"},
    {"LinesMovedFirstAfterwards",
     {"--after-rts", "on", "--dtr", "on"},
     "send before=[dtr on] after=[rts on] lines-moved-by=--after-rts"},
    {"LineValueNeitherOnNorOff",
     {"--dtr", "1"},
     "error: bad value \"1\" for --dtr: give on or off"},
    {"LineValueInCapitals",
     {"--after-rts=ON"},
     "error: bad value \"ON\" for --after-rts: give on or off"},
    // --reset expands where it stands among the steps before the transfer.
    {"ResetDtrFirst",
     {"--reset", "dtr", "--nudge", "\\r", "--wait", "=> "},
     "send before=[dtr on, pause 100 ms, dtr off, nudge '\\r', wait '=> '] "
     "lines-moved-by=--reset"},
    {"ResetRtsAfterASendWithItsTime",
     {"--send", "x", "--reset-ms", "250", "--reset", "rts", "--wait", "y"},
     "send before=[send 'x', rts on, pause 250 ms, rts off, wait 'y'] lines-moved-by=--reset"},
    {"ResetIntoTheBootLoader",
     {"--reset=dtr-rts", "--reset-ms", "10"},
     "send before=[dtr off, rts on, pause 10 ms, dtr on, rts off, pause 50 ms, dtr off] "
     "lines-moved-by=--reset"},
    {"ResetGivenTwiceTheLastCounts",
     {"--reset", "rts", "--send", "a", "--reset", "dtr"},
     "send before=[send 'a', dtr on, pause 100 ms, dtr off] lines-moved-by=--reset"},
    {"ResetUnknown",
     {"--reset", "both"},
     "error: unknown reset \"both\": give dtr, rts or dtr-rts"},
    {"ResetMsWithoutReset", {"--reset-ms", "50"}, "error: --reset-ms works only with --reset"},
    {"ResetMsTooShort",
     {"--reset", "dtr", "--reset-ms", "9"},
     "error: bad reset time \"9\": give the milliseconds as a whole number from 10 to 60000"},
    {"ResetMsTooLong",
     {"--reset", "dtr", "--reset-ms", "60001"},
     "error: bad reset time \"60001\": give the milliseconds as a whole number from 10 to 60000"},
    {"ResetStepsCountTowardTheSixteen",
     {"--send", "1", "--send", "2",  "--send",  "3",      "--send", "4",
      "--send", "5", "--send", "6",  "--send",  "7",      "--send", "8",
      "--send", "9", "--send", "10", "--reset", "dtr-rts"},
     "error: more than 16 steps before the transfer (--reset's own count too)"},
    {"TerminalWithReset", {"-t", "--reset", "dtr"}, "error: -t cannot be combined with --reset"},
    {"TerminalWithAfterDtr",
     {"--after-dtr", "on", "-t"},
     "error: -t cannot be combined with --after-dtr"},
    // A port that is not there yet, events for machines.
    {"PortWaitSecondsAndDecimals",
     {"--port-wait", "2.5", "--json", "-q"},
     "send port-wait=2500 ms json quiet"},
    {"PortWaitZeroIsNoWait", {"--port-wait=0", "--quiet"}, "send quiet"},
    {"PortWaitTooLong",
     {"--port-wait", "3601"},
     "error: bad port wait \"3601\": give the seconds as a number from 0 to 3600, such as 5 or "
     "0.5"},
    {"PortWaitNotANumber",
     {"--port-wait", "soon"},
     "error: bad port wait \"soon\": give the seconds as a number from 0 to 3600, such as 5 or "
     "0.5"},
    {"TerminalWithJson", {"-t", "--json"}, "error: -t cannot be combined with --json"},
    {"TerminalWithQuiet", {"--quiet", "-t"}, "error: -t cannot be combined with -q"},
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

CommandLineAction Parse(const std::vector<std::string>& arguments, CommandLine* commandLine) {
    std::vector<const char*> argv = {"ysend"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), commandLine);
}

// What a run does, whichever options said it: the steps, the monitor's end
// and the file.
std::string DescribeRun(const CommandLine& commandLine) {
    std::string text = commandLine.action == ACTION_USAGE_ERROR
                           ? std::string("error: ") + commandLine.usageError
                           : "monitor=" + std::to_string(commandLine.monitorSeconds);
    if (commandLine.hasUntil) {
        text += std::string(" until=[") + commandLine.untilText + "]";
    }
    text += DescribeSide("before", commandLine.before);
    text += DescribeSide("after", commandLine.after);
    if (commandLine.protocol == PROTOCOL_SREC) {
        // Where the records go, whether given or taken from --uboot's ADDR.
        text += " srec-address=" + std::to_string(commandLine.srecAddress);
    }
    for (int i = 0; i < commandLine.fileCount; ++i) {
        text += std::string(" file=") + commandLine.filePaths[i];
    }
    return text;
}

struct RecipeCase {
    const char* name;
    std::vector<std::string> recipe;
    int32_t consoleBaudRate; // -b, or the settings file's
    std::vector<std::string> longForm;
    const char* address; // where the check goes: after the crc32 command for this address
};

// --uboot is the long form it stands for, step for step, and the check of
// the board's crc32 after the crc32 command. The first two are the
// documentation's examples.
TEST(UbootRecipe, IsTheLongFormAndTheCheck) {
    const RecipeCase cases[] = {
        {"RateSwitch",
         {"-p", "/dev/ttyUSB0", "-b", "115200", "--uboot", "0x40200000", "--uboot-baud", "921600",
          "image.bin"},
         115200,
         {"-p",
          "/dev/ttyUSB0",
          "-b",
          "115200",
          "--nudge",
          "\\r",
          "--wait",
          "=> ",
          "--send",
          "loady 0x40200000 921600\\r",
          "--wait",
          "## Switch baudrate to 921600 bps and press ENTER ...\\r\\n",
          "--set-baud",
          "921600",
          "--pause",
          "0.1",
          "--send",
          "\\r",
          "image.bin",
          "--after-wait",
          "## Switch baudrate to 115200 bps and press ESC ...\\r\\n",
          "--after-set-baud",
          "115200",
          "--after-pause",
          "0.1",
          "--after-send",
          "\\x1b",
          "--after-wait",
          "=> ",
          "--after-send",
          "crc32 0x40200000 {size_hex}\\r",
          "-m",
          "0"},
         "0x40200000"},
        {"OverTheNetworkWithTheUsersSteps",
         {"-p", "rfc2217://lab-host:7001", "-b", "115200", "--uboot", "0x82000000", "--uboot-baud",
          "1500000", "image.itb", "--after-send", "bootm 0x82000000\\r", "-m", "30"},
         115200,
         {"-p",
          "rfc2217://lab-host:7001",
          "-b",
          "115200",
          "--nudge",
          "\\r",
          "--wait",
          "=> ",
          "--send",
          "loady 0x82000000 1500000\\r",
          "--wait",
          "## Switch baudrate to 1500000 bps and press ENTER ...\\r\\n",
          "--set-baud",
          "1500000",
          "--pause",
          "0.1",
          "--send",
          "\\r",
          "image.itb",
          "--after-wait",
          "## Switch baudrate to 115200 bps and press ESC ...\\r\\n",
          "--after-set-baud",
          "115200",
          "--after-pause",
          "0.1",
          "--after-send",
          "\\x1b",
          "--after-wait",
          "=> ",
          "--after-send",
          "crc32 0x82000000 {size_hex}\\r",
          "--after-send",
          "bootm 0x82000000\\r",
          "-m",
          "30"},
         "0x82000000"},
        {"AtTheConsolesRate",
         {"--uboot", "1000000", "fw.bin"},
         9600,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loady 1000000\\r", "fw.bin", "--after-wait",
          "=> ", "--after-send", "crc32 1000000 {size_hex}\\r", "-m", "0"},
         "1000000"},
        // U-Boot switches only to a rate other than the console's.
        {"RateOfTheConsoleSwitchesNothing",
         {"--uboot", "0x1000000", "--uboot-baud", "115200"},
         115200,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loady 0x1000000\\r", "--after-wait", "=> ",
          "--after-send", "crc32 0x1000000 {size_hex}\\r", "-m", "0"},
         "0x1000000"},
        // The rate to switch back to is the console's, from the settings
        // file when -b is not given.
        {"BackToTheRateOfTheSettingsFile",
         {"--uboot", "0", "--uboot-baud", "3000000"},
         57600,
         {"--nudge",
          "\\r",
          "--wait",
          "=> ",
          "--send",
          "loady 0 3000000\\r",
          "--wait",
          "## Switch baudrate to 3000000 bps and press ENTER ...\\r\\n",
          "--set-baud",
          "3000000",
          "--pause",
          "0.1",
          "--send",
          "\\r",
          "--after-wait",
          "## Switch baudrate to 57600 bps and press ESC ...\\r\\n",
          "--after-set-baud",
          "57600",
          "--after-pause",
          "0.1",
          "--after-send",
          "\\x1b",
          "--after-wait",
          "=> ",
          "--after-send",
          "crc32 0 {size_hex}\\r",
          "-m",
          "0"},
         "0"},
        // U-Boot's XMODEM loader for XMODEM.
        {"LoadxForXmodem",
         {"--uboot", "0x40200000", "--uboot-baud", "921600", "--protocol", "xmodem-1k", "a.bin"},
         115200,
         {"--nudge",
          "\\r",
          "--wait",
          "=> ",
          "--send",
          "loadx 0x40200000 921600\\r",
          "--wait",
          "## Switch baudrate to 921600 bps and press ENTER ...\\r\\n",
          "--set-baud",
          "921600",
          "--pause",
          "0.1",
          "--send",
          "\\r",
          "--protocol",
          "xmodem-1k",
          "a.bin",
          "--after-wait",
          "## Switch baudrate to 115200 bps and press ESC ...\\r\\n",
          "--after-set-baud",
          "115200",
          "--after-pause",
          "0.1",
          "--after-send",
          "\\x1b",
          "--after-wait",
          "=> ",
          "--after-send",
          "crc32 0x40200000 {size_hex}\\r",
          "-m",
          "0"},
         "0x40200000"},
        {"LoadxForPlainXmodem",
         {"--protocol", "xmodem", "--uboot", "0"},
         115200,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loadx 0\\r", "--after-wait", "=> ",
          "--after-send", "crc32 0 {size_hex}\\r", "-m", "0"},
         "0"},
        // Kermit for loadb, which asks for nothing: the transfer starts once
        // the board says it listens.
        {"LoadbForKermit",
         {"--uboot", "0x40200000", "--uboot-baud", "921600", "--protocol", "kermit", "a.bin"},
         115200,
         {"--nudge",
          "\\r",
          "--wait",
          "=> ",
          "--send",
          "loadb 0x40200000 921600\\r",
          "--wait",
          "## Switch baudrate to 921600 bps and press ENTER ...\\r\\n",
          "--set-baud",
          "921600",
          "--pause",
          "0.1",
          "--send",
          "\\r",
          "--wait",
          "## Ready for binary (kermit) download",
          "--protocol",
          "kermit",
          "a.bin",
          "--after-wait",
          "## Switch baudrate to 115200 bps and press ESC ...\\r\\n",
          "--after-set-baud",
          "115200",
          "--after-pause",
          "0.1",
          "--after-send",
          "\\x1b",
          "--after-wait",
          "=> ",
          "--after-send",
          "crc32 0x40200000 {size_hex}\\r",
          "-m",
          "0"},
         "0x40200000"},
        // S-records for loads: records at ADDR, or below it with loads's
        // offset.
        {"LoadsAtTheAddress",
         {"--protocol", "srec", "--uboot", "0x40200000"},
         115200,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loads\\r", "--wait",
          "## Ready for S-Record download ...\\r\\n", "--protocol", "srec", "--srec-address",
          "0x40200000", "--after-wait", "=> ", "--after-send", "crc32 0x40200000 {size_hex}\\r",
          "-m", "0"},
         "0x40200000"},
        {"LoadsWithTheOffset",
         {"--protocol", "srec", "--uboot", "0x40200000", "--srec-address", "0x200000"},
         115200,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loads 0x40000000\\r", "--wait",
          "## Ready for S-Record download ...\\r\\n", "--protocol", "srec", "--srec-address",
          "0x200000", "--after-wait", "=> ", "--after-send", "crc32 0x40200000 {size_hex}\\r", "-m",
          "0"},
         "0x40200000"},
        {"LoadsFromZeroForAnAddressOver32Bits",
         {"--protocol", "srec", "--uboot", "0x880000000"},
         115200,
         {"--nudge", "\\r", "--wait", "=> ", "--send", "loads 0x880000000\\r", "--wait",
          "## Ready for S-Record download ...\\r\\n", "--protocol", "srec", "--srec-address", "0",
          "--after-wait", "=> ", "--after-send", "crc32 0x880000000 {size_hex}\\r", "-m", "0"},
         "0x880000000"},
        // The user's own steps go before the recipe's before the transfer,
        // and after them after it; --until keeps the monitor open.
        {"UsersStepsAroundAndAnotherPrompt",
         {"--wait", "autoboot", "--send", " ", "--uboot", "0x40200000", "--uboot-prompt",
          "U-Boot> ", "--after-wait", "U-Boot> ", "--until", "login:"},
         115200,
         {"--wait", "autoboot", "--send", " ", "--nudge", "\\r", "--wait", "U-Boot> ", "--send",
          "loady 0x40200000\\r", "--after-wait", "U-Boot> ", "--after-send",
          "crc32 0x40200000 {size_hex}\\r", "--after-wait", "U-Boot> ", "--until", "login:"},
         "0x40200000"},
    };
    for (const RecipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine recipe;
        ASSERT_EQ(Parse(c.recipe, &recipe), ACTION_SEND) << recipe.usageError;
        ASSERT_EQ(ApplyUbootRecipe(&recipe, c.consoleBaudRate), ACTION_SEND) << recipe.usageError;
        CommandLine longForm;
        ASSERT_EQ(Parse(c.longForm, &longForm), ACTION_SEND) << longForm.usageError;
        ASSERT_EQ(ApplyUbootRecipe(&longForm, c.consoleBaudRate), ACTION_SEND);

        std::string expected = DescribeRun(longForm);
        const std::string command = "send 'crc32 " + std::string(c.address) + " {size_hex}\\r'";
        const size_t at = expected.find(command);
        ASSERT_NE(at, std::string::npos) << expected;
        expected.insert(at + command.size(),
                        ", check crc32 at " + std::string(c.address) + " after '==> '");
        EXPECT_EQ(DescribeRun(recipe), expected);
        // loady takes block 1 unasked right after the header's ACK.
        EXPECT_TRUE(recipe.blockOneAtOnce);
        EXPECT_FALSE(longForm.blockOneAtOnce);
    }
}

// What loads cannot do.
TEST(UbootRecipe, LoadsRefusesARateAndRecordsAboveTheAddress) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"--protocol", "srec", "--uboot", "0x1000", "--uboot-baud", "921600"},
         "--uboot-baud does not work with --protocol srec: U-Boot's loads takes no rate"},
        {{"--protocol", "srec", "--uboot", "0x1000", "--srec-address", "0x2000"},
         "--srec-address lies above --uboot's ADDR: loads can only add an offset to the records' "
         "addresses"},
    };
    for (const auto& c : cases) {
        CommandLine commandLine;
        ASSERT_EQ(Parse(c.arguments, &commandLine), ACTION_SEND) << commandLine.usageError;
        EXPECT_EQ(ApplyUbootRecipe(&commandLine, 115200), ACTION_USAGE_ERROR);
        EXPECT_STREQ(commandLine.usageError, c.error);
    }
}

// The recipe's steps count toward the 16 of each side.
TEST(UbootRecipe, ItsStepsCountTowardTheSixteen) {
    const auto steps = [](const char* option, int count) {
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i) {
            arguments.insert(arguments.end(), {option, "x"});
        }
        return arguments;
    };
    struct Case {
        std::vector<std::string> arguments;
        const char* outcome; // as DescribeRun starts
    };
    const std::vector<std::string> recipe = {"--uboot", "0", "--uboot-baud", "921600"};
    std::vector<Case> cases;
    // Seven steps of the recipe on either side with a rate switch.
    cases.push_back({steps("--send", 9), "monitor=0 before=["});
    cases.push_back({steps("--send", 10),
                     "error: more than 16 steps before the transfer (--uboot's own count too)"});
    cases.push_back({steps("--after-send", 9), "monitor=0 before=["});
    cases.push_back({steps("--after-send", 10),
                     "error: more than 16 steps after the transfer (--uboot's own count too)"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() / 2);
        c.arguments.insert(c.arguments.end(), recipe.begin(), recipe.end());
        CommandLine commandLine;
        ASSERT_EQ(Parse(c.arguments, &commandLine), ACTION_SEND) << commandLine.usageError;
        ApplyUbootRecipe(&commandLine, 115200);
        EXPECT_EQ(DescribeRun(commandLine).rfind(c.outcome, 0), 0u) << DescribeRun(commandLine);
    }
}

// Placeholders in a text, and braces that are none.
// What the lines that name a text show of its bytes: the escapes back,
// where a byte has no face of its own, cut whole.
TEST(ShowTextBytes, PrintableAsItIsTheRestEscaped) {
    const struct {
        std::string bytes;
        size_t capacity;
        const char* shown;
    } cases[] = {
        {"==> 1a2b3c4d", 64, "==> 1a2b3c4d"},
        {"press ESC ...\r\n", 64, "press ESC ...\\r\\n"},
        {std::string("\x1b\t\\\x7f\0x", 6), 64, "\\x1b\\t\\\\\\x7f\\x00x"},
        {"ab\x01", 5, "ab"},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char shown[64];
        ShowTextBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                      static_cast<uint32_t>(c.bytes.size()), shown, c.capacity);
        EXPECT_STREQ(shown, c.shown) << c.bytes;
    }
}

TEST(Placeholders, AreFilledInAndOtherBracesStay) {
    const PlaceholderValues values = {0x4b000, 0x1a2b3c4d, "image.bin"};
    struct Case {
        const char* given;
        const char* text;
    };
    const Case cases[] = {
        {"crc32 0x40200000 {size_hex}\\r", "crc32 0x40200000 4b000\r"},
        {"==> {crc32}", "==> 1a2b3c4d"},
        {"{size} bytes of {name}", "307200 bytes of image.bin"},
        {"{size}{size}", "307200307200"},
        {"{SIZE} {size_HEX} {crc} {} { size} {size", "{SIZE} {size_HEX} {crc} {} { size} {size"},
        {"{{size}}", "{307200}"},
        // A brace written by an escape is a brace.
        {"\\x7bsize}", "{size}"},
        {"a{b}c", "a{b}c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        uint8_t text[STEP_TEXT_SIZE];
        uint32_t length = 0;
        const char* problem = nullptr;
        ASSERT_EQ(ExpandText(c.given, values, text, sizeof text, &length, &problem), 1) << problem;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), c.text);
    }
    // Small values: no leading zeros in the size, always eight digits in the
    // CRC-32.
    const PlaceholderValues small = {0, 0xabc, "a"};
    uint8_t text[STEP_TEXT_SIZE];
    uint32_t length = 0;
    const char* problem = nullptr;
    ASSERT_EQ(ExpandText("{size} {size_hex} {crc32}", small, text, sizeof text, &length, &problem),
              1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), "0 0 00000abc");
}

// Once the file is known, every step's text and --until's are filled in
// from their texts as typed; one that grows past 255 bytes is an error.
TEST(Placeholders, FillEveryTextOfTheRun) {
    // The steps keep pointing at their texts as typed: the arguments live on.
    const std::vector<std::string> arguments = {
        "--nudge", "{name}",     "--wait",       "{name}?",
        "--send",  "{size}\\r",  "--after-send", "crc32 0 {size_hex}\\r",
        "--until", "==> {crc32}"};
    CommandLine commandLine;
    ASSERT_EQ(Parse(arguments, &commandLine), ACTION_SEND);
    const PlaceholderValues values = {1300, 0xdeadbeef, "fw.bin"};
    ASSERT_EQ(FillPlaceholders(&commandLine, values), ACTION_SEND) << commandLine.usageError;
    EXPECT_EQ(DescribeRun(commandLine),
              "monitor=-1 until=[==> deadbeef] before=[nudge 'fw.bin', wait 'fw.bin?', send "
              "'1300\\r'] after=[send 'crc32 0 514\\r']");

    const std::string longName(120, 'n');
    const std::string given = std::string(140, 'x') + "{name}";
    const std::vector<std::string> longSend = {"--send", given};
    const std::vector<std::string> longUntil = {"--until", given};
    ASSERT_EQ(Parse(longSend, &commandLine), ACTION_SEND);
    EXPECT_EQ(FillPlaceholders(&commandLine, {1, 2, longName.c_str()}), ACTION_USAGE_ERROR);
    EXPECT_EQ(std::string(commandLine.usageError),
              "\"" + given +
                  "\": the text is longer than 255 bytes once its placeholders are "
                  "filled in");
    ASSERT_EQ(Parse(longUntil, &commandLine), ACTION_SEND);
    EXPECT_EQ(FillPlaceholders(&commandLine, {1, 2, longName.c_str()}), ACTION_USAGE_ERROR);
    EXPECT_EQ(std::string(commandLine.usageError),
              "--until: the text is longer than 255 bytes once its placeholders are filled in");
}

// A name that would type more than itself: a control byte (a file named
// "fw.bin", a line end and "bootm" would type two commands), or a byte that
// U-Boot's and a shell's command line read as syntax, is refused in every
// text that holds {name}, with the placeholder and the byte named; before
// anything opens, from the name alone. Other names, bytes beyond ASCII
// among them, go in as they are; texts without {name} do not care.
TEST(Placeholders, ANameThatWouldTypeMoreIsRefused) {
    struct Case {
        std::string name;
        const char* problem; // nullptr: taken
    };
    const Case cases[] = {
        {"fw.bin\nbootm", "{name} holds the control byte 0x0a: rename the file"},
        {"fw\r.bin", "{name} holds the control byte 0x0d: rename the file"},
        {"\x1b[2Jfw.bin", "{name} holds the control byte 0x1b: rename the file"},
        {"fw\x01.bin", "{name} holds the control byte 0x01: rename the file"},
        {"fw\x1f.bin", "{name} holds the control byte 0x1f: rename the file"},
        {"fw\x7f.bin", "{name} holds the control byte 0x7f: rename the file"},
        {"fw\t.bin", "{name} holds the control byte 0x09: rename the file"},
        {"fw.bin;reset",
         "{name} holds ; (0x3b), which U-Boot's and a shell's command line read as syntax: rename "
         "the file"},
        {"$bootcmd", "{name} holds $ (0x24), which U-Boot's and a shell's command line read as "
                     "syntax: rename the file"},
        {"fw`id`.bin", "{name} holds ` (0x60), which U-Boot's and a shell's command line read as "
                       "syntax: rename the file"},
        {"fw|x", "{name} holds | (0x7c), which U-Boot's and a shell's command line read as "
                 "syntax: rename the file"},
        {"fw&", "{name} holds & (0x26), which U-Boot's and a shell's command line read as "
                "syntax: rename the file"},
        {"it's.bin", "{name} holds ' (0x27), which U-Boot's and a shell's command line read as "
                     "syntax: rename the file"},
        {"\"fw\".bin", "{name} holds \" (0x22), which U-Boot's and a shell's command line read "
                       "as syntax: rename the file"},
        // A name longer than 127 bytes is looked at whole, never cut.
        {std::string(140, 'n') + "\x01", "{name} holds the control byte 0x01: rename the file"},
        {"fw-1.2_final (2).bin", nullptr},
        {"\xe5\x9b\xba\xe4\xbb\xb6.bin", nullptr},
        {"{size}.bin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* option : {"--send", "--after-send", "--nudge", "--until"}) {
            SCOPED_TRACE(option);
            std::vector<std::string> arguments = {option, "echo {name}\\r"};
            if (std::string(option) == "--nudge") {
                arguments.insert(arguments.end(), {"--wait", "x"});
            }
            CommandLine commandLine;
            ASSERT_EQ(Parse(arguments, &commandLine), ACTION_SEND) << commandLine.usageError;
            const std::string prefix =
                std::string(option) == "--until" ? "--until: " : "\"echo {name}\\r\": ";
            if (c.problem == nullptr) {
                EXPECT_EQ(CheckNamePlaceholder(&commandLine, c.name.c_str()), ACTION_SEND)
                    << commandLine.usageError;
                EXPECT_EQ(FillPlaceholders(&commandLine, {1, 2, c.name.c_str()}), ACTION_SEND)
                    << commandLine.usageError;
                continue;
            }
            EXPECT_EQ(CheckNamePlaceholder(&commandLine, c.name.c_str()), ACTION_USAGE_ERROR);
            EXPECT_EQ(std::string(commandLine.usageError), prefix + c.problem);
            EXPECT_EQ(FillPlaceholders(&commandLine, {1, 2, c.name.c_str()}), ACTION_USAGE_ERROR);
            EXPECT_EQ(std::string(commandLine.usageError), prefix + c.problem);
        }
        // Without the placeholder the name does not matter.
        const std::vector<std::string> numbersOnly = {"--send", "loady {size_hex}\\r", "--until",
                                                      "{crc32}"};
        CommandLine commandLine;
        ASSERT_EQ(Parse(numbersOnly, &commandLine), ACTION_SEND);
        EXPECT_EQ(CheckNamePlaceholder(&commandLine, c.name.c_str()), ACTION_SEND);
    }
}

// A text typed long (escapes take four bytes a byte) is cut in the message
// that quotes it, never the reason after it.
TEST(Placeholders, TheReasonOfARefusalIsNeverCut) {
    std::string given;
    for (int i = 0; i < 100; ++i) {
        given += "\\x41";
    }
    given += " {name}";
    const std::vector<std::string> arguments = {"--send", given};
    CommandLine commandLine;
    ASSERT_EQ(Parse(arguments, &commandLine), ACTION_SEND) << commandLine.usageError;
    EXPECT_EQ(CheckNamePlaceholder(&commandLine, "a|b"), ACTION_USAGE_ERROR);
    EXPECT_EQ(std::string(commandLine.usageError),
              "\"" + given.substr(0, LONGEST_QUOTED_VALUE) +
                  "...\": {name} holds | (0x7c), which U-Boot's and a shell's command line read as "
                  "syntax: rename the file");
}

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
