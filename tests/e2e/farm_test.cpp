// What a board farm drives ysend with, end to end: --json's events (every
// line parses, in order, and the result says how the run ended), DTR and
// RTS as steps against devsim's RFC 2217 server (a reset, the countdown
// caught and the transfer in one run), the refusals of ports without modem
// lines, and --port-wait on a port that appears late.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(60000);

// Every line is a JSON object with a string "event" and a number "t" that
// never goes back, and the last one is the result: python3's json module
// says so, or says which line is wrong.
const char CHECK_EVENTS[] = R"(
import json, sys
last = 0.0
kinds = []
for number, line in enumerate(open(sys.argv[1], encoding='utf-8'), 1):
    if not line.endswith('\n'):
        sys.exit('line %d has no line feed' % number)
    event = json.loads(line)
    if not isinstance(event, dict) or not isinstance(event.get('event'), str):
        sys.exit('line %d has no event: %s' % (number, line))
    t = event.get('t')
    if not isinstance(t, (int, float)) or t < last:
        sys.exit('line %d: t %r after %r' % (number, t, last))
    last = t
    kinds.append(event['event'])
if not kinds or kinds[-1] != 'result' or kinds.count('result') != 1:
    sys.exit('the result is not the one last event: %s' % kinds)
print('events ok')
)";

// The events' kinds in their order, each run of one kind once:
// "start dtr pause dtr device wait ...".
std::string KindsInOrder(const std::string& events) {
    static const std::regex kind("^\\{\"event\":\"([a-z-]+)\"");
    std::string kinds;
    std::string last;
    size_t start = 0;
    while (start < events.size()) {
        size_t end = events.find('\n', start);
        end = end == std::string::npos ? events.size() : end;
        std::smatch match;
        const std::string line = events.substr(start, end - start);
        if (std::regex_search(line, match, kind) && match[1] != last) {
            last = match[1];
            kinds += (kinds.empty() ? "" : " ") + last;
        }
        start = end + 1;
    }
    return kinds;
}

// The one line of a kind (the first), or "".
std::string EventLine(const std::string& events, const std::string& kind) {
    const size_t at = events.find("{\"event\":\"" + kind + "\"");
    return at == std::string::npos ? "" : events.substr(at, events.find('\n', at) - at);
}

struct FarmRun {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    bool StartDevice(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"--output", PathOf("received.bin").string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        port = StartDevsim(device, all);
        return !port.empty();
    }

    // ysend with its standard output (the events) apart from its standard
    // error (the lines for people).
    int Run(const std::vector<std::string>& arguments) {
        ProcessOptions options = YsendOptions(dir.path, arguments);
        options.mergeStderr = false;
        if (!StartProcess(ysend, options)) {
            return -2;
        }
        CloseInput(ysend);
        return WaitExit(ysend, EXIT_TIMEOUT);
    }

    // What python3 says of the events.
    std::string CheckEvents() {
        WriteWholeFile(PathOf("events.jsonl"), ysend.output);
        WriteWholeFile(PathOf("check.py"), CHECK_EVENTS);
        Process check;
        ProcessOptions options;
        options.argv = {"python3", PathOf("check.py").string(), PathOf("events.jsonl").string()};
        if (!StartProcess(check, options)) {
            return "python3 did not start";
        }
        WaitExit(check, milliseconds(20000));
        return check.output;
    }

    std::string Report() const {
        return "--- events:\n" + ysend.output + "--- standard error:\n" + ysend.errorOutput +
               "--- devsim:\n" + device.output;
    }
};

// --json on a good transfer: the events in their order, and the lines for
// people on standard error as they were on standard output.
TEST(JsonEvents, ASuccessFromStartToResult) {
    FarmRun run;
    const std::string image = RandomBytes(40000, 35);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), image));
    ASSERT_TRUE(run.StartDevice({"--c-interval-ms", "200", "--baud", "115200"}));
    ASSERT_EQ(run.Run({"-p", run.port, "-b", "115200", "--json", "-m", "0", "--send", "hello\\x01",
                       "app.bin"}),
              0)
        << run.Report();
    EXPECT_EQ(run.CheckEvents(), "events ok\n") << run.Report();
    EXPECT_EQ(KindsInOrder(run.ysend.output), "start send request progress outcome result")
        << run.Report();
    const std::string start = EventLine(run.ysend.output, "start");
    EXPECT_NE(start.find("\"rate\":115200,\"protocol\":\"ymodem\",\"files\":[{\"path\":\"app.bin\","
                         "\"name\":\"app.bin\",\"size\":40000,\"crc32\":\"" +
                         Crc32Hex(image) + "\"}]"),
              std::string::npos)
        << start;
    EXPECT_NE(EventLine(run.ysend.output, "send").find("\"text\":\"hello\\u0001\""),
              std::string::npos);
    // The last progress is the whole file, at most four a second before it.
    const size_t lastProgress = run.ysend.output.rfind("{\"event\":\"progress\"");
    EXPECT_NE(run.ysend.output.find("\"bytes\":40000,\"total\":40000", lastProgress),
              std::string::npos)
        << run.Report();
    EXPECT_NE(EventLine(run.ysend.output, "outcome")
                  .find("\"file\":\"app.bin\",\"result\":\"sent\",\"bytes\":40000"),
              std::string::npos);
    EXPECT_NE(EventLine(run.ysend.output, "result")
                  .find("\"exit\":0,\"reason\":\"sent app.bin, 40000 bytes in "),
              std::string::npos)
        << run.Report();
    EXPECT_NE(run.ysend.errorOutput.find("ysend: sent app.bin, 40000 bytes in "),
              std::string::npos);
    EXPECT_EQ(run.ysend.errorOutput.find("{\"event\""), std::string::npos);
}

// Without --json nothing changes: the lines for people on standard output,
// the same lines as --json puts on standard error (numbers aside), and no
// event anywhere; -q leaves only the events.
TEST(JsonEvents, TheLinesForPeopleStayTheSame) {
    const std::string image = RandomBytes(5000, 36);
    std::string lines[2];
    for (int json = 0; json < 2; ++json) {
        FarmRun run;
        ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), image));
        ASSERT_TRUE(run.StartDevice({"--c-interval-ms", "200", "--linger-ms", "200"}));
        std::vector<std::string> arguments = {"-p", run.port, "-b", "115200", "-m", "1", "app.bin"};
        if (json == 1) {
            arguments.push_back("--json");
        }
        ASSERT_EQ(run.Run(arguments), 0) << run.Report();
        const std::string& people = json == 1 ? run.ysend.errorOutput : run.ysend.output;
        EXPECT_EQ((json == 1 ? run.ysend.output : people).find("{\"event\"") == std::string::npos,
                  json == 0)
            << run.Report();
        lines[json] = std::regex_replace(people, std::regex("[0-9]+"), "N");
    }
    EXPECT_EQ(lines[0], lines[1]);

    FarmRun quiet;
    ASSERT_TRUE(WriteWholeFile(quiet.PathOf("app.bin"), image));
    ASSERT_TRUE(quiet.StartDevice({"--c-interval-ms", "200"}));
    ASSERT_EQ(quiet.Run({"-p", quiet.port, "-b", "115200", "-m", "0", "--json", "-q", "app.bin"}),
              0)
        << quiet.Report();
    EXPECT_EQ(quiet.ysend.errorOutput, "");
    EXPECT_EQ(quiet.CheckEvents(), "events ok\n") << quiet.Report();
}

struct FailureCase {
    const char* name;
    std::vector<std::string> device; // devsim's options
    std::vector<std::string> ysend;  // before FILE
    int exitCode;
    const char* kinds;
    const char* result; // the result's fields after "exit"
};

// Each kind of failure ends with the result that says it, after the file's
// outcome where there was a transfer.
class JsonFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JsonFailure, EndsWithItsResult) {
    const FailureCase& c = GetParam();
    FarmRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), RandomBytes(8000, 37)));
    ASSERT_TRUE(run.StartDevice(c.device));
    std::vector<std::string> arguments = {"-p", run.port, "-b", "115200", "--json", "-m", "0"};
    arguments.insert(arguments.end(), c.ysend.begin(), c.ysend.end());
    arguments.push_back("app.bin");
    ASSERT_EQ(run.Run(arguments), c.exitCode) << run.Report();
    EXPECT_EQ(run.CheckEvents(), "events ok\n") << run.Report();
    EXPECT_EQ(KindsInOrder(run.ysend.output), c.kinds) << run.Report();
    EXPECT_NE(EventLine(run.ysend.output, "result").find(c.result), std::string::npos)
        << run.Report();
}

const FailureCase FAILURES[] = {
    {"NoReceiver",
     {"--no-c"},
     {},
     1,
     "start outcome result",
     "\"exit\":1,\"reason\":\"failed: the device never asked for the file\"}"},
    {"ReceiverCancels",
     {"--c-interval-ms", "200", "--cancel-at-block", "3"},
     {},
     2,
     "start request progress outcome result",
     "\"exit\":2,\"reason\":\"the receiver cancelled\"}"},
    {"TheBoardsCheckFails",
     {"--uboot", "--autoboot-ms", "-1", "--wrong-crc", "--linger-ms", "2000"},
     {"--uboot", "0x40200000"},
     7,
     "start device wait send device request progress outcome device wait send device check "
     "result",
     "\"exit\":7,\"reason\":\"failed: the board's crc32 at 0x40200000 is "},
    {"AWaitThatTimesOut",
     {"--no-c"},
     {"--wait", "U-Boot", "--wait-timeout", "1"},
     6,
     "start wait result",
     "\"exit\":6,\"reason\":\"Text not seen within 1 s: \\\"U-Boot\\\"\"}"},
    {"APortWithoutModemLines",
     {"--no-c"},
     {"--rts", "on"},
     4,
     "start result",
     "\"exit\":4,\"reason\":\"SetUARTModemLine: Fail to raise RTS on "},
};

std::string FailureName(const ::testing::TestParamInfo<FailureCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonFailure, ::testing::ValuesIn(FAILURES), FailureName);

// The check's own event says whether the board's CRC-32 is the file's.
TEST(JsonEvents, TheChecksEventHasBothValues) {
    FarmRun run;
    const std::string image = RandomBytes(3000, 38);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), image));
    ASSERT_TRUE(run.StartDevice({"--uboot", "--autoboot-ms", "-1", "--linger-ms", "2000"}));
    ASSERT_EQ(
        run.Run({"-p", run.port, "-b", "115200", "--json", "--uboot", "0x40200000", "app.bin"}), 0)
        << run.Report();
    EXPECT_NE(EventLine(run.ysend.output, "check")
                  .find(",\"ok\":true,\"address\":\"0x40200000\",\"board\":\"" + Crc32Hex(image) +
                        "\",\"file\":\"" + Crc32Hex(image) + "\"}"),
              std::string::npos)
        << run.Report();
}

// The times devsim's RFC 2217 server logged for each SET-CONTROL, in their
// order: "DTR on" and its seconds.
struct ControlLine {
    std::string what;
    double seconds;
};

std::vector<ControlLine> ControlLines(const std::string& output) {
    static const std::regex line("devsim: control (DTR|RTS) (on|off) at ([0-9.]+) s");
    std::vector<ControlLine> lines;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
        lines.push_back({(*it)[1].str() + " " + (*it)[2].str(), std::stod((*it)[3].str())});
    }
    return lines;
}

std::string Sequence(const std::vector<ControlLine>& lines) {
    std::string text;
    for (const ControlLine& line : lines) {
        text += (text.empty() ? "" : ", ") + line.what;
    }
    return text;
}

// A board whose reset hangs on DTR, behind RFC 2217: ysend pulses DTR for
// 100 ms, catches the countdown of the board that starts again, loads the
// file with loady and checks the board's crc32, all in one run.
TEST(ModemLines, AResetTheCaughtCountdownAndTheTransferInOneRun) {
    FarmRun run;
    const std::string image = RandomBytes(6000, 39);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), image));
    ASSERT_TRUE(run.StartDevice({"--uboot", "--rfc2217", "0", "--autoboot-ms", "1000",
                                 "--linger-ms", "1000", "--expect", run.PathOf("app.bin")}));
    ASSERT_EQ(run.Run({"-p", run.port, "-b", "115200", "--json", "--reset", "dtr", "--wait",
                       "Hit any key to stop autoboot", "--uboot", "0x40200000", "app.bin"}),
              0)
        << run.Report();
    EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 0) << run.Report();
    const std::vector<ControlLine> lines = ControlLines(run.device.output);
    ASSERT_EQ(Sequence(lines), "DTR on, DTR off") << run.Report();
    EXPECT_NEAR(lines[1].seconds - lines[0].seconds, 0.100, 0.020) << run.Report();
    // The board started again at the pulse's end, and the wait after the
    // pulse saw its new countdown.
    EXPECT_NE(run.device.output.find("devsim: reset by DTR at"), std::string::npos);
    EXPECT_EQ(KindsInOrder(run.ysend.output).rfind("start dtr device pause dtr device wait ", 0),
              0u)
        << run.Report();
    EXPECT_NE(run.ysend.output.find("{\"event\":\"check\""), std::string::npos);
}

// dtr-rts, with RTS as the board's reset line: the sequence in its order,
// RTS held 100 ms, DTR (BOOT) held 50 ms after the board left reset; and a
// line moved after the transfer.
TEST(ModemLines, IntoTheBootLoaderInItsOrderAndTimes) {
    FarmRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), RandomBytes(2000, 40)));
    ASSERT_TRUE(run.StartDevice({"--uboot", "--rfc2217", "0", "--reset-line", "rts",
                                 "--autoboot-ms", "2000", "--linger-ms", "1000"}));
    ASSERT_EQ(run.Run({"-p", run.port, "-b", "115200", "--reset", "dtr-rts", "--uboot",
                       "0x40200000", "--after-dtr", "on", "app.bin"}),
              0)
        << run.Report();
    EXPECT_EQ(WaitExit(run.device, EXIT_TIMEOUT), 0) << run.Report();
    const std::vector<ControlLine> lines = ControlLines(run.device.output);
    ASSERT_EQ(Sequence(lines), "DTR off, RTS on, DTR on, RTS off, DTR off, DTR on") << run.Report();
    EXPECT_NEAR(lines[2].seconds - lines[1].seconds, 0.100, 0.020) << run.Report();
    EXPECT_NEAR(lines[4].seconds - lines[3].seconds, 0.050, 0.020) << run.Report();
    EXPECT_NE(run.device.output.find("devsim: reset by RTS at"), std::string::npos);
}

// A pseudo-terminal has no modem lines: the step fails as a port error
// naming the line; raw TCP carries none, refused before anything opens.
TEST(ModemLines, APortWithoutThemIsRefused) {
    FarmRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), "x"));
    ASSERT_TRUE(run.StartDevice({"--no-c"}));
    ASSERT_EQ(
        run.Run({"-p", run.port, "-b", "115200", "--after-rts", "off", "--dtr", "off", "app.bin"}),
        4)
        << run.Report();
    EXPECT_NE(run.ysend.output.find("SetUARTModemLine: Fail to drop DTR on " + run.port +
                                    " with error code ("),
              std::string::npos)
        << run.Report();
    EXPECT_NE(run.ysend.output.find("hint: this port has no modem lines (DTR, RTS)"),
              std::string::npos);

    FarmRun raw;
    ASSERT_TRUE(WriteWholeFile(raw.PathOf("app.bin"), "x"));
    ASSERT_EQ(raw.Run({"-p", "tcp://127.0.0.1:9", "--reset", "rts", "app.bin"}), 3);
    EXPECT_EQ(raw.ysend.errorOutput,
              "ysend: --reset cannot move DTR or RTS of tcp://127.0.0.1:9: raw TCP carries no "
              "modem lines (rfc2217:// does)\nTry 'ysend --help' for more information.\n");
}

// A board whose port appears 2 s after ysend started: one line says that
// ysend waits, and the transfer goes through once the port is there.
TEST(PortWait, APortThatAppearsLate) {
    FarmRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), RandomBytes(3000, 41)));
    const std::string link = run.PathOf("late-port").string();
    ASSERT_TRUE(run.StartDevice({"--link", link, "--link-delay-ms", "2000", "--c-interval-ms",
                                 "200", "--expect", run.PathOf("app.bin").string()}));
    ASSERT_EQ(run.Run({"-p", link, "-b", "115200", "--port-wait", "10", "-m", "0", "app.bin"}), 0)
        << run.Report();
    EXPECT_NE(run.ysend.output.find("Waiting up to 10.0 s for " + link +
                                    " to appear...\r\n"
                                    "Sending app.bin"),
              std::string::npos)
        << run.Report();
    EXPECT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(10000)))
        << run.Report();
}

// A port that never appears fails as without the wait, once the wait is
// over.
TEST(PortWait, APortThatNeverAppears) {
    FarmRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("app.bin"), "x"));
    const std::string missing = run.PathOf("no-such-port").string();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run.Run({"-p", missing, "-b", "115200", "--port-wait", "0.5", "app.bin"}), 4);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(500));
    EXPECT_EQ(run.ysend.output, "Waiting up to 0.5 s for " + missing +
                                    " to appear...\r\n"
                                    "InitUART: Fail to open target port " +
                                    missing +
                                    " with error code (2)\r\n"
                                    "hint: there is no such port: ysend --list shows the serial "
                                    "ports of this computer\r\n");
}

} // namespace
