// Terminal mode's keys: the command prefix, the keys kept from the device
// during a transfer, and when the device's output asks for a file, all on
// a clock that the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "terminal_keys.h"

namespace {

// One thing that happens at a time (in milliseconds).
struct Step {
    int64_t at;
    char kind;         // 't' typed, 'd' device output, 'a' autostart due?, 'r' request seen?,
                       // '<' a transfer starts, '>' it ends, 'w' a transfer starts that
                       // awaits the receiver's request, 'k' the receiver asks
    std::string bytes; // for 't' and 'd'
};

struct KeyCase {
    const char* name;
    bool autostart;
    std::vector<Step> steps;
    // What came out, in order: bytes for the device (controls as ^X),
    // commands in brackets, and for 'a' and 'r' "{auto}" or "{seen}" when
    // true, "{-}" when not.
    const char* transcript;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Shown(int byte) {
    if (byte < 0x20) {
        return std::string("^") + static_cast<char>(byte + '@');
    }
    return std::string(1, static_cast<char>(byte));
}

std::string PlayKeys(const KeyCase& c) {
    static const char* const COMMANDS[] = {"", "[send]", "[quit]", "[help]", "[cancel]"};
    TerminalKeys keys;
    StartTerminalKeys(&keys, c.autostart);
    std::string transcript;
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case 't':
            for (char key : step.bytes) {
                int deviceByte = -1;
                const TerminalCommand command =
                    TerminalKeyTyped(&keys, static_cast<uint8_t>(key), step.at, &deviceByte);
                if (deviceByte >= 0) {
                    transcript += Shown(deviceByte);
                }
                transcript += COMMANDS[command];
            }
            break;
        case 'd':
            for (char byte : step.bytes) {
                TerminalDeviceByte(&keys, static_cast<uint8_t>(byte), step.at);
            }
            break;
        case 'a':
            transcript += TerminalAutostartDue(&keys, step.at) ? "{auto}" : "{-}";
            break;
        case 'r':
            transcript += TerminalRequestSeen(&keys, step.at) ? "{seen}" : "{-}";
            break;
        case '<':
            TerminalTransferStarts(&keys, false);
            break;
        case 'w':
            TerminalTransferStarts(&keys, true);
            break;
        case 'k':
            TerminalReceiverAsked(&keys);
            break;
        case '>':
            TerminalTransferEnds(&keys);
            break;
        default:
            ADD_FAILURE() << "unknown step kind " << step.kind;
        }
    }
    return transcript;
}

const std::string CTRL_C = "\x03";
const std::string CTRL_T = "\x14";

const KeyCase CASES[] = {
    // Keys outside a transfer.
    {"KeysGoToTheDeviceAsTyped", true, {{0, 't', "ls -l\r"}}, "ls -l^M"},
    {"CtrlCGoesToTheDevice", true, {{0, 't', "a" + CTRL_C + "b"}}, "a^Cb"},
    {"CtrlTSends", true, {{0, 't', CTRL_T + "s"}}, "[send]"},
    {"CtrlTCapitalSSends", true, {{0, 't', CTRL_T + "S"}}, "[send]"},
    {"CtrlTQuits", true, {{0, 't', CTRL_T + "q"}, {1, 't', CTRL_T + "Q"}}, "[quit][quit]"},
    {"CtrlTQuestionMarkHelps", true, {{0, 't', CTRL_T + "?"}}, "[help]"},
    {"CtrlTTwiceSendsOne", true, {{0, 't', "a" + CTRL_T + CTRL_T + "b"}}, "a^Tb"},
    {"CtrlTAndAnyOtherKeyIsDropped", true, {{0, 't', "a" + CTRL_T + "xb" + CTRL_T + "\r"}}, "ab"},
    {"CtrlTAndItsKeyMayComeApart", true, {{0, 't', CTRL_T}, {2000, 't', "s"}}, "[send]"},
    {"CtrlTCtrlCIsNoCommand", true, {{0, 't', CTRL_T + CTRL_C + "x"}}, "x"},
    // During a transfer nothing reaches the device.
    {"KeysAreKeptFromTheDeviceDuringATransfer",
     true,
     {{0, '<', ""}, {1, 't', "abc\r" + CTRL_T + CTRL_T + CTRL_T + "s"}},
     ""},
    {"CtrlCCancelsATransfer", true, {{0, '<', ""}, {1, 't', "x" + CTRL_C}}, "[cancel]"},
    {"CtrlTQCancelsATransfer", true, {{0, '<', ""}, {1, 't', CTRL_T + "q"}}, "[cancel]"},
    {"CtrlTCtrlCCancelsATransfer", true, {{0, '<', ""}, {1, 't', CTRL_T + CTRL_C}}, "[cancel]"},
    {"HelpDuringATransfer", true, {{0, '<', ""}, {1, 't', CTRL_T + "?"}}, "[help]"},
    {"PrefixTypedBeforeTheTransferStillCounts",
     true,
     {{0, 't', CTRL_T}, {1, '<', ""}, {2, 't', "q"}},
     "[cancel]"},
    // Until the receiver asks, keys still go to the device, so that the
    // command that makes it ask can be typed; Ctrl-T q cancels meanwhile.
    {"KeysGoToTheDeviceUntilTheReceiverAsks",
     true,
     {{0, 'w', ""},
      {1, 't', "loady\r" + CTRL_C + CTRL_T + CTRL_T + CTRL_T + "s" + CTRL_T + "?"},
      {2, 'k', ""},
      {3, 't', "abc" + CTRL_T + CTRL_T + CTRL_C}},
     "loady^M^C^T[help][cancel]"},
    {"CtrlTQCancelsTheWaitForTheRequest",
     true,
     {{0, 'w', ""}, {1, 't', "x" + CTRL_T + "q"}},
     "x[cancel]"},
    {"KeysGoAgainAfterTheTransfer",
     true,
     {{0, '<', ""}, {1, 't', "a"}, {2, '>', ""}, {3, 't', "b" + CTRL_C}},
     "b^C"},
    // A request: a 'C' after a line end, alone for 200 ms.
    {"RequestAfterALineStartsAfter200Ms",
     true,
     {{0, 'd', "## Ready for binary (ymodem) download\r\n"},
      {10, 'd', "C"},
      {209, 'a', ""},
      {210, 'a', ""}},
     "{-}{auto}"},
    {"RequestAfterALoneLineFeed", true, {{0, 'd', "Waiting\nC"}, {300, 'a', ""}}, "{auto}"},
    {"RequestAfterALoneCarriageReturn", true, {{0, 'd', "Waiting\rC"}, {300, 'a', ""}}, "{auto}"},
    {"CInsideALineIsText", true, {{0, 'd', "=> C"}, {1000, 'a', ""}}, "{-}"},
    {"CFollowedByTextIsText",
     true,
     {{0, 'd', "\r\nC"}, {100, 'd', "ommand?"}, {1000, 'a', ""}},
     "{-}"},
    {"CFollowedByALineEndIsText",
     true,
     {{0, 'd', "\r\nC"}, {199, 'd', "\r\n"}, {500, 'a', ""}},
     "{-}"},
    {"RepeatedRequestsWithoutLineEnds",
     true,
     {{0, 'd', "\nC"}, {4750, 'd', "C"}, {4949, 'a', ""}, {9500, 'd', "C"}, {9700, 'a', ""}},
     "{-}{auto}"},
    {"TheTerminalsStartIsALineStart", true, {{0, 'd', "C"}, {200, 'a', ""}}, "{auto}"},
    // The user's own 'C', echoed by the device, is no request.
    {"TypedCEchoedIsNoRequest",
     true,
     {{0, 'd', "menu\r\n"}, {100, 't', "C"}, {105, 'd', "C"}, {2000, 'a', ""}},
     "C{-}"},
    {"TypedCEchoedAtTheStartIsNoRequest",
     true,
     {{0, 't', "C"}, {3, 'd', "C"}, {500, 'a', ""}},
     "C{-}"},
    {"ARequestJustUnderASecondAfterATypedC",
     true,
     {{0, 't', "C"}, {10, 'd', "\r\n"}, {999, 'd', "C"}, {1500, 'a', ""}},
     "C{-}"},
    {"ARequestASecondAfterATypedC",
     true,
     {{0, 't', "C"}, {10, 'd', "\r\n"}, {1000, 'd', "C"}, {1200, 'a', ""}},
     "C{auto}"},
    {"TheDevicesNextRequestAfterAnEchoCounts",
     true,
     {{0, 'd', "\r\n"}, {100, 't', "C"}, {105, 'd', "C"}, {1500, 'd', "C"}, {1700, 'a', ""}},
     "C{auto}"},
    {"ACTypedWhileARequestWaitsWithdrawsIt",
     true,
     {{0, 'd', "\nC"}, {100, 't', "C"}, {300, 'a', ""}},
     "C{-}"},
    {"ALowerCaseCTypedDoesNotCount",
     true,
     {{0, 't', "c"}, {10, 'd', "\r\nC"}, {210, 'a', ""}},
     "c{auto}"},
    {"OtherKeysTypedDoNotWithdrawARequest",
     true,
     {{0, 'd', "\nC"}, {100, 't', "x"}, {200, 'a', ""}},
     "x{auto}"},
    // Ctrl-T s takes a request that came up to a second before.
    {"CtrlTSTakesARecentRequest",
     true,
     {{0, 'd', "\r\nC"}, {150, 'r', ""}, {150, 't', CTRL_T + "s"}},
     "{seen}[send]"},
    {"NoAutostartStillSeesTheRequest",
     false,
     {{0, 'd', "\r\nC"}, {300, 'a', ""}, {1000, 'r', ""}, {1001, 'r', ""}},
     "{-}{seen}{-}"},
    {"TextAfterTheCIsNoRequestForCtrlTS",
     true,
     {{0, 'd', "\r\nC"}, {50, 'd', "x"}, {60, 'r', ""}},
     "{-}"},
    {"AnEchoIsNoRequestForCtrlTS", false, {{0, 't', "C"}, {5, 'd', "C"}, {10, 'r', ""}}, "C{-}"},
    // Around a transfer.
    {"NoRequestDuringATransfer",
     true,
     {{0, 'd', "\nC"}, {1, '<', ""}, {300, 'a', ""}, {300, 'r', ""}},
     "{-}{-}"},
    {"AfterATransferALineEndMustComeFirst",
     true,
     {{0, '<', ""},
      {10, '>', ""},
      {20, 'd', "C"},
      {300, 'a', ""},
      {4000, 'd', "C"},
      {4300, 'a', ""},
      {5000, 'd', "\r\n## Ready\r\n"},
      {5100, 'd', "C"},
      {5300, 'a', ""}},
     "{-}{-}{auto}"},
};

class TerminalKeysTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TerminalKeysTable, GivesTheBytesAndCommands) {
    EXPECT_EQ(PlayKeys(GetParam()), GetParam().transcript);
}

std::string CaseName(const ::testing::TestParamInfo<KeyCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalKeysTable, ::testing::ValuesIn(CASES), CaseName);

} // namespace

namespace {

// rz started on the board: its ZRINIT announces ZMODEM, which a transfer
// takes for a second, once.
TEST(TerminalAnnouncement, RzStartingIsSeenOnceAndForASecond) {
    const std::string zrinit = "**\x18"
                               "B0100000023be50\r\x8a\x11";
    struct Case {
        const char* name;
        std::string output; // the device's, at 1000 ms
        int64_t askedAt;
        bool transferBetween; // a transfer started and ended before the question
        bool seen;
    } cases[] = {
        {"rz's echo and its ZRINIT", "rz\r\n" + zrinit, 1000, false, true},
        {"asked a second later", zrinit, 2000, false, true},
        {"asked too late", zrinit, 2001, false, false},
        {"taken by a transfer", zrinit, 1000, true, false},
        {"text with stars", "** build done **\r\n", 1000, false, false},
    };
    for (const Case& c : cases) {
        TerminalKeys keys;
        StartTerminalKeys(&keys, true);
        for (char byte : c.output) {
            TerminalDeviceByte(&keys, static_cast<uint8_t>(byte), 1000);
        }
        if (c.transferBetween) {
            TerminalTransferStarts(&keys, false);
            TerminalTransferEnds(&keys);
        }
        TransferProtocol protocol = PROTOCOL_YMODEM;
        EXPECT_EQ(TerminalAnnouncementSeen(&keys, c.askedAt, &protocol), c.seen) << c.name;
        if (c.seen) {
            EXPECT_EQ(protocol, PROTOCOL_ZMODEM) << c.name;
        }
        // No 'C' came: the YMODEM autostart stays off.
        EXPECT_FALSE(TerminalAutostartDue(&keys, c.askedAt)) << c.name;
    }
}

} // namespace
