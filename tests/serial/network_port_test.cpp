// The serial link on a port served on the network, over the fake sockets:
// what an open that fails reports, the server's refusal, and a port that
// other clients take away.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
