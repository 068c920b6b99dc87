// Scripted runs end to end: the real ysend with arguments, on a
// pseudo-terminal against devsim; checked are the exit code, what went to
// standard output and standard error, what the device received, and that no
// settings file was written or changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using namespace std::string_literals;
using std::chrono::milliseconds;

// 5000 bytes: data blocks 1 to 12.
constexpr size_t IMAGE_SIZE = 5000;
constexpr milliseconds EXIT_TIMEOUT(30000);
constexpr char HELP_HINT[] = "Try 'ysend --help' for more information.\n";

// One scripted ysend, with devsim on the far side when asked for.
struct ScriptedRun {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;
    std::string image = RandomBytes(IMAGE_SIZE, 777);

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    // fw.bin, and devsim with the given extra arguments; false on failure.
    bool StartDevice(const std::vector<std::string>& extra = {}) {
        if (!WriteWholeFile(PathOf("fw.bin"), image) ||
            !WriteWholeFile(PathOf("expected.bin"), image)) {
            return false;
        }
        std::vector<std::string> arguments = {"--output",        PathOf("received.bin").string(),
                                              "--expect",        PathOf("expected.bin").string(),
                                              "--c-interval-ms", "300"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        port = StartDevsim(device, arguments);
        return !port.empty();
    }

    // ysend with these arguments in the run's folder; stderr kept apart.
    bool StartYsend(const std::vector<std::string>& arguments) {
        ProcessOptions options = YsendOptions(dir.path, arguments);
        options.mergeStderr = false;
        if (!StartProcess(ysend, options)) {
            return false;
        }
        CloseInput(ysend); // a scripted run never reads its input
        return true;
    }

    int Finish() { return WaitExit(ysend, EXIT_TIMEOUT); }

    std::string Report() const {
        return "ysend stdout:\n" + ysend.output + "\nysend stderr:\n" + ysend.errorOutput +
               "\ndevsim:\n" + device.output;
    }
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CommandLine, TransferWithMonitorZeroExitsZeroAndWritesNoSettingsFile) {
    ScriptedRun run;
    ASSERT_TRUE(run.StartDevice({"--linger-ms", "3000"}));
    ASSERT_TRUE(run.StartYsend({"-p", run.port, "-b", "115200", "-m", "0", "fw.bin"}));

    EXPECT_EQ(run.Finish(), 0) << run.Report();
    EXPECT_TRUE(Contains(run.ysend.output,
                         "The amount of data sent: 4 KB (100%)\n" + std::string(DONE_LINE)))
        << run.Report();
    // Under -m 0 ysend ends right after the outcome, in English too.
    const std::string& output = run.ysend.output;
    const size_t english =
        output.rfind(std::string(DONE_LINE) + "ysend: sent fw.bin, 5000 bytes in ");
    ASSERT_NE(english, std::string::npos) << output;
    EXPECT_EQ(output.substr(output.size() - 8), " KB/s)\r\n") << output;
    EXPECT_EQ(output.find('\n', english + sizeof DONE_LINE - 1), output.size() - 1) << output;
    EXPECT_EQ(run.ysend.errorOutput, "");
    EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 0) << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), run.image);
    EXPECT_FALSE(FileExists(run.PathOf("Config.ini")));
}

// A name with a '/' is a path, a relative one from the working directory.
TEST(CommandLine, RelativePortPathOpensFromTheWorkingDirectory) {
    ScriptedRun run;
    ASSERT_TRUE(run.StartDevice({"--linger-ms", "3000", "--link", run.PathOf("dport").string()}));
    ASSERT_TRUE(run.StartYsend({"-p", "./dport", "-b", "115200", "-m", "0", "fw.bin"}));

    EXPECT_EQ(run.Finish(), 0) << run.Report();
    EXPECT_TRUE(Contains(run.ysend.output, " on ./dport at 115200 baud")) << run.Report();
    EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 0) << run.Report();
    EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), run.image);
}

// What the command line leaves out comes from Config.ini, or from the -c
// file in its place; either file stays byte for byte as it was.
TEST(CommandLine, MissingSettingsComeFromTheSettingsFileWhichStaysUnchanged) {
    struct SourceCase {
        const char* name;
        bool useConfigOption;
        const char* head; // before the settings: a byte order mark, or nothing
    };
    for (const SourceCase& c :
         {SourceCase{"Config.ini", false, ""}, SourceCase{"-c file", true, ""},
          SourceCase{"Config.ini with a byte order mark", false, "\xEF\xBB\xBF"},
          SourceCase{"-c file with a byte order mark", true, "\xEF\xBB\xBF"}}) {
        SCOPED_TRACE(c.name);
        ScriptedRun run;
        ASSERT_TRUE(run.StartDevice({"--linger-ms", "3000"}));
        // Port and baud rate from the file, in another letter case and with
        // a hexadecimal baud rate and LF line ends; the file from the
        // command line.
        const std::string settings = c.head + "[com]\nPORT = "s + run.port +
                                     "\nbaud=0x1C200\n; board A\n[FileName]\nfileName=nope\n";
        std::vector<std::string> arguments = {"-m", "0", "fw.bin"};
        if (c.useConfigOption) {
            std::filesystem::create_directory(run.PathOf("boards"));
            ASSERT_TRUE(WriteWholeFile(run.PathOf("boards/a.ini"), settings));
            // The working directory's Config.ini is not read when -c is given.
            ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.ini"), "[Com]\r\nPort=COM99\r\n"));
            arguments.insert(arguments.begin(), {"-c", "boards/a.ini"});
        } else {
            ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.ini"), settings));
        }
        ASSERT_TRUE(run.StartYsend(arguments));

        EXPECT_EQ(run.Finish(), 0) << run.Report();
        EXPECT_TRUE(Contains(run.ysend.output, DONE_LINE)) << run.Report();
        EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 0) << run.Report();
        EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), run.image);
        EXPECT_EQ(ReadWholeFile(run.PathOf(c.useConfigOption ? "boards/a.ini" : "Config.ini")),
                  settings);
        if (c.useConfigOption) {
            EXPECT_EQ(ReadWholeFile(run.PathOf("Config.ini")), "[Com]\r\nPort=COM99\r\n");
        }
        EXPECT_FALSE(FileExists(run.PathOf("Config.in~")));
    }
}

// Usage and settings errors: exit 3, the message and a hint on standard
// error, nothing on standard output, no port opened, no file written.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* configIni; // nullptr: none in the folder
    const char* message;   // the whole first line on stderr
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.name;
}

const UsageCase USAGE_CASES[] = {
    {"UnknownOption", {"--speed", "9600", "fw.bin"}, nullptr, "ysend: unknown option --speed\n"},
    {"MissingValue", {"fw.bin", "--port"}, nullptr, "ysend: --port needs a value\n"},
    {"TwoFilesWithXmodem",
     {"-p", "COM3", "--protocol", "XMODEM-1K", "a.bin", "b.bin"},
     nullptr,
     "ysend: 2 FILEs given, but XMODEM sends one: it carries no names\n"},
    // The receiver stores each file of a batch under its name, and may not
    // tell letter cases apart.
    {"TwoFilesWithOneName",
     {"-p", "COM3", "-b", "9600", "fw/a.bin", "b.bin", "A.BIN"},
     nullptr,
     "ysend: fw/a.bin and A.BIN have the same name, under which the receiver would store both: "
     "send one of them in a batch of its own\n"},
    {"BaudOutOfRange",
     {"-b", "2147483648", "fw.bin"},
     nullptr,
     "ysend: bad baud rate \"2147483648\": give a whole number from 1 to 2147483647\n"},
    {"PortGivenNowhere",
     {"-b", "115200", "fw.bin"},
     nullptr,
     "ysend: no port: give --port, or Port in [Com] of Config.ini\n"},
    {"BaudGivenNowhere",
     {"-p", "COM3", "fw.bin"},
     "[Com]\r\nPort=COM4\r\n",
     "ysend: no baud rate: give --baud, or Baud in [Com] of Config.ini\n"},
    {"FileGivenNowhere",
     {"-p", "COM3", "-b", "9600"},
     "[FileName]\r\n",
     "ysend: no file: give FILE, or fileName in [FileName] of Config.ini\n"},
    {"EmptyFileNameInTheFile",
     {"-p", "COM3", "-b", "9600"},
     "[FileName]\r\nfileName=\"\"\r\n",
     "ysend: no file: give FILE, or fileName in [FileName] of Config.ini\n"},
    {"EmptyPortInTheFile",
     {"-b", "9600", "fw.bin"},
     "[Com]\r\nPort=\r\n",
     "ysend: no port: give --port, or Port in [Com] of Config.ini\n"},
    {"BaudZeroInTheFile",
     {"-p", "COM3", "fw.bin"},
     "[Com]\r\nBaud=0\r\n",
     "ysend: bad baud rate \"0\" in Baud in [Com] of Config.ini: give a whole number from 1 to "
     "2147483647\n"},
    {"BaudNegativeInTheFile",
     {"-p", "COM3", "fw.bin"},
     "[Com]\r\nBaud=-9600\r\n",
     "ysend: bad baud rate \"-9600\" in Baud in [Com] of Config.ini: give a whole number from 1 "
     "to 2147483647\n"},
    {"BaudNotANumberInTheFile",
     {"-p", "COM3", "fw.bin"},
     "[Com]\r\nBaud=fast\r\n",
     "ysend: bad baud rate \"fast\" in Baud in [Com] of Config.ini: give a whole number from 1 "
     "to 2147483647\n"},
    {"ConfigFileMissing",
     {"-c", "board.ini", "fw.bin"},
     nullptr,
     "ysend: settings file not found: board.ini\n"},
    {"ConfigFileIsAFolder",
     {"-c", ".", "-p", "COM3", "-b", "9600", "fw.bin"},
     nullptr,
     "ysend: settings file is not a regular file: .\n"},
    {"NetworkPortWithoutPortNumber",
     {"-p", "tcp://board7.lab", "-b", "115200", "fw.bin"},
     nullptr,
     "ysend: bad port name \"tcp://board7.lab\": no port number: write it as HOST:PORT\n"},
    {"NetworkPortOutOfRangeInTheFile",
     {"-b", "115200", "fw.bin"},
     "[Com]\r\nPort=RFC2217://[::1]:65536\r\n",
     "ysend: bad port name \"RFC2217://[::1]:65536\": the port number must be a whole number "
     "from 1 to 65535\n"},
    {"UnknownScheme",
     {"-p", "telnet://board7:23", "-b", "115200", "fw.bin"},
     nullptr,
     "ysend: bad port name \"telnet://board7:23\": unknown scheme: use tcp://, socket:// or "
     "rfc2217://\n"},
    {"NamesTheConfigFileGiven",
     {"-c", "Config.ini", "-b", "9600", "fw.bin"},
     "",
     "ysend: no port: give --port, or Port in [Com] of Config.ini\n"},
    {"TerminalWithoutAKeyboard",
     {"-t", "-p", "COM3", "-b", "9600", "fw.bin"},
     nullptr,
     "ysend: -t needs a terminal on standard input, for the keys\n"},
    {"TerminalWithMonitor",
     {"-t", "-m", "5", "fw.bin"},
     nullptr,
     "ysend: -t cannot be combined with -m\n"},
    {"LogInAFolderThatIsNotThere",
     {"--log", "no-such-folder/ci.log", "-p", "COM3", "-b", "9600", "fw.bin"},
     nullptr,
     "ysend: cannot open the log file no-such-folder/ci.log: No such file or directory\n"},
    // Only a raw network port goes without a baud rate.
    {"Rfc2217NeedsABaudRate",
     {"-p", "rfc2217://board7.lab:2000", "fw.bin"},
     nullptr,
     "ysend: no baud rate: give --baud, or Baud in [Com] of Config.ini\n"},
    // A raw network port's server sets the line: a step that changes the
    // rate is refused before anything is opened or sent.
    {"SetBaudOnARawNetworkPort",
     {"-p", "tcp://127.0.0.1:9", "-b", "115200", "--wait", "=> ", "--set-baud", "921600", "fw.bin"},
     nullptr,
     "ysend: --set-baud cannot change the rate of tcp://127.0.0.1:9: its server sets the line "
     "(rfc2217:// lets ysend set it)\n"},
    {"UbootBaudOnARawNetworkPortOfTheSettingsFile",
     {"--uboot", "0x40200000", "--uboot-baud", "921600", "fw.bin"},
     "[Com]\r\nPort=socket://board7.lab:2001\r\nBaud=115200\r\n",
     "ysend: --uboot-baud cannot change the rate of socket://board7.lab:2001: its server sets the "
     "line (rfc2217:// lets ysend set it)\n"},
    // A name that would type more than itself is refused before the port
    // opens (one that does not exist here: exit 4 had it been tried).
    {"NameWithALineEndInATextThatIsTyped",
     {"-p", "/dev/ysend-no-such-port", "-b", "115200", "--after-send", "echo {name}\\r",
      "fw.bin\nbootm"},
     nullptr,
     "ysend: \"echo {name}\\r\": {name} holds the control byte 0x0a: rename the file\n"},
    {"NameThatAShellReadsAsTwoCommands",
     {"-p", "/dev/ysend-no-such-port", "-b", "115200", "--send", "rb {name}\\r", "fw.bin;reset"},
     nullptr,
     "ysend: \"rb {name}\\r\": {name} holds ; (0x3b), which U-Boot's and a shell's command "
     "line read as syntax: rename the file\n"},
    {"UbootWithTwoFiles",
     {"--uboot", "0x40200000", "a.bin", "b.bin"},
     nullptr,
     "ysend: --uboot sends one FILE: the board's crc32 checks one image\n"},
    {"UbootStepsPastSixteen",
     {"-p",     "COM3", "-b",     "115200", "--uboot", "0", "--uboot-baud", "921600", "--send", "1",
      "--send", "2",    "--send", "3",      "--send",  "4", "--send",       "5",      "--send", "6",
      "--send", "7",    "--send", "8",      "--send",  "9", "--send",       "10",     "fw.bin"},
     nullptr,
     "ysend: more than 16 steps before the transfer (--uboot's own count too)\n"},
};

class CommandLineUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsage, ExitsThreeWithTheMessageOnStandardError) {
    const UsageCase& c = GetParam();
    ScriptedRun run;
    if (c.configIni != nullptr) {
        ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.ini"), c.configIni));
    }
    ASSERT_TRUE(run.StartYsend(c.arguments));
    EXPECT_EQ(run.Finish(), 3) << run.Report();
    EXPECT_EQ(run.ysend.errorOutput, std::string(c.message) + HELP_HINT);
    EXPECT_EQ(run.ysend.output, "");
    if (c.configIni != nullptr) {
        EXPECT_EQ(ReadWholeFile(run.PathOf("Config.ini")), c.configIni);
    } else {
        EXPECT_FALSE(FileExists(run.PathOf("Config.ini")));
    }
}

std::string UsageCaseName(const ::testing::TestParamInfo<UsageCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineUsage, ::testing::ValuesIn(USAGE_CASES), UsageCaseName);

// A settings file that is there but cannot be read as one: saved as UTF-16,
// or a link that leads nowhere. A -c file is refused at once; Config.ini
// only when a setting is taken from it. Neither is ever written.
TEST(CommandLine, UnreadableSettingsFileIsAUsageError) {
    const std::string utf16 = "\xFF\xFE[\0C\0o\0m\0]\0\r\0\n\0"s;
    struct Case {
        const char* what;
        const char* name;
        const char* linkTarget; // nullptr: the file holds utf16
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {"-c file saved as UTF-16",
         "board.ini",
         nullptr,
         {"-c", "board.ini", "-p", "COM3", "-b", "9600", "fw.bin"},
         "ysend: board.ini is saved as UTF-16; save it as UTF-8 or ANSI\n"},
        {"Config.ini saved as UTF-16",
         "Config.ini",
         nullptr,
         {"-b", "9600", "fw.bin"},
         "ysend: Config.ini is saved as UTF-16; save it as UTF-8 or ANSI\n"},
        {"-c file a link to nowhere",
         "board.ini",
         "boards/a.ini",
         {"-c", "board.ini", "-p", "COM3", "-b", "9600", "fw.bin"},
         "ysend: board.ini is a link to boards/a.ini, which does not exist\n"},
        {"Config.ini a link to nowhere",
         "Config.ini",
         "boards/a.ini",
         {"-p", "COM3", "fw.bin"},
         "ysend: Config.ini is a link to boards/a.ini, which does not exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRun run;
        if (c.linkTarget != nullptr) {
            std::filesystem::create_symlink(c.linkTarget, run.PathOf(c.name));
        } else {
            ASSERT_TRUE(WriteWholeFile(run.PathOf(c.name), utf16));
        }
        ASSERT_TRUE(run.StartYsend(c.arguments));
        EXPECT_EQ(run.Finish(), 3) << run.Report();
        EXPECT_EQ(run.ysend.errorOutput, std::string(c.message) + HELP_HINT);
        EXPECT_EQ(run.ysend.output, "");
        if (c.linkTarget != nullptr) {
            EXPECT_FALSE(std::filesystem::exists(run.PathOf("boards")));
        } else {
            EXPECT_TRUE(ReadWholeFile(run.PathOf(c.name)) == utf16);
        }
    }
}

// The other exit codes, each caused as a user would meet it.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> devsimArguments; // empty: no device at all
    std::vector<std::string> arguments;       // "PORT" stands for devsim's port
    int exitCode;
    std::string output;          // what standard output shows last
    bool outputEndsThere = true; // false: more may follow it (the device's bytes)
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

const OutcomeCase OUTCOME_CASES[] = {
    {"RetriesUsedUpExitOne",
     {"--nak-block", "3:10", "--linger-ms", "300"},
     {"-p", "PORT", "-b", "115200", "-m", "0", "fw.bin"},
     1,
     RETRIES_LINE + std::string("ysend: failed: one block was refused ten times\r\n")},
    {"ReceiverCancelsExitTwo",
     {"--cancel-at-block", "2", "--linger-ms", "300"},
     {"-p", "PORT", "-b", "115200", "-m", "0", "fw.bin"},
     2,
     CANCELLED_LINE + std::string("ysend: the receiver cancelled\r\n")},
    {"PortCannotBeOpenedExitFour",
     {},
     {"-p", "/dev/ysend-no-such-port", "-b", "115200", "fw.bin"},
     4,
     "InitUART: Fail to open target port /dev/ysend-no-such-port with error code (2)\r\n"
     "hint: there is no such port: ysend --list shows the serial ports of this computer\r\n"},
    {"FileMissingExitFive",
     {"--linger-ms", "300"},
     {"-p", "PORT", "-b", "115200", "missing.bin"},
     5,
     "ReadSourceFileToMemoryByByte: Fail to open source file: missing.bin\r\n"},
    {"UntilTextNotSeenExitSix",
     {"--boot-log", "U-Boot 2026.01\\r\\n=> ", "--linger-ms", "4000"},
     {"-p", "PORT", "-b", "115200", "-m", "1", "--until", "login:", "fw.bin"},
     6,
     "U-Boot 2026.01\r\n=> \r\nText not seen within 1 s: \"login:\"\r\n"},
    // Exits at the byte that completes the text (the blank after it is not
    // shown), long before devsim stops lingering; a partial match before
    // ("logi") does not count. Its own line says so.
    {"UntilTextSeenExitZero",
     {"--boot-log", "Booting...\\r\\nlogi\\r\\nbuildroot login: ", "--linger-ms", "20000"},
     {"-p", "PORT", "-b", "115200", "--until", "login:", "fw.bin"},
     0,
     "Booting...\r\nlogi\r\nbuildroot login:\r\nysend: saw \"login:\" after ",
     false},
    // After a failed transfer --until changes nothing: the failure's code.
    {"UntilAfterACancelKeepsTheCancelCode",
     {"--cancel-at-block", "2", "--linger-ms", "10000"},
     {"-p", "PORT", "-b", "115200", "-m", "1", "--until", "login:", "fw.bin"},
     2,
     CANCELLED_LINE,
     false},
};

class CommandLineOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CommandLineOutcome, ExitsWithTheOutcomesCode) {
    const OutcomeCase& c = GetParam();
    ScriptedRun run;
    if (!c.devsimArguments.empty()) {
        ASSERT_TRUE(run.StartDevice(c.devsimArguments));
    } else {
        ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), run.image));
    }
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
        if (argument == "PORT") {
            argument = run.port;
        }
    }
    ASSERT_TRUE(run.StartYsend(arguments));
    EXPECT_EQ(run.Finish(), c.exitCode) << run.Report();
    const std::string& output = run.ysend.output;
    const std::string shown = c.output;
    if (c.outputEndsThere) {
        EXPECT_TRUE(output.size() >= shown.size() &&
                    output.compare(output.size() - shown.size(), shown.size(), shown) == 0)
            << run.Report();
    } else {
        EXPECT_TRUE(Contains(output, shown)) << run.Report();
    }
    EXPECT_EQ(run.ysend.errorOutput, "");
    EXPECT_FALSE(FileExists(run.PathOf("Config.ini")));
}

std::string OutcomeCaseName(const ::testing::TestParamInfo<OutcomeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineOutcome, ::testing::ValuesIn(OUTCOME_CASES),
                         OutcomeCaseName);

// After the transfer an interrupt ends the run with its own code, 128 and
// the signal, whatever the transfer earned and whatever was awaited: in the
// monitor without -m, while --until's or --after-wait's text is awaited,
// after a transfer that the receiver cancelled. The last line says so.
TEST(CommandLine, InterruptAfterTheTransferEndsWithTheSignalsCode) {
    struct InterruptCase {
        const char* name;
        int signalNumber;
        std::vector<std::string> options;
        std::vector<std::string> devsimOptions;
        const char* shownBefore; // what the run shows before the signal comes
        int exitCode;
    };
    const InterruptCase cases[] = {
        {"Ctrl-C in the monitor", SIGINT, {}, {}, " KB/s)\r\nboot> ", 130},
        {"SIGTERM in the monitor", SIGTERM, {}, {}, " KB/s)\r\nboot> ", 143},
        {"SIGHUP in the monitor", SIGHUP, {}, {}, " KB/s)\r\nboot> ", 129},
        {"Ctrl-C while --until waits", SIGINT, {"--until", "login:"}, {}, " KB/s)\r\nboot> ", 130},
        {"SIGTERM while --after-wait waits",
         SIGTERM,
         {"--after-wait", "login:", "--after-send", "boot\\r"},
         {},
         " KB/s)\r\nboot> ",
         143},
        {"Ctrl-C after the receiver cancelled",
         SIGINT,
         {"-m", "60"},
         {"--cancel-at-block", "2"},
         "ysend: the receiver cancelled\r\n",
         130},
    };
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRun run;
        std::vector<std::string> devsimOptions = {"--boot-log", "boot> ", "--linger-ms", "20000"};
        devsimOptions.insert(devsimOptions.end(), c.devsimOptions.begin(), c.devsimOptions.end());
        ASSERT_TRUE(run.StartDevice(devsimOptions));
        std::vector<std::string> arguments = {"-p", run.port, "-b", "115200", "fw.bin"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(run.StartYsend(arguments));
        ASSERT_TRUE(WaitForOutput(run.ysend, c.shownBefore, EXIT_TIMEOUT)) << run.Report();
        EXPECT_EQ(WaitExit(run.ysend, milliseconds(300)), kWaitTimedOut) << "monitor ended early";
        ASSERT_EQ(kill(run.ysend.pid, c.signalNumber), 0);
        EXPECT_EQ(WaitExit(run.ysend, milliseconds(5000)), c.exitCode) << run.Report();
        const std::string last = "\r\nysend: interrupted\r\n";
        const std::string& output = run.ysend.output;
        EXPECT_TRUE(output.size() > last.size() &&
                    output.compare(output.size() - last.size(), last.size(), last) == 0)
            << run.Report();
    }
}

// What the port's termios says its rate is now.
std::string PortSpeed(const std::string& port) {
    Process stty;
    ProcessOptions options;
    options.argv = {"stty", "-F", port, "speed"};
    if (!StartProcess(stty, options) || WaitExit(stty, milliseconds(10000)) != 0) {
        return "stty failed: " + stty.output;
    }
    return stty.output;
}

// A run that changed the port's rate with --set-baud puts the port back to
// the rate it was opened at on its way out, however it ends.
TEST(CommandLine, ThePortIsBackAtItsRateOnEveryWayOut) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int signalNumber; // sent once the device's output is there; 0: none
        int exitCode;
    };
    const Case cases[] = {
        {"sent", {"-m", "0"}, 0, 0},
        {"the text awaited after it does not come",
         {"--after-wait", "login:", "--wait-timeout", "1"},
         0,
         6},
        {"SIGTERM in the monitor", {}, SIGTERM, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRun run;
        ASSERT_TRUE(run.StartDevice({"--boot-log", "boot> ", "--linger-ms", "20000"}));
        std::vector<std::string> arguments = {"-p",         run.port, "-b",    "115200",
                                              "--set-baud", "57600",  "fw.bin"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(run.StartYsend(arguments));
        if (c.signalNumber != 0) {
            ASSERT_TRUE(WaitForOutput(run.ysend, " KB/s)\r\nboot> ", EXIT_TIMEOUT)) << run.Report();
            EXPECT_EQ(PortSpeed(run.port), "57600\n");
            kill(run.ysend.pid, c.signalNumber);
        }
        EXPECT_EQ(run.Finish(), c.exitCode) << run.Report();
        EXPECT_EQ(PortSpeed(run.port), "115200\n");
    }
}

// -m N: the monitor shows the device's output for N seconds, then exits
// with the transfer's code. Only a lower bound is checked.
TEST(CommandLine, MonitorSecondsShowsTheBootLogThenExits) {
    ScriptedRun run;
    ASSERT_TRUE(run.StartDevice({"--boot-log", "U-Boot 2026.01\\r\\n=> ", "--linger-ms", "10000"}));
    ASSERT_TRUE(run.StartYsend({"-p", run.port, "-b", "115200", "-m", "2", "fw.bin"}));
    ASSERT_TRUE(WaitForOutput(run.ysend, DONE_LINE, EXIT_TIMEOUT)) << run.Report();
    const auto outcome = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Finish(), 0) << run.Report();
    EXPECT_GE(std::chrono::steady_clock::now() - outcome, milliseconds(1500));
    EXPECT_TRUE(Contains(run.ysend.output, " KB/s)\r\nU-Boot 2026.01\r\n=> ")) << run.Report();
}

TEST(CommandLine, HelpVersionAndList) {
    {
        ScriptedRun run;
        ASSERT_TRUE(run.StartYsend({"--version"}));
        EXPECT_EQ(run.Finish(), 0);
        EXPECT_EQ(run.ysend.output, "ysend " YSEND_EXPECTED_VERSION "\n");
    }
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ScriptedRun run;
        ASSERT_TRUE(run.StartYsend({option}));
        EXPECT_EQ(run.Finish(), 0);
        const std::string& help = run.ysend.output;
        for (const char* part :
             {"ysend [options] [FILE...]",
              "-p, --port NAME",
              "-b, --baud RATE",
              "-c, --config PATH",
              "    --protocol NAME",
              "-m, --monitor SECONDS",
              "    --until TEXT",
              "-t, --terminal",
              "    --no-autostart",
              "-l, --list",
              "-h, --help",
              "-V, --version",
              "Exit status:",
              "  6    a text waited for did not come",
              "    --wait TEXT",
              "    --wait-timeout SECONDS",
              "  143  ended by SIGTERM",
              "    --set-baud RATE",
              "    --pause SECONDS",
              "    --nudge TEXT",
              "    --after-wait TEXT, --after-send TEXT, --after-set-baud RATE, --after-pause "
              "SECONDS,\n    --after-nudge TEXT",
              "What does not combine: -t with",
              "    --uboot ADDR",
              "    --uboot-baud RATE",
              "    --uboot-prompt TEXT",
              "{size}, {size_hex}, {crc32} and {name}",
              "  --after-wait \"=> \" --after-send \"crc32 0x40200000 {size_hex}\\r\"\n",
              "  7    the device's check of the file failed",
              "    --dtr on|off",
              "    --after-dtr on|off, --after-rts on|off",
              "    --reset dtr|rts|dtr-rts",
              "  --dtr off --rts on --pause 0.1 --dtr on --rts off --pause 0.05 --dtr off\n",
              "    --port-wait SECONDS",
              "    --json",
              "-q, --quiet"}) {
            EXPECT_TRUE(Contains(help, part)) << part << "\n" << help;
        }
        EXPECT_EQ(run.ysend.errorOutput, "");
    }
    {
        // This machine's ports, whatever they are: one line each, the
        // device path first, or the word that there are none.
        ScriptedRun run;
        ASSERT_TRUE(run.StartYsend({"--list"}));
        EXPECT_EQ(run.Finish(), 0);
        const std::string& list = run.ysend.output;
        if (list != "No serial ports found\n") {
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list.back(), '\n');
            for (size_t start = 0; start < list.size(); start = list.find('\n', start) + 1) {
                EXPECT_EQ(list.compare(start, 5, "/dev/"), 0) << list;
            }
        }
    }
}

// Talking to a bootloader's menu before and after the transfer (devsim
// --menu): the steps in the order given, the device's output shown
// throughout, each wait bounded.
struct ConversationCase {
    const char* name;
    std::vector<std::string> devsimArguments;
    std::vector<std::string> arguments; // then -p PORT -b 115200
    int exitCode;
    bool delivered;                 // devsim stored the file
    std::vector<const char*> shown; // parts of standard output, in this order
    const char* keysNotTyped;       // a trace line that must not appear, or nullptr
};

void PrintTo(const ConversationCase& c, std::ostream* out) {
    *out << c.name;
}

const ConversationCase CONVERSATION_CASES[] = {
    // The example of the documentation, as written.
    {"MenuDownloadThenExecute",
     {"--menu", "--linger-ms", "5000"},
     {"--wait", "Select", "--send", "1", "fw.bin", "--after-wait", "Select", "--after-send", "3",
      "--until", "Start program", "-m", "5"},
     0,
     true,
     {"1: Download image", "Waiting for the image...\r\n", "ysend: sent fw.bin",
      "Image received\r\n", "Select: 3\r\nStart program"},
     nullptr},
    // A step may send first: a key the menu does not know redraws it.
    {"SendFirstThenWait",
     {"--menu", "--c-interval-ms", "60000", "--linger-ms", "5000"},
     {"--send", "x", "--wait", "Select", "--send", "1", "fw.bin", "--after-send", "3",
      "--after-wait", "Start program", "-m", "0"},
     0,
     true,
     {"x\r\nBoot menu", "ysend: sent fw.bin", "Start program"},
     nullptr},
    // The rest of the menu, after the text waited for, holds a 'C' that the
    // sender takes for the first request while the device still prints and
    // reads nothing; its real 'C' brings the header again.
    {"StrayCInTheMenu",
     {"--menu", "--menu-text", "\\r\\nSelect 1 to download, (C) to continue: ", "--linger-ms",
      "5000"},
     {"--wait", "Select", "--send", "1", "fw.bin", "-m", "0"},
     0,
     true,
     {"Select", "ysend: sent fw.bin"},
     nullptr},
    // A text that never comes: no transfer, nothing typed after the wait.
    {"WaitNotSeenExitSix",
     {"--menu", "--timeout-ms", "4000", "--linger-ms", "300"},
     {"--wait", "Flash> ", "--send", "1", "--wait-timeout", "2", "fw.bin"},
     6,
     false,
     {"Select: ", "\r\nText not seen within 2 s: \"Flash> \"\r\n"},
     "menu: key"},
    // After a failed transfer the steps after it do not run.
    {"NoStepsAfterAFailedTransfer",
     {"--menu", "--cancel-at-block", "2", "--linger-ms", "3000"},
     {"--wait", "Select", "--send", "1", "fw.bin", "--after-send", "3", "-m", "2"},
     2,
     false,
     {"ysend: the receiver cancelled\r\n"},
     "menu: key 0x33"},
};

class Conversation : public ::testing::TestWithParam<ConversationCase> {};

TEST_P(Conversation, GoesAsTheStepsSay) {
    const ConversationCase& c = GetParam();
    ScriptedRun run;
    std::vector<std::string> devsimArguments = c.devsimArguments;
    devsimArguments.insert(devsimArguments.end(), {"--log", run.PathOf("devsim.log").string()});
    ASSERT_TRUE(run.StartDevice(devsimArguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-p", run.port, "-b", "115200"});
    ASSERT_TRUE(run.StartYsend(arguments));
    EXPECT_EQ(run.Finish(), c.exitCode) << run.Report();
    size_t from = 0;
    for (const char* part : c.shown) {
        const size_t at = run.ysend.output.find(part, from);
        ASSERT_NE(at, std::string::npos) << part << " (in order) in:\n" << run.Report();
        from = at + std::string(part).size();
    }
    EXPECT_EQ(run.ysend.errorOutput, "");
    EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), c.delivered ? 0 : 1) << run.Report();
    if (c.delivered) {
        EXPECT_EQ(ReadWholeFile(run.PathOf("received.bin")), run.image);
    } else {
        EXPECT_FALSE(Contains(run.device.output, "result ok")) << run.device.output;
    }
    const std::string trace = ReadWholeFile(run.PathOf("devsim.log"));
    if (c.keysNotTyped != nullptr) {
        EXPECT_FALSE(Contains(trace, c.keysNotTyped)) << trace;
    }
    if (c.exitCode == 6) {
        EXPECT_FALSE(Contains(trace, "header")) << trace;
        EXPECT_TRUE(Contains(run.device.output, "CAN bytes 0, backspaces 0")) << run.device.output;
    }
}

std::string ConversationCaseName(const ::testing::TestParamInfo<ConversationCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Conversation, ::testing::ValuesIn(CONVERSATION_CASES),
                         ConversationCaseName);

// Ctrl-C or SIGTERM during a wait before the transfer: the run ends with
// 130 or 143 and says so, and the device, which was never asked, gets no
// cancel.
TEST(Conversation, InterruptBeforeTheTransferSendsNoCancel) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        ScriptedRun run;
        // The device waits longer than a slow start of ysend (under
        // valgrind) takes; it is stopped once ysend has ended.
        ASSERT_TRUE(run.StartDevice({"--menu", "--timeout-ms", "60000", "--linger-ms", "300"}));
        ASSERT_TRUE(
            run.StartYsend({"--wait", "never shown", "-p", run.port, "-b", "115200", "fw.bin"}));
        ASSERT_TRUE(WaitForOutput(run.ysend, "Select: ", EXIT_TIMEOUT)) << run.Report();
        ASSERT_EQ(kill(run.ysend.pid, signalNumber), 0);
        EXPECT_EQ(run.Finish(), signalNumber == SIGINT ? 130 : 143) << run.Report();
        const std::string last = "\r\nysend: interrupted\r\n";
        EXPECT_EQ(run.ysend.output.substr(run.ysend.output.size() -
                                          std::min(run.ysend.output.size(), last.size())),
                  last)
            << run.Report();
        kill(run.device.pid, SIGTERM);
        EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 1) << run.Report();
        EXPECT_TRUE(Contains(run.device.output, "CAN bytes 0, backspaces 0")) << run.Report();
    }
}

} // namespace
