// The serial link on a port served on the network, over the fake sockets:
// what an open that fails reports, the server's refusal, and a port that
// other clients take away.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "hint_lines.h"
#include "hints.h"
#include "serial_port.h"

namespace {

class NetworkPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetFakePlatform();
        serialPort = SerialPort();
        for (Setting setting : {SETTING_PORT, SETTING_BAUD, SETTING_FILE}) {
            SetSettingDefaulted(setting, false);
        }
    }

    // Runs InitUART and returns what it printed; halted tells whether it halted.
    std::string Init(const char* name, bool* halted) {
        testing::internal::CaptureStdout();
        *halted = false;
        try {
            InitUART(name, 115200);
        } catch (const HaltCalled&) {
            *halted = true;
        }
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(NetworkPortTest, ConnectsToTheHostAndPortOfTheName) {
    for (const char* name : {"tcp://board7.lab:2001", "socket://[fe80::1%eth0]:2001"}) {
        ResetFakePlatform();
        serialPort = SerialPort();
        bool halted;
        EXPECT_EQ(Init(name, &halted), "") << name;
        EXPECT_FALSE(halted);
        EXPECT_STREQ(serialPort.portName, name);
        EXPECT_TRUE(LineSetByServer());
        EXPECT_EQ(fakePlatform.openSockets, 1);
        EXPECT_TRUE(fakePlatform.openPaths.empty());
    }
    EXPECT_EQ(fakePlatform.connects, (std::vector<std::string>{"fe80::1%eth0 2001"}));
}

TEST_F(NetworkPortTest, RawBytesPassUnchangedBothWays) {
    bool halted;
    Init("tcp://board:2001", &halted);
    const std::string bytes("\xFF\xFF\x00\r\n\xFF", 6);
    fakePlatform.receives.push_back({FakeReceive::DATA, bytes});
    std::string received;
    uint8_t byte;
    while (ReadUART(&byte) == 1) {
        received.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(WriteUART(reinterpret_cast<const uint8_t*>(bytes.data()), 6), 6u);
    EXPECT_EQ(fakePlatform.sent, (std::vector<std::string>{bytes}));
}

// Each reason a connection does not come about: the open message with the
// system's error code, and the hint that fits.
TEST_F(NetworkPortTest, ConnectFailuresHaltWithTheirCodeAndHint) {
    struct Case {
        NetError error;
        std::string hint;
    };
    const Case cases[] = {
        {{NET_NAME_UNKNOWN, -2}, HINT_HOST_UNKNOWN},
        {{NET_REFUSED, 111}, HINT_CONNECTION_REFUSED},
        {{NET_UNREACHABLE, 113},
         "hint: the host cannot be reached or did not answer within 5 s: check the address and "
         "the network\r\n"},
        {{NET_CONNECT_TIMED_OUT, 110},
         "hint: the host cannot be reached or did not answer within 5 s: check the address and "
         "the network\r\n"},
        {{NET_CONNECT_FAILED, 24}, ""},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        fakePlatform.connectFails = true;
        fakePlatform.connectError = c.error;
        bool halted;
        EXPECT_EQ(Init("tcp://board:2001", &halted),
                  "InitUART: Fail to open target port tcp://board:2001 with error code (" +
                      std::to_string(c.error.code) + ")\r\n" + c.hint);
        EXPECT_TRUE(halted);
        EXPECT_EQ(fakePlatform.openSockets, 0);
    }
}

// A server that closes at once refuses: what it said is shown, without
// control bytes and at most 200 bytes of it; without a word, the code of a
// reset connection.
TEST_F(NetworkPortTest, ServerThatClosesAtOnceRefusesTheOpen) {
    struct Case {
        std::string said;
        std::string message;
    };
    const std::string open = "InitUART: Fail to open target port tcp://board:2001";
    const Case cases[] = {
        {"Port already in use\r\n", open + ", the server said: Port already in use\r\n"},
        {"Device open failure:\tValue\x1B[0m or file not found\r\n\x7F",
         open + ", the server said: Device open failure:Value[0m or file not found\r\n"},
        {std::string(300, 'x'), open + ", the server said: " + std::string(200, 'x') + "\r\n"},
        {"", open + " with error code (104)\r\n"},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        if (!c.said.empty()) {
            fakePlatform.receives.push_back({FakeReceive::DATA, c.said});
        }
        fakePlatform.receives.push_back({FakeReceive::CLOSED, ""});
        bool halted;
        EXPECT_EQ(Init("tcp://board:2001", &halted), c.message + HINT_SERVER_CLOSED);
        EXPECT_TRUE(halted);
        EXPECT_EQ(fakePlatform.openSockets, 0);
    }
}

// A port that other clients can take (ser2net's kickolduser) and that drops
// again within 5 s of coming back is given up: the wait ends at once. A
// drop after a longer stay is waited for again.
TEST_F(NetworkPortTest, PortDroppedSoonAfterItCameBackIsGivenUp) {
    bool halted;
    Init("tcp://board:2001", &halted);
    uint8_t byte;
    testing::internal::CaptureStdout();
    // Dropped; the immediate reopen fails; the wait brings it back.
    fakePlatform.receives.push_back({FakeReceive::FAILURE, ""});
    fakePlatform.connectFails = true;
    EXPECT_EQ(ReadUART(&byte), 0u);
    EXPECT_EQ(WaitForLostPort(), 1);
    // Dropped after 6 s: the immediate reopen works.
    fakePlatform.nowMs += 6000;
    fakePlatform.receives.push_back({FakeReceive::FAILURE, ""});
    EXPECT_EQ(ReadUART(&byte), 0u);
    EXPECT_FALSE(serialPort.portLost);
    // Dropped again at once: given up.
    fakePlatform.nowMs += 1000;
    fakePlatform.receives.push_back({FakeReceive::FAILURE, ""});
    EXPECT_EQ(ReadUART(&byte), 0u);
    EXPECT_TRUE(serialPort.portGivenUp);
    EXPECT_EQ(WaitForLostPort(), -1);
    const std::string drop =
        "ReadUART: Fail to read serial port\r\nReadUART: Retry...\r\nClose port: "
        "tcp://board:2001\r\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              drop +
                  "InitUART: Fail to open target port tcp://board:2001 with error code (111)\r\n"
                  "Waiting for tcp://board:2001 to come back (Ctrl-C ends)...\r\n"
                  "tcp://board:2001 is back\r\n" +
                  drop + drop +
                  "tcp://board:2001 closed again within 5 s of coming back: another client may "
                  "be taking the port\r\n");
    EXPECT_EQ(fakePlatform.openSockets, 0);
    EXPECT_EQ(fakePlatform.connects.size(), 4u);
}

// A local port is never given up: a board may well reset twice in a row.
TEST_F(NetworkPortTest, LocalPortDroppedSoonAfterItCameBackIsReopened) {
    bool halted;
    Init("/dev/ttyUSB0", &halted);
    EXPECT_FALSE(LineSetByServer());
    uint8_t byte;
    testing::internal::CaptureStdout();
    for (int drop = 0; drop < 3; ++drop) {
        fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
        EXPECT_EQ(ReadUART(&byte), 0u);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(serialPort.portLost);
    EXPECT_FALSE(serialPort.portGivenUp);
}

// RFC 2217 from here on.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// ser2net's first words, as it says them to every client.
const std::string GREETING = Bytes(
    {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44});

std::string Answer(int command, std::initializer_list<int> value) {
    std::string bytes = Bytes({IAC, SB, 44, command});
    for (int byte : value) {
        bytes += byte == 0xFF ? Bytes({IAC, IAC}) : Bytes({byte});
    }
    return bytes + Bytes({IAC, SE});
}

std::string LineAnswers(int b3, int b2, int b1, int b0, int dataSize = 8) {
    return Answer(101, {b3, b2, b1, b0}) + Answer(102, {dataSize}) + Answer(103, {1}) +
           Answer(104, {1}) + Answer(105, {1});
}

void Receive(const std::string& bytes) {
    fakePlatform.receives.push_back({FakeReceive::DATA, bytes});
}

TEST_F(NetworkPortTest, Rfc2217SetsTheLineThenPurges) {
    Receive(GREETING + "stale");
    Receive(Bytes({IAC, SB, 44, 107, 0x30, IAC, SE}) + LineAnswers(0x00, 0x0E, 0x10, 0x00));
    Receive("old" + Answer(112, {3}));
    testing::internal::CaptureStdout();
    InitUART("RFC2217://board:2217", 921600);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(LineSetByServer());
    const std::vector<std::string> sent = {
        // Our offers, then the answer to the server's WILL ECHO.
        Bytes({IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 44, IAC, DO, 0, IAC, DO, 3}),
        Bytes({IAC, DONT, 1}),
        // The line in one packet: 921600 big-endian, 8 bits, no parity, one
        // stop bit, no flow control.
        Bytes({IAC, SB, 44,  1,   0x00, 0x0E, 0x10, 0x00, IAC, SE,  IAC, SB,  44,
               2,   8,  IAC, SE,  IAC,  SB,   44,   3,    1,   IAC, SE,  IAC, SB,
               44,  4,  1,   IAC, SE,   IAC,  SB,   44,   5,   1,   IAC, SE}),
        Answer(12, {3}),
    };
    EXPECT_EQ(fakePlatform.sent, sent);

    // What came before the purge's answer is gone; 0xFF comes undoubled and
    // goes out doubled; notifications are no data.
    Receive(Bytes({IAC, IAC, 'o', IAC, SB, 44, 106, 0, IAC, SE, 'k'}));
    std::string received;
    uint8_t byte;
    while (ReadUART(&byte) == 1) {
        received.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(received, "\xFFok");
    const uint8_t packet[3] = {0x01, 0xFF, 0xFE};
    EXPECT_EQ(WriteUART(packet, 3), 3u);
    EXPECT_EQ(fakePlatform.sent.back(), Bytes({0x01, 0xFF, 0xFF, 0xFE}));
}

// Every way the line can fail to be set: the configuration failure, with
// the hint that fits.
TEST_F(NetworkPortTest, Rfc2217LineNotSetIsTheConfigurationFailure) {
    struct Case {
        const char* what;
        std::vector<std::string> receives; // each a read of its own; then silence
        int32_t baudRate;
        std::string hint;
    };
    const std::string configFailure = "InitUART: Fail to config serial port\r\n";
    const Case cases[] = {
        {"another rate",
         {GREETING, LineAnswers(0x00, 0x00, 0xE1, 0x00)},
         921600,
         "hint: asked for 921600 baud, the port runs at 57600\r\n"},
        {"another data size",
         {GREETING, LineAnswers(0x00, 0x01, 0xC2, 0x00, 7)},
         115200,
         HINT_LINE_SETTINGS_REFUSED},
        {"a short rate",
         {GREETING, Answer(101, {9}) + LineAnswers(0, 1, 0xC2, 0).substr(10)},
         115200,
         HINT_LINE_SETTINGS_REFUSED},
        {"no answer", {GREETING}, 115200, HINT_NO_RFC2217},
        {"some answers",
         {GREETING, Answer(101, {0x00, 0x01, 0xC2, 0x00})},
         115200,
         HINT_NO_RFC2217},
        {"COM-PORT refused", {Bytes({IAC, DONT, 44})}, 115200, HINT_NO_RFC2217},
        {"not even telnet", {}, 115200, HINT_NO_RFC2217},
        {"a rate of 0 only asks",
         {GREETING, LineAnswers(0, 0, 0, 0)},
         0,
         HINT_LINE_SETTINGS_REFUSED},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        for (const std::string& bytes : c.receives) {
            Receive(bytes);
        }
        testing::internal::CaptureStdout();
        bool halted = false;
        try {
            InitUART("rfc2217://board:2217", c.baudRate);
        } catch (const HaltCalled&) {
            halted = true;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), configFailure + c.hint) << c.what;
        EXPECT_TRUE(halted) << c.what;
        EXPECT_EQ(fakePlatform.openSockets, 0) << c.what;
        // One wait of 3 s in all, however the answers came.
        EXPECT_LE(fakePlatform.nowMs, 1000u + 3000u) << c.what;
    }
}

TEST_F(NetworkPortTest, Rfc2217RateWithinTwoPercentIsTaken) {
    Receive(GREETING);
    Receive(LineAnswers(0x00, 0x01, 0xC1, 0x38)); // 115000 for 115200
    Receive(Answer(112, {3}));
    bool halted;
    EXPECT_EQ(Init("rfc2217://board:2217", &halted), "");
    EXPECT_FALSE(halted);
}

TEST_F(NetworkPortTest, Rfc2217RefusalAndUnansweredPurge) {
    struct Case {
        const char* what;
        std::vector<FakeReceive> receives;
        std::string output;
    };
    const Case cases[] = {
        {"the port is busy",
         {{FakeReceive::DATA, GREETING + "Port already in use\r\n"}, {FakeReceive::CLOSED, ""}},
         "InitUART: Fail to open target port rfc2217://board:2217, the server said: Port already "
         "in use\r\n" +
             std::string(HINT_SERVER_CLOSED)},
        {"the purge is not answered",
         {{FakeReceive::DATA, GREETING}, {FakeReceive::DATA, LineAnswers(0, 1, 0xC2, 0)}},
         "InitUART: Fail to clear serial port send buffer\r\n" +
             std::string(HINT_RFC2217_SERVER_SILENT)},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        fakePlatform.receives.assign(c.receives.begin(), c.receives.end());
        bool halted;
        EXPECT_EQ(Init("rfc2217://board:2217", &halted), c.output) << c.what;
        EXPECT_TRUE(halted) << c.what;
        EXPECT_EQ(fakePlatform.openSockets, 0) << c.what;
    }
}

// A new rate in the middle of a run: SET-BAUDRATE alone, then its answer;
// the device's bytes that came before and with the answer stay for the
// reads, and a reopen asks for the new rate.
TEST_F(NetworkPortTest, Rfc2217ChangesTheRateAndKeepsWhatArrived) {
    Receive(GREETING);
    Receive(LineAnswers(0x00, 0x01, 0xC2, 0x00));
    Receive(Answer(112, {3}));
    bool halted;
    ASSERT_EQ(Init("rfc2217://board:2217", &halted), "");
    Receive("## Switch baudrate to 921600 bps and press ENTER ...\r\n");
    uint8_t byte = 0;
    ASSERT_EQ(ReadUART(&byte), 1u); // one byte read; the rest waits in the buffer
    const size_t sentBefore = fakePlatform.sent.size();
    Receive("more" + Answer(101, {0x00, 0x0E, 0x10, 0x00}) + "!");

    testing::internal::CaptureStdout();
    EXPECT_EQ(SetUARTBaudRate(921600), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(fakePlatform.sent.size(), sentBefore + 1);
    EXPECT_EQ(fakePlatform.sent.back(), Bytes({IAC, SB, 44, 1, 0x00, 0x0E, 0x10, 0x00, IAC, SE}));
    EXPECT_EQ(serialPort.baudRate, 921600);
    std::string received(1, static_cast<char>(byte));
    while (ReadUART(&byte) == 1) {
        received.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(received, "## Switch baudrate to 921600 bps and press ENTER ...\r\nmore!");
}

// A refused rate: the server is asked for the old one again, unless it left
// the request unanswered.
TEST_F(NetworkPortTest, Rfc2217RateChangeRefusedOrUnanswered) {
    struct Case {
        const char* what;
        std::vector<std::string> receives;
        std::string output;
        bool putBack;
    };
    const std::string failure = "SetUARTBaudRate: Fail to config serial port\r\n";
    const Case cases[] = {
        {"another rate",
         {Answer(101, {0x00, 0x01, 0xC2, 0x00})},
         failure + "hint: asked for 921600 baud, the port runs at 115200\r\n",
         true},
        // It answered the line settings at the open: it speaks RFC 2217,
        // and has gone silent since.
        {"no answer", {}, failure + HINT_RFC2217_SERVER_SILENT, false},
        {"a short answer", {Answer(101, {9})}, failure + HINT_LINE_SETTINGS_REFUSED, true},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        serialPort = SerialPort();
        Receive(GREETING);
        Receive(LineAnswers(0x00, 0x01, 0xC2, 0x00));
        Receive(Answer(112, {3}));
        bool halted;
        ASSERT_EQ(Init("rfc2217://board:2217", &halted), "") << c.what;
        for (const std::string& bytes : c.receives) {
            Receive(bytes);
        }
        const uint64_t start = fakePlatform.nowMs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetUARTBaudRate(921600), 0) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.what;
        EXPECT_EQ(serialPort.baudRate, 115200) << c.what;
        const std::string askedAgain = Bytes({IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE});
        EXPECT_EQ(fakePlatform.sent.back() == askedAgain, c.putBack) << c.what;
        EXPECT_EQ(fakePlatform.openSockets, 1) << c.what;
        EXPECT_LE(fakePlatform.nowMs - start, 3000u) << c.what;
    }
}

// Which names stand for a port whose rate ysend can change during a run.
TEST(PortRateCanChange, AllButRawNetworkPorts) {
    EXPECT_TRUE(PortRateCanChange("COM3"));
    EXPECT_TRUE(PortRateCanChange("/dev/ttyUSB0"));
    EXPECT_TRUE(PortRateCanChange("rfc2217://board:2217"));
    EXPECT_FALSE(PortRateCanChange("tcp://board:2001"));
    EXPECT_FALSE(PortRateCanChange("SOCKET://board:2001"));
    // Not a port at all: its open says so.
    EXPECT_TRUE(PortRateCanChange("tcp://board"));
}

} // namespace
