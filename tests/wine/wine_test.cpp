// ysend.exe, the Windows build, under Wine. Each test maps a COM port of the
// shared Wine prefix to a pseudo-terminal (the prefix's dosdevices/comN
// link) on which devsim or rb waits, runs ysend.exe in a fresh folder, and
// checks what arrived and what ysend.exe printed.
//
// Standard output is in text mode on Windows: every "\n" ysend prints goes
// out as "\r\n". Progress lines ("...\n") therefore end in "\r\n", and the
// diagnostic and status lines, which end in "\r\n" already, in "\r\r\n" (a
// console shows both the same). The device's bytes in monitor mode are the
// exception: they must arrive unchanged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

const std::filesystem::path kWinePrefix = WINE_TEST_PREFIX_PATH;

constexpr milliseconds kTransferTimeout(60000);
// Wine starts slowly on a busy machine.
constexpr milliseconds kOutputTimeout(30000);

// "发送方：发送完成" (sender: transfer complete) in GBK, as printed in text mode.
const std::string kDoneLineGbk = "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xB7\xA2\xCB\xCD\xCD\xEA\xB3\xC9"
                                 "\r\r\n";

std::vector<std::string> WineEnvironment() {
    return {"WINEPREFIX=" + kWinePrefix.string(), "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml="};
}

// The port COM<number> of the prefix. Every test uses numbers of its own, so
// tests can run side by side in the one prefix.
std::string ComLink(int number) {
    return (kWinePrefix / "dosdevices" / ("com" + std::to_string(number))).string();
}

// Bytes of every value, with CR, LF, Ctrl-Z and the protocol's control bytes
// among them, in an order that a shifted or dropped block would break.
std::string Payload(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 0x2545F491u + static_cast<uint32_t>(size);
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string ConfigIni(const std::string& port, const std::string& file) {
    return "[Com]\r\nPort=" + port + "\r\nBaud=115200\r\n[FileName]\r\nfileName=" + file + "\r\n";
}

// One run of ysend.exe against one device, in a folder of its own.
struct WineRun {
    // Members go in reverse order: ysend.exe stops before the device closes
    // the port, and both before their folder goes.
    TempDir folder;
    Process device;
    Process ysend;

    std::filesystem::path PathOf(const std::string& name) const { return folder.path / name; }

    // payload.bin of the given size, and a Config.ini that sends it on port.
    std::string PrepareSettings(const std::string& port, size_t size) {
        std::string payload = Payload(size);
        EXPECT_TRUE(WriteWholeFile(PathOf("payload.bin"), payload));
        EXPECT_TRUE(WriteWholeFile(PathOf("Config.ini"), ConfigIni(port, "payload.bin")));
        return payload;
    }

    // Starts ysend.exe in the folder with the given arguments; input, if
    // any, answers the prompts.
    bool StartYsendExe(const std::string& input = "",
                       const std::vector<std::string>& arguments = {}) {
        ProcessOptions options;
        options.argv = {WINE_PROGRAM_PATH, YSEND_WINDOWS_EXE_PATH};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.workingDirectory = folder.path;
        options.environment = WineEnvironment();
        // Wine's own complaints stay apart from what ysend.exe prints.
        options.mergeStderr = false;
        if (!StartProcess(ysend, options)) {
            return false;
        }
        if (!input.empty() && !WriteInput(ysend, input)) {
            return false;
        }
        CloseInput(ysend);
        return true;
    }

    // devsim on COM<number>, storing what it receives as received.bin.
    bool StartDevsimOn(int comNumber, std::vector<std::string> extraArguments = {}) {
        std::vector<std::string> arguments = {"--output", PathOf("received.bin").string(), "--link",
                                              ComLink(comNumber)};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        return !StartDevsim(device, arguments).empty();
    }

    // devsim's one-line summary of the transfer, "" when none came in time.
    std::string DevsimResult() {
        const std::string marker = "devsim: result ";
        if (!WaitForOutput(device, marker, kTransferTimeout)) {
            return "";
        }
        const size_t start = device.output.find(marker);
        if (!WaitForOutput(device, "\n", kOutputTimeout, start)) {
            return "";
        }
        return device.output.substr(start, device.output.find('\n', start) - start);
    }

    void ExpectTransferredToDevsim(const std::string& payload) {
        const std::string result = DevsimResult();
        EXPECT_EQ(result.rfind("devsim: result ok", 0), 0u) << "devsim:\n"
                                                            << device.output << "\nysend.exe:\n"
                                                            << ysend.output;
        ExpectReceived(PathOf("received.bin"), payload);
    }

    static void ExpectReceived(const std::filesystem::path& path, const std::string& sent) {
        const std::string received = ReadWholeFile(path);
        EXPECT_TRUE(received == sent)
            << path << ": " << received.size() << " bytes arrived of " << sent.size();
    }
};

struct TransferCase {
    size_t size;
    int comNumber;
    const char* lastProgressLine; // as text mode writes it
};

// Names the case in test listings and failure messages.
void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << c.size << " bytes on COM" << c.comNumber;
}

std::string CaseName(const ::testing::TestParamInfo<TransferCase>& info) {
    return std::to_string(info.param.size) + "Bytes";
}

class WineTransferToDevsim : public ::testing::TestWithParam<TransferCase> {};

TEST_P(WineTransferToDevsim, FileArrivesWholeAndTheOutcomeIsPrintedInGbk) {
    const TransferCase& c = GetParam();
    WineRun run;
    const std::string payload = run.PrepareSettings("COM" + std::to_string(c.comNumber), c.size);
    ASSERT_TRUE(run.StartDevsimOn(c.comNumber));
    ASSERT_TRUE(run.StartYsendExe());

    run.ExpectTransferredToDevsim(payload);
    EXPECT_TRUE(
        WaitForOutput(run.ysend, std::string(c.lastProgressLine) + kDoneLineGbk, kOutputTimeout))
        << run.ysend.output;
}

const TransferCase kDevsimCases[] = {
    {0, 2, "The amount of data sent: 0 B (100%)\r\n"},
    {1300, 3, "The amount of data sent: 1 KB (100%)\r\n"},
    {300 * 1024, 4, "The amount of data sent: 300 KB (100%)\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Sizes, WineTransferToDevsim, ::testing::ValuesIn(kDevsimCases), CaseName);

class WineTransferToRb : public ::testing::TestWithParam<TransferCase> {};

// rb asks with 'C' when it starts and then only every 10 s, and ysend drains
// the port before it waits for 'C'. rb therefore starts a moment after
// ysend.exe, which is waiting by then; were it not, the transfer would only
// start 10 s later.
TEST_P(WineTransferToRb, FileArrivesWhole) {
    const TransferCase& c = GetParam();
    WineRun run;
    const std::string payload = run.PrepareSettings("COM" + std::to_string(c.comNumber), c.size);
    const std::filesystem::path receiveFolder = run.PathOf("received");
    std::filesystem::create_directory(receiveFolder);

    // rb behind pipes, so that its terminal calls touch no pty (there they
    // could discard its last ACK). socat exits with rb's status.
    ProcessOptions receiver;
    receiver.argv = {"socat", "PTY,link=" + ComLink(c.comNumber) + ",raw,echo=0",
                     "SYSTEM:sleep 1.5; exec rb --ymodem,pipes"};
    receiver.workingDirectory = receiveFolder;
    ASSERT_TRUE(StartProcess(run.device, receiver));
    for (int i = 0; i < 250 && !FileExists(ComLink(c.comNumber)); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(FileExists(ComLink(c.comNumber))) << run.device.output;
    ASSERT_TRUE(run.StartYsendExe());

    EXPECT_EQ(WaitExit(run.device, kTransferTimeout), 0) << "rb:\n"
                                                         << run.device.output << "\nysend.exe:\n"
                                                         << run.ysend.output;
    WineRun::ExpectReceived(receiveFolder / "payload.bin", payload);
    EXPECT_TRUE(WaitForOutput(run.ysend, kDoneLineGbk, kOutputTimeout)) << run.ysend.output;
}

const TransferCase kRbCases[] = {{0, 5, ""}, {1300, 6, ""}, {300 * 1024, 7, ""}};
INSTANTIATE_TEST_SUITE_P(Sizes, WineTransferToRb, ::testing::ValuesIn(kRbCases), CaseName);

// Windows opens COM1 to COM9 by their names alone; from COM10 on only the
// device namespace path \\.\COMn reaches the port (Wine, like Windows,
// answers "COM12" alone with "file not found"). A number typed without "COM"
// counts the same.
TEST(WineTest, PortTenAndAboveIsOpenedThroughTheDeviceNamespace) {
    struct PortCase {
        const char* name;
        int comNumber;
    };
    for (const PortCase& c : {PortCase{"COM12", 12}, PortCase{"14", 14}}) {
        SCOPED_TRACE(c.name);
        WineRun run;
        const std::string payload = run.PrepareSettings(c.name, 1300);
        ASSERT_TRUE(run.StartDevsimOn(c.comNumber));
        ASSERT_TRUE(run.StartYsendExe());
        run.ExpectTransferredToDevsim(payload);
    }
}

// Without "Config.ini" the answers are saved one by one; the file gets the
// five lines with CR LF line ends (written in binary mode, or text mode
// would make them CR CR LF). Answers typed on a Windows console end in CR LF.
TEST(WineTest, PromptAnswersAreSavedAsFiveLinesWithCrLf) {
    WineRun run;
    const std::string payload = Payload(1300);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("payload.bin"), payload));
    ASSERT_TRUE(run.StartDevsimOn(8));
    ASSERT_TRUE(run.StartYsendExe("COM8\r\n115200\r\npayload.bin\r\n"));

    run.ExpectTransferredToDevsim(payload);
    const std::string prompts = "Please input com name(such as:COM1):"
                                "Please input baud(such as:115200):"
                                "Please input file name(such as:xxx.bin):";
    EXPECT_TRUE(WaitForOutput(run.ysend, prompts, kOutputTimeout));
    EXPECT_EQ(run.ysend.output.rfind(prompts, 0), 0u) << run.ysend.output;
    EXPECT_EQ(ReadWholeFile(run.PathOf("Config.ini")),
              "[Com]\r\nPort=COM8\r\nBaud=115200\r\n[FileName]\r\nfileName=payload.bin\r\n");
}

// A "Config.in~" left from before: the saves that copy "Config.ini" through
// it remove it first, then create the name anew, which Windows refuses for
// any name that exists. (A Linux symbolic link is no Windows link under
// Wine, which deletes what it leads to: that case is the native build's.)
TEST(WineTest, LeftOverTemporaryFileIsReplaced) {
    WineRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.in~"), std::string(3000, 'z')));
    const std::string payload = Payload(1300);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("payload.bin"), payload));
    ASSERT_TRUE(run.StartDevsimOn(8));
    ASSERT_TRUE(run.StartYsendExe("COM8\r\n115200\r\npayload.bin\r\n"));

    run.ExpectTransferredToDevsim(payload);
    EXPECT_EQ(ReadWholeFile(run.PathOf("Config.ini")),
              "[Com]\r\nPort=COM8\r\nBaud=115200\r\n[FileName]\r\nfileName=payload.bin\r\n");
    EXPECT_FALSE(FileExists(run.PathOf("Config.in~")));
}

// An empty "Config.ini" gives the port name "dummy", which opens COMDUMMY:
// Windows has no such device (error 2, file not found), and ysend halts. The
// hint names the missing key, not the missing port; a port that is named but
// absent gets the hint to list the ports.
TEST(WineTest, OpenFailuresHaltWithTheOpenMessageAndTheirHint) {
    struct Case {
        const char* what;
        std::string config;
        std::string output;
    };
    const Case cases[] = {
        {"no Port key", "",
         "InitUART: Fail to open target port dummy with error code (2)\r\r\n"
         "hint: Config.ini has no Port key in its [Com] section, so the port name dummy was used: "
         "add a line such as Port=COM3 or Port=/dev/ttyUSB0 under [Com]\r\r\n"},
        {"a port that is not there", ConfigIni("COM19", "payload.bin"),
         "InitUART: Fail to open target port COM19 with error code (2)\r\r\n"
         "hint: there is no such port: ysend --list shows the serial ports of this computer"
         "\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WineRun run;
        ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.ini"), c.config));
        ASSERT_TRUE(run.StartYsendExe());

        EXPECT_TRUE(WaitForOutput(run.ysend, c.output, kOutputTimeout)) << run.ysend.output;
        EXPECT_EQ(WaitExit(run.ysend, milliseconds(500)), kWaitTimedOut) << "a halt never exits";
        EXPECT_EQ(run.ysend.output, c.output);
    }
}

// Terminal output without its control sequences (ESC [ ... final byte), which
// Wine's console puts around every piece of text it draws.
std::string WithoutControlSequences(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) {
                ++i;
            }
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// On a console the status lines are written as UTF-16 (WriteConsoleW), so
// that they read right under any code page; the tests above show that a
// pipe gets the GBK bytes. Wine gives a program a console when its output is
// a terminal: script(1) provides one here, and Wine draws the console's
// UTF-16 text on it as UTF-8 (LC_ALL=C.UTF-8). GBK bytes written to that
// console would be read in its code page (437 under Wine) and show up as
// other characters.
TEST(WineTest, OnAConsoleTheStatusLineIsWrittenAsUtf16) {
    WineRun run;
    const std::string payload = run.PrepareSettings("COM15", 1300);
    ASSERT_TRUE(run.StartDevsimOn(15));
    ProcessOptions options;
    options.argv = {"script", "-qfec",
                    std::string("exec ") + WINE_PROGRAM_PATH + " " + YSEND_WINDOWS_EXE_PATH,
                    "/dev/null"};
    options.workingDirectory = run.folder.path;
    options.environment = {"WINEPREFIX=" + kWinePrefix.string(), "WINEDEBUG=-all",
                           "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C.UTF-8"};
    // Its input stays open: script ends the session when its input ends.
    ASSERT_TRUE(StartProcess(run.ysend, options));

    run.ExpectTransferredToDevsim(payload);
    // "发送方：发送完成" (sender: transfer complete) in UTF-8.
    const std::string doneLine = "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE5\x8F\x91\xE9"
                                 "\x80\x81\xE5\xAE\x8C\xE6\x88\x90";
    const auto deadline = std::chrono::steady_clock::now() + kOutputTimeout;
    while (WithoutControlSequences(run.ysend.output).find(doneLine) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        PumpOutput(run.ysend, milliseconds(100));
    }
    EXPECT_NE(WithoutControlSequences(run.ysend.output).find(doneLine), std::string::npos)
        << run.ysend.output;
    EXPECT_EQ(run.ysend.output.find(kDoneLineGbk.substr(0, 16)), std::string::npos);
}

// After the transfer ysend shows the device's boot log, byte for byte: bare
// LF, CR LF, Ctrl-Z and bytes above 0x7F as they came, with no text-mode
// translation.
TEST(WineTest, MonitorShowsTheBootLogUnchanged) {
    WineRun run;
    const std::string payload = run.PrepareSettings("COM9", 1300);
    const std::string bootLog = "U-Boot 2024.01\nLoading kernel...\r\nctl \x01\x1a\x7f high "
                                "\x80\xb7\xa2\xff end\n";
    ASSERT_TRUE(run.StartDevsimOn(
        9, {"--boot-log", "U-Boot 2024.01\\nLoading kernel...\\r\\nctl \\x01\\x1a\\x7f high "
                          "\\x80\\xb7\\xa2\\xff end\\n"}));
    ASSERT_TRUE(run.StartYsendExe());

    run.ExpectTransferredToDevsim(payload);
    EXPECT_TRUE(WaitForOutput(run.ysend, kDoneLineGbk + bootLog, kOutputTimeout))
        << run.ysend.output;
}

// A scripted run: settings from the command line, no Config.ini written,
// and the exit code reaches the caller (0 after -m 0, 3 for a usage error,
// reported on standard error).
TEST(WineTest, CommandLineRunExitsWithItsCode) {
    {
        WineRun run;
        const std::string payload = Payload(1300);
        ASSERT_TRUE(WriteWholeFile(run.PathOf("payload.bin"), payload));
        ASSERT_TRUE(run.StartDevsimOn(16));
        ASSERT_TRUE(
            run.StartYsendExe("", {"-p", "COM16", "-b", "115200", "-m", "0", "payload.bin"}));
        run.ExpectTransferredToDevsim(payload);
        EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 0) << run.ysend.output;
        EXPECT_NE(run.ysend.output.find(kDoneLineGbk), std::string::npos) << run.ysend.output;
        EXPECT_FALSE(FileExists(run.PathOf("Config.ini")));
    }
    {
        WineRun run;
        ASSERT_TRUE(run.StartYsendExe("", {"--speed", "9600"}));
        EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 3);
        EXPECT_NE(run.ysend.errorOutput.find("ysend: unknown option --speed\r\n"
                                             "Try 'ysend --help' for more information.\r\n"),
                  std::string::npos)
            << run.ysend.errorOutput;
    }
    {
        WineRun run;
        ASSERT_TRUE(run.StartYsendExe("", {"--version"}));
        EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 0);
        EXPECT_EQ(run.ysend.output, "ysend " YSEND_EXPECTED_VERSION "\r\n");
    }
}

// A board on the network: ysend.exe sets the line through ser2net's RFC 2217
// port over Winsock on loopback.
TEST(WineTest, TransferThroughSer2netRfc2217) {
    WineRun run;
    const std::string payload = Payload(70000);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("payload.bin"), payload));
    const std::string device = run.PathOf("port").string();
    ASSERT_FALSE(
        StartDevsim(run.device, {"--output", run.PathOf("received.bin").string(), "--link", device})
            .empty());
    Process server;
    std::vector<Ser2netConnection> served = {{"telnet(rfc2217)", device, {"chardelay: false"}}};
    ASSERT_TRUE(StartSer2net(server, run.folder.path, served)) << server.output;
    const std::string port = "rfc2217://127.0.0.1:" + std::to_string(served[0].port);
    ASSERT_TRUE(run.StartYsendExe("", {"-p", port, "-b", "115200", "-m", "0", "payload.bin"}));

    run.ExpectTransferredToDevsim(payload);
    EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 0) << run.ysend.output;
    EXPECT_NE(run.ysend.output.find(" on " + port + " at 115200 baud\r\r\n"), std::string::npos)
        << run.ysend.output;
}

// --list reads the registry's HARDWARE\DEVICEMAP\SERIALCOMM. Wine fills that
// key only with the ports its mount manager found (/dev/ttyS*), not with the
// dosdevices/comN links that these tests make, so this test adds two values
// of its own with Wine's reg tool and removes them afterwards. Numbers sort
// as numbers: COM203 before COM1000. Without a device behind them, the
// kernel device name stands in for the friendly name.
TEST(WineTest, ListShowsTheRegistrysComPorts) {
    const std::string key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    auto reg = [&](const std::vector<std::string>& arguments) {
        Process tool;
        ProcessOptions options;
        options.argv = {WINE_PROGRAM_PATH, "reg"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.environment = WineEnvironment();
        if (!StartProcess(tool, options)) {
            return false;
        }
        CloseInput(tool);
        return WaitExit(tool, kOutputTimeout) == 0;
    };
    ASSERT_TRUE(
        reg({"add", key, "/v", "\\Device\\YsendTest1000", "/t", "REG_SZ", "/d", "COM1000", "/f"}));
    ASSERT_TRUE(
        reg({"add", key, "/v", "\\Device\\YsendTest203", "/t", "REG_SZ", "/d", "COM203", "/f"}));
    WineRun run;
    ASSERT_TRUE(run.StartYsendExe("", {"--list"}));
    EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 0);
    EXPECT_TRUE(reg({"delete", key, "/v", "\\Device\\YsendTest1000", "/f"}));
    EXPECT_TRUE(reg({"delete", key, "/v", "\\Device\\YsendTest203", "/f"}));

    const std::string& list = run.ysend.output;
    const size_t port203 = list.find("COM203         \\Device\\YsendTest203\r\n");
    const size_t port1000 = list.find("COM1000        \\Device\\YsendTest1000\r\n");
    EXPECT_NE(port203, std::string::npos) << list;
    EXPECT_NE(port1000, std::string::npos) << list;
    EXPECT_LT(port203, port1000) << list;
}

// What Wine's console shows on a terminal as plain text: its control
// sequences dropped, except cursor moves to the right, which it draws in
// place of spaces.
std::string ShownOnConsole(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') {
            plain += text[i];
            continue;
        }
        size_t end = i + 2;
        while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) {
            ++end;
        }
        if (end < text.size() && text[end] == 'C') {
            const std::string count = text.substr(i + 2, end - i - 2);
            plain.append(count.empty() ? 1 : std::stoul(count), ' ');
        }
        i = end;
    }
    return plain;
}

// Terminal mode in a console: Wine gives ysend.exe one when it runs in a
// terminal, here a pseudo-terminal of its own. The keys arrive one by one,
// Ctrl-T s sends, Ctrl-T q quits with the transfer's code. (Under Wine,
// Ctrl-C still becomes a control event, so it is not typed here.)
TEST(WineTest, TerminalModeOnAConsole) {
    WineRun run;
    const std::string payload = Payload(5000);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("payload.bin"), payload));
    ASSERT_TRUE(run.StartDevsimOn(21, {"--c-interval-ms", "500", "-v"}));
    ProcessOptions options;
    options.argv = {
        WINE_PROGRAM_PATH, YSEND_WINDOWS_EXE_PATH, "-t", "--no-autostart", "-p", "COM21", "-b",
        "115200",          "payload.bin"};
    options.workingDirectory = run.folder.path;
    options.environment = WineEnvironment();
    options.onTerminal = true;
    ASSERT_TRUE(StartProcess(run.ysend, options));
    const auto shown = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kOutputTimeout;
        while (ShownOnConsole(run.ysend.output).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            PumpOutput(run.ysend, milliseconds(100));
        }
        return true;
    };
    ASSERT_TRUE(shown("Terminal on COM21 at 115200 baud: Ctrl-T s sends payload.bin"))
        << run.ysend.output;
    ASSERT_TRUE(WriteInput(run.ysend, "ab\r"));
    EXPECT_TRUE(WaitForOutput(run.device, "stray byte 0x0D", kOutputTimeout)) << run.device.output;
    EXPECT_NE(run.device.output.find("stray byte 0x61"), std::string::npos) << run.device.output;
    ASSERT_TRUE(WriteInput(run.ysend, "\x14s"));
    run.ExpectTransferredToDevsim(payload);
    ASSERT_TRUE(shown("The amount of data sent: 4 KB (100%)")) << run.ysend.output;
    ASSERT_TRUE(WriteInput(run.ysend, "\x14q"));
    EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 0) << run.ysend.output;
}

} // namespace

namespace {

// The Windows build's EscapeCommFunction reaches Wine's serial layer, which
// sets the tty's modem lines: a pseudo-terminal has none, so the step fails
// as a port error naming the line, as on Linux.
TEST(WineTest, AModemLineStepOnAPortWithoutThem) {
    WineRun run;
    run.PrepareSettings("COM27", 100);
    ASSERT_TRUE(run.StartDevsimOn(27, {"--no-c"}));
    ASSERT_TRUE(run.StartYsendExe(
        "", {"-p", "COM27", "-b", "115200", "--dtr", "on", "-m", "0", "payload.bin"}));
    EXPECT_EQ(WaitExit(run.ysend, kTransferTimeout), 4) << run.ysend.output;
    EXPECT_NE(
        run.ysend.output.find("SetUARTModemLine: Fail to raise DTR on COM27 with error code ("),
        std::string::npos)
        << run.ysend.output;
}

} // namespace
