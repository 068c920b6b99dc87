#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fake_platform.h"
#include "hint_lines.h"
#include "hints.h"
#include "port_holder_posix.h"
#include "port_name.h"
#include "serial_port.h"

namespace {

// The path that this host's name rules give for a name.
std::string PathFor(const char* name) {
    PortAddress address;
    ReadPortName(name, HostPortNameRules(), &address);
    return address.devicePath;
}

class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetFakePlatform();
        serialPort = SerialPort();
        for (Setting setting : {SETTING_PORT, SETTING_BAUD, SETTING_FILE}) {
            SetSettingDefaulted(setting, false);
        }
    }

    // Runs InitUART and returns what it printed; halted tells whether it halted.
    std::string Init(const char* name, int32_t baud, bool* halted) {
        testing::internal::CaptureStdout();
        *halted = false;
        try {
            InitUART(name, baud);
        } catch (const HaltCalled&) {
            *halted = true;
        }
        return testing::internal::GetCapturedStdout();
    }
};

// The link opens whatever path the name rules give, and keeps the name in
// the form those rules store it.
TEST_F(SerialPortTest, OpensThePathTheNameRulesGive) {
    for (const char* name : {"com1", "COM10", "12", "dummy", "com4\r\n", "/dev/ttyUSB0"}) {
        ResetFakePlatform();
        PortAddress address;
        ASSERT_EQ(ReadPortName(name, HostPortNameRules(), &address), PORT_NAME_OK) << name;
        bool halted;
        EXPECT_EQ(Init(name, 115200, &halted), "") << name;
        EXPECT_FALSE(halted) << name;
        ASSERT_EQ(fakePlatform.openPaths.size(), 1u) << name;
        EXPECT_EQ(fakePlatform.openPaths[0], address.devicePath) << name;
        EXPECT_STREQ(serialPort.portName, address.storedName) << name;
        EXPECT_STREQ(serialPort.devicePath, address.devicePath) << name;
    }
}

TEST_F(SerialPortTest, OpensExclusivelyAndSetsTimeoutsMaskAndQueues) {
    bool halted;
    Init("COM3", 115200, &halted);
    ASSERT_FALSE(halted);
    const auto& open = fakePlatform.openArguments;
    EXPECT_EQ(open.desiredAccess, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(open.shareMode, 0u); // no sharing
    EXPECT_EQ(open.securityAttributes, nullptr);
    EXPECT_EQ(open.creationDisposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(open.flagsAndAttributes, 0u); // synchronous I/O
    EXPECT_EQ(open.templateFile, nullptr);
    EXPECT_EQ(fakePlatform.eventMask, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(fakePlatform.inQueueSize, 0x100000u);
    EXPECT_EQ(fakePlatform.outQueueSize, 0x100000u);
    EXPECT_EQ(fakePlatform.timeouts.ReadIntervalTimeout, 50u);
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutConstant, 50u);
    EXPECT_EQ(fakePlatform.timeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(fakePlatform.timeouts.WriteTotalTimeoutConstant, 50u);
    EXPECT_EQ(fakePlatform.purges, (std::vector<DWORD>{PURGE_TXCLEAR, PURGE_RXCLEAR}));
}

// A port that reports every field clear, and one that reports every field
// set: the line fields the link owns come out the same, and every other field
// stays as the port reported it.
TEST_F(SerialPortTest, SetsItsLineFieldsAndKeepsEveryOtherAsReported) {
    for (int fill : {0x00, 0xFF}) {
        SCOPED_TRACE(fill);
        ResetFakePlatform();
        std::memset(&fakePlatform.reportedState, fill, sizeof fakePlatform.reportedState);
        const DCB reported = fakePlatform.reportedState;
        bool halted;
        Init("COM3", 921600, &halted);
        ASSERT_FALSE(halted);
        const DCB& line = fakePlatform.appliedState;
        // Set by the link.
        EXPECT_EQ(line.BaudRate, 921600u);
        EXPECT_EQ(line.fBinary, 1u);
        EXPECT_EQ(line.fParity, 0u);
        EXPECT_EQ(line.fOutxCtsFlow, 0u);
        EXPECT_EQ(line.fOutxDsrFlow, 0u);
        EXPECT_EQ(line.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
        EXPECT_EQ(line.fDsrSensitivity, 0u);
        EXPECT_EQ(line.fNull, 0u);
        EXPECT_EQ(line.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
        EXPECT_EQ(line.ByteSize, 8);
        EXPECT_EQ(line.Parity, NOPARITY);
        EXPECT_EQ(line.StopBits, ONESTOPBIT);
        // Kept as reported.
        EXPECT_EQ(line.DCBlength, reported.DCBlength);
        EXPECT_EQ(line.fTXContinueOnXoff, reported.fTXContinueOnXoff);
        EXPECT_EQ(line.fOutX, reported.fOutX);
        EXPECT_EQ(line.fInX, reported.fInX);
        EXPECT_EQ(line.fErrorChar, reported.fErrorChar);
        EXPECT_EQ(line.fAbortOnError, reported.fAbortOnError);
        EXPECT_EQ(line.fDummy2, reported.fDummy2);
        EXPECT_EQ(line.wReserved, reported.wReserved);
        EXPECT_EQ(line.XonLim, reported.XonLim);
        EXPECT_EQ(line.XoffLim, reported.XoffLim);
        EXPECT_EQ(line.XonChar, reported.XonChar);
        EXPECT_EQ(line.XoffChar, reported.XoffChar);
        EXPECT_EQ(line.ErrorChar, reported.ErrorChar);
        EXPECT_EQ(line.EofChar, reported.EofChar);
        EXPECT_EQ(line.EvtChar, reported.EvtChar);
        EXPECT_EQ(line.wReserved1, reported.wReserved1);
    }
}

TEST_F(SerialPortTest, EachConfigurationFailureHaltsWithItsMessage) {
    struct Case {
        const char* failingCall;
        int purgesBeforeFailure;
        std::string message;
    };
    const Case cases[] = {
        {"SetCommTimeouts", 0, "InitUART: Fail to config serial port timeouts\r\n"},
        {"SetCommMask", 0, "InitUART: Fail to config serial port mask\r\n"},
        {"SetupComm", 0, "InitUART: Fail to set up serial port\r\n"},
        {"GetCommState", 0, "InitUART: Fail to get serial port param\r\n"},
        {"SetCommState", 0,
         "InitUART: Fail to config serial port\r\n" + std::string(HINT_LINE_SETTINGS_REFUSED)},
        {"PurgeComm", 0, "InitUART: Fail to clear serial port send buffer\r\n"},
        {"PurgeComm", 1, "InitUART: Fail to clear serial port read buffer\r\n"},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        fakePlatform.failNextCall = c.failingCall;
        fakePlatform.passesBeforeFailure = c.purgesBeforeFailure;
        bool halted;
        EXPECT_EQ(Init("COM3", 115200, &halted), c.message) << c.failingCall;
        EXPECT_TRUE(halted) << c.failingCall;
    }
}

TEST_F(SerialPortTest, OpenFailureShowsTheNameAsTyped) {
    fakePlatform.failNextCall = "CreateFileA";
    fakePlatform.errorCode = 2;
    bool halted;
    EXPECT_EQ(Init("/dev/ttyUSB7", 115200, &halted),
              "InitUART: Fail to open target port /dev/ttyUSB7 with error code (2)\r\n" +
                  std::string(HINT_NO_SUCH_PORT));
    EXPECT_TRUE(halted);
}

// When the name stands for another path (COM7 for /dev/ttyS6 on Linux),
// the hint names the path tried; the message keeps the name as typed.
TEST_F(SerialPortTest, OpenFailureHintNamesThePathTriedForTheName) {
    PortAddress address;
    ASSERT_EQ(ReadPortName("com7", HostPortNameRules(), &address), PORT_NAME_OK);
    const std::string tried = "the path tried for com7 was " + std::string(address.devicePath);
    struct Case {
        DWORD errorCode;
        std::string hint;
    };
    const std::string noSuchPort = HINT_NO_SUCH_PORT;
    const Case cases[] = {
        {ENOENT, noSuchPort.substr(0, noSuchPort.size() - 2) + "; " + tried + "\r\n"},
        {EIO, "hint: " + tried + "\r\n"},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        fakePlatform.failNextCall = "CreateFileA";
        fakePlatform.errorCode = c.errorCode;
        bool halted;
        EXPECT_EQ(Init("com7", 115200, &halted),
                  "InitUART: Fail to open target port com7 with error code (" +
                      std::to_string(c.errorCode) + ")\r\n" + c.hint);
        EXPECT_TRUE(halted);
    }
}

// When the open found which program holds the port, the hint names it and
// the path it has open, which also says which path the name stood for.
TEST_F(SerialPortTest, HeldPortHintNamesTheProgramThatHoldsIt) {
    for (const char* name : {"/dev/ttyUSB0", "com7"}) {
        SCOPED_TRACE(name);
        ResetFakePlatform();
        fakePlatform.failNextCall = "CreateFileA";
        fakePlatform.errorCode = EBUSY;
        lastPortHolder = {true, 4711, "socat", "/dev/ttyUSB0"};
        bool halted;
        EXPECT_EQ(Init(name, 115200, &halted),
                  "InitUART: Fail to open target port " + std::string(name) +
                      " with error code (16)\r\nhint: socat (pid 4711) has /dev/ttyUSB0 open; "
                      "close it first\r\n");
        EXPECT_TRUE(halted);
    }
    lastPortHolder = PortHolder();
}

// One hint at most, the most specific: a setting that Config.ini lacked
// explains the failure better than the system's error code does.
TEST_F(SerialPortTest, StartUpFailuresGetTheMostSpecificHint) {
    struct Case {
        const char* what;
        const char* failingCall;
        DWORD errorCode;
        bool portDefaulted;
        bool baudDefaulted;
        const char* firstLine;
        const char* hint; // "" for none
    };
    const char* const openFailure =
        "InitUART: Fail to open target port /dev/ttyUSB3 with error code";
    const char* const configFailure = "InitUART: Fail to config serial port\r\n";
    const Case cases[] = {
        {"no such port", "CreateFileA", ENOENT, false, false, openFailure, HINT_NO_SUCH_PORT},
        {"no device behind the node", "CreateFileA", ENXIO, false, false, openFailure,
         HINT_NO_SUCH_PORT},
        {"no permission", "CreateFileA", EACCES, false, false, openFailure, HINT_NO_PERMISSION},
        {"held by another program", "CreateFileA", EBUSY, false, false, openFailure,
         HINT_PORT_HELD},
        {"an error without a hint", "CreateFileA", EIO, false, false, openFailure, ""},
        {"missing Port key beats the error code", "CreateFileA", ENOENT, true, true, openFailure,
         HINT_PORT_KEY_MISSING},
        {"missing Port key, whatever the error", "CreateFileA", EBUSY, true, false, openFailure,
         HINT_PORT_KEY_MISSING},
        {"refused line settings", "SetCommState", 0, false, false, configFailure,
         HINT_LINE_SETTINGS_REFUSED},
        {"missing Baud key beats the refusal", "SetCommState", 0, false, true, configFailure,
         HINT_BAUD_KEY_MISSING},
        {"a failure without a hint", "SetupComm", 0, true, true,
         "InitUART: Fail to set up serial port\r\n", ""},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        fakePlatform.failNextCall = c.failingCall;
        fakePlatform.errorCode = c.errorCode;
        SetSettingDefaulted(SETTING_PORT, c.portDefaulted);
        SetSettingDefaulted(SETTING_BAUD, c.baudDefaulted);
        bool halted;
        const std::string output = Init("/dev/ttyUSB3", 115200, &halted);
        EXPECT_TRUE(halted) << c.what;
        EXPECT_EQ(output.rfind(c.firstLine, 0), 0u) << c.what << ": " << output;
        const size_t firstLineEnd = output.find("\r\n") + 2;
        EXPECT_EQ(output.substr(firstLineEnd), c.hint) << c.what;
    }
}

TEST(BaudRateCloseTest, WithinTwoPercentOfTheRateAsked) {
    struct Case {
        int32_t asked;
        int32_t got;
        int close;
    };
    const Case cases[] = {
        {115200, 115200, 1},
        {115200, 117504, 1}, // 2% above
        {115200, 117505, 0},
        {115200, 112896, 1}, // 2% below
        {115200, 112895, 0},
        {250000, 57600, 0}, // a 16550 keeping its previous rate
        {2147483647, 115200, 0},
        {2147483647, 2147483647, 1},
        {2147483647, -2147483647 - 1, 0}, // a rate that did not fit the field
        {50, 51, 1},
        {49, 50, 0},
        {1, 1, 1},
        {1, 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BaudRateClose(c.asked, c.got), c.close) << c.asked << " / " << c.got;
    }
}

// The port takes the settings but reports another rate when read back.
TEST_F(SerialPortTest, APortRunningAtAnotherRateIsAConfigurationFailure) {
    struct Case {
        int32_t asked;
        DWORD running;
        const char* output; // "" when the port is ready
    };
    const Case cases[] = {
        {250000, 57600,
         "InitUART: Fail to config serial port\r\nhint: asked for 250000 baud, the port runs at "
         "57600\r\n"},
        {2147483647, 115200,
         "InitUART: Fail to config serial port\r\nhint: asked for 2147483647 baud, the port runs "
         "at 115200\r\n"},
        {115200, 115384, ""}, // the nearest a 1.8432 MHz clock can divide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        ResetFakePlatform();
        fakePlatform.runningBaudRate = c.running;
        bool halted;
        EXPECT_EQ(Init("COM3", c.asked, &halted), c.output);
        EXPECT_EQ(halted, c.output[0] != '\0');
        EXPECT_EQ(fakePlatform.openHandles, halted ? 0 : 1);
    }
}

// A new rate in the middle of a run: first what was written leaves the
// port, then the rate is set and read back; nothing is discarded, the other
// line settings stay, and a reopen asks for the new rate.
TEST_F(SerialPortTest, ANewRateDuringTheRunIsSetAfterTheDrain) {
    bool halted;
    Init("COM3", 115200, &halted);
    const DCB before = fakePlatform.appliedState;
    fakePlatform.calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetUARTBaudRate(921600), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fakePlatform.calls,
              (std::vector<std::string>{"FlushFileBuffers", "SetCommState", "GetCommState"}));
    EXPECT_TRUE(fakePlatform.purges.size() == 2u) << "only the open's two purges";
    DCB expected = before;
    expected.BaudRate = 921600;
    EXPECT_EQ(std::memcmp(&fakePlatform.appliedState, &expected, sizeof expected), 0);
    EXPECT_EQ(serialPort.baudRate, 921600);

    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    testing::internal::CaptureStdout();
    uint8_t byte = 0;
    ReadUART(&byte);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fakePlatform.appliedState.BaudRate, 921600u) << "the reopen";
}

// A rate that the port refuses, or takes and runs at another: the message,
// the hint, and the port still open, put back to its old rate.
TEST_F(SerialPortTest, ANewRateThatThePortRefusesIsAConfigurationFailure) {
    struct Case {
        const char* failingCall;
        DWORD running;
        std::string output;
    };
    const std::string failure = "SetUARTBaudRate: Fail to config serial port\r\n";
    const Case cases[] = {
        {"SetCommState", 0, failure + HINT_LINE_SETTINGS_REFUSED},
        {"", 57600, failure + "hint: asked for 3000000 baud, the port runs at 57600\r\n"},
        {"FlushFileBuffers", 0, failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        ResetFakePlatform();
        serialPort = SerialPort();
        bool halted;
        Init("COM3", 115200, &halted);
        fakePlatform.failNextCall = c.failingCall;
        fakePlatform.runningBaudRate = c.running;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetUARTBaudRate(3000000), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(serialPort.baudRate, 115200);
        // A port that took the rate and runs at another is asked for the
        // old one again.
        EXPECT_EQ(fakePlatform.appliedState.BaudRate, 115200u);
        EXPECT_EQ(fakePlatform.openHandles, 1);
    }
}

// While the port is lost the rate is only stored: the port comes back at it.
TEST_F(SerialPortTest, ANewRateWhileThePortIsLostIsForItsReturn) {
    bool halted;
    Init("COM3", 115200, &halted);
    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    fakePlatform.failNextCall = "CreateFileA";
    testing::internal::CaptureStdout();
    uint8_t byte = 0;
    ReadUART(&byte);
    ASSERT_TRUE(serialPort.portLost);
    fakePlatform.calls.clear();
    EXPECT_EQ(SetUARTBaudRate(921600), 1);
    EXPECT_TRUE(fakePlatform.calls.empty());
    EXPECT_EQ(WaitForLostPort(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fakePlatform.appliedState.BaudRate, 921600u);
}

TEST_F(SerialPortTest, ReadTimeOutReturnsZeroSilently) {
    bool halted;
    Init("COM3", 115200, &halted);
    testing::internal::CaptureStdout();
    uint8_t byte = 0;
    EXPECT_EQ(ReadUART(&byte), 0u);
    fakePlatform.reads.push_back({FakeRead::BYTE, 0x43});
    EXPECT_EQ(ReadUART(&byte), 1u);
    EXPECT_EQ(byte, 0x43);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SerialPortTest, AShorterWaitIsForOneReadOnly) {
    // The sender waits for a resend no longer than it is due: that read
    // alone waits 5 ms, and no wait is ever longer than the time-outs'.
    bool halted;
    Init("COM3", 115200, &halted);
    uint8_t byte = 0;
    EXPECT_EQ(ReadUARTWithin(&byte, 5), 0u);
    EXPECT_EQ(ReadUART(&byte), 0u);
    EXPECT_EQ(ReadUARTWithin(&byte, 1000), 0u);
    EXPECT_EQ(fakePlatform.readWaits, (std::vector<DWORD>{5, 50, 50}));
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutConstant, 50u);
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutMultiplier, 10u);
}

TEST_F(SerialPortTest, ReadFailureReopensAndRetries) {
    bool halted;
    Init("com7", 57600, &halted);
    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    fakePlatform.reads.push_back({FakeRead::BYTE, 0x06});
    testing::internal::CaptureStdout();
    uint8_t byte = 0;
    EXPECT_EQ(ReadUART(&byte), 1u);
    EXPECT_EQ(byte, 0x06);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ReadUART: Fail to read serial port\r\nReadUART: Retry...\r\nClose port: COM7\r\n");
    EXPECT_EQ(fakePlatform.openPaths, (std::vector<std::string>{PathFor("com7"), PathFor("com7")}));
    EXPECT_EQ(fakePlatform.appliedState.BaudRate, 57600u);
    EXPECT_EQ(fakePlatform.openHandles, 1);
}

TEST_F(SerialPortTest, WriteFailureReopensAndRetries) {
    bool halted;
    Init("COM3", 115200, &halted);
    fakePlatform.writeResults = {false, false, true};
    testing::internal::CaptureStdout();
    const uint8_t packet[3] = {0x01, 0x00, 0xFF};
    EXPECT_EQ(WriteUART(packet, 3), 3u);
    const std::string once =
        "WriteUART: Fail to write serial port\r\nWriteUART: Retry...\r\nClose port: COM3\r\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), once + once);
    EXPECT_EQ(fakePlatform.openPaths.size(), 3u);
    ASSERT_EQ(fakePlatform.written.size(), 1u);
    EXPECT_EQ(fakePlatform.written[0], std::string("\x01\x00\xFF", 3));
}

// A port that fails and cannot be opened again is lost: one report (without
// a hint: the port was there a moment ago), then reads and writes do nothing
// until the wait has it back.
TEST_F(SerialPortTest, FailedReopenLosesThePortUntilTheWaitBringsItBack) {
    struct Case {
        const char* what;
        bool failRead; // else a write fails
        const char* report;
    };
    const Case cases[] = {
        {"read", true,
         "ReadUART: Fail to read serial port\r\nReadUART: Retry...\r\nClose port: COM3\r\n"
         "InitUART: Fail to open target port COM3 with error code (2)\r\n"},
        {"write", false,
         "WriteUART: Fail to write serial port\r\nWriteUART: Retry...\r\nClose port: COM3\r\n"
         "InitUART: Fail to open target port COM3 with error code (2)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetFakePlatform();
        serialPort = SerialPort();
        bool halted;
        Init("com3", 57600, &halted);
        fakePlatform.failNextCall = "CreateFileA";
        uint8_t byte = 0;
        const uint8_t packet[3] = {0x01, 0x00, 0xFF};
        testing::internal::CaptureStdout();
        if (c.failRead) {
            fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
            EXPECT_EQ(ReadUART(&byte), 0u);
        } else {
            fakePlatform.writeResults = {false};
            EXPECT_EQ(WriteUART(packet, 3), 0u);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
        EXPECT_TRUE(serialPort.portLost);
        EXPECT_EQ(fakePlatform.openHandles, 0);

        // Lost: no platform call at all, and no message.
        const size_t callsBefore = fakePlatform.calls.size();
        fakePlatform.reads.push_back({FakeRead::BYTE, 0x41});
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadUART(&byte), 0u);
        EXPECT_EQ(WriteUART(packet, 3), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(fakePlatform.calls.size(), callsBefore);
        EXPECT_TRUE(fakePlatform.written.empty());

        // The wait: announced once, one quiet try every 250 ms, whatever
        // step fails, then the port is back with the same settings and
        // nothing the device wrote meanwhile is purged.
        fakePlatform.purges.clear();
        fakePlatform.appliedState = DCB();
        testing::internal::CaptureStdout();
        for (const char* failing : {"CreateFileA", "SetCommState", "GetCommState"}) {
            fakePlatform.failNextCall = failing;
            fakePlatform.passesBeforeFailure = 0;
            EXPECT_EQ(WaitForLostPort(), 0) << failing;
            EXPECT_EQ(fakePlatform.openHandles, 0) << failing;
        }
        EXPECT_EQ(WaitForLostPort(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Waiting for COM3 to come back (Ctrl-C ends)...\r\nCOM3 is back\r\n");
        EXPECT_EQ(fakePlatform.sleeps, (std::vector<DWORD>{250, 250, 250, 250}));
        EXPECT_FALSE(serialPort.portLost);
        EXPECT_EQ(fakePlatform.openHandles, 1);
        EXPECT_EQ(fakePlatform.openPaths.back(), PathFor("COM3"));
        EXPECT_EQ(fakePlatform.appliedState.BaudRate, 57600u);
        EXPECT_TRUE(fakePlatform.purges.empty());
        EXPECT_EQ(ReadUART(&byte), 1u);
        EXPECT_EQ(byte, 0x41);
        // A port that is not lost needs no wait.
        EXPECT_EQ(WaitForLostPort(), 1);
        EXPECT_EQ(fakePlatform.sleeps.size(), 4u);
    }
}

TEST_F(SerialPortTest, ThePortIsReopenedByItsNameAsTyped) {
    // A link such as /dev/serial/by-id/... is opened by that name again, so
    // that it follows the device to its new tty.
    const char* link = "/dev/serial/by-id/usb-Board_1234-if00";
    bool halted;
    Init(link, 115200, &halted);
    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    fakePlatform.failNextCall = "CreateFileA";
    testing::internal::CaptureStdout();
    uint8_t byte;
    ReadUART(&byte);
    EXPECT_EQ(WaitForLostPort(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fakePlatform.openPaths, (std::vector<std::string>{link, link, link}));
}

TEST_F(SerialPortTest, DevicePathThatDoesNotFitHalts) {
    std::string name(123, 'x'); // too long as /dev/xxx...
    bool halted;
    std::string output = Init(name.c_str(), 115200, &halted);
    EXPECT_TRUE(halted);
    EXPECT_EQ(output, "InitUART: Port name too long for a device path: " + name + "\r\n");
    EXPECT_TRUE(fakePlatform.openPaths.empty());
}

TEST_F(SerialPortTest, MalformedNetworkNameIsAnOpenFailure) {
    bool halted;
    EXPECT_EQ(Init("tcp://board", 115200, &halted),
              "InitUART: Fail to open target port tcp://board: no port number: write it as "
              "HOST:PORT\r\n");
    EXPECT_TRUE(halted);
    EXPECT_TRUE(fakePlatform.openPaths.empty());
}

} // namespace

namespace {

// DTR and RTS through EscapeCommFunction; a line raised stays so through a
// new baud rate (SetCommState sets both lines from the port's modes) and
// through a reopen; a new start has both low again.
TEST_F(SerialPortTest, ModemLinesAreSetAndKept) {
    bool halted;
    Init("COM3", 115200, &halted);
    EXPECT_EQ(fakePlatform.appliedState.fDtrControl, DTR_CONTROL_DISABLE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetUARTModemLine(MODEM_LINE_DTR, true), 1);
    EXPECT_EQ(SetUARTModemLine(MODEM_LINE_RTS, true), 1);
    EXPECT_EQ(SetUARTModemLine(MODEM_LINE_RTS, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fakePlatform.escapes, (std::vector<DWORD>{SETDTR, SETRTS, CLRRTS}));

    EXPECT_EQ(SetUARTBaudRate(921600), 1);
    EXPECT_EQ(fakePlatform.appliedState.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(fakePlatform.appliedState.fRtsControl, RTS_CONTROL_DISABLE);

    fakePlatform.escapes.clear();
    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    testing::internal::CaptureStdout();
    uint8_t byte = 0;
    ReadUART(&byte);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fakePlatform.escapes, (std::vector<DWORD>{SETDTR})) << "raised again at the reopen";

    fakePlatform.escapes.clear();
    Init("COM3", 115200, &halted);
    EXPECT_TRUE(fakePlatform.escapes.empty()) << "a start has both lines low";
}

// A port without modem lines: the message names the line and the port, and
// the hint says why; another error gets no hint.
TEST_F(SerialPortTest, AModemLineThatThePortRefuses) {
    struct Case {
        DWORD errorCode;
        const char* report;
    };
    const Case cases[] = {
        {ENOTTY, "SetUARTModemLine: Fail to drop RTS on COM3 with error code (25)\r\n"
                 "hint: this port has no modem lines (DTR, RTS): a pseudo-terminal or a virtual "
                 "port has none; reset the board another way, or use the port of the adapter "
                 "wired to it\r\n"},
        {EIO, "SetUARTModemLine: Fail to drop RTS on COM3 with error code (5)\r\n"},
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        bool halted;
        Init("COM3", 115200, &halted);
        fakePlatform.failNextCall = "EscapeCommFunction";
        fakePlatform.errorCode = c.errorCode;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetUARTModemLine(MODEM_LINE_RTS, false), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
        EXPECT_FALSE(serialPort.portLost);
    }
}

// A start that waits for its port: quiet tries every 100 ms while the port
// does not exist, one line that says so; a port that exists but fails
// otherwise is not waited for.
TEST_F(SerialPortTest, AStartWaitsForAPortThatIsNotThereYet) {
    serialPort.startWaitMs = 1000;
    fakePlatform.errorCode = ENOENT;
    fakePlatform.failNextCall = "CreateFileA";
    fakePlatform.passesBeforeFailure = 0;
    testing::internal::CaptureStdout();
    bool halted = false;
    try {
        // The fake fails the first open only: the second try has it.
        InitUART("COM3", 115200);
    } catch (const HaltCalled&) {
        halted = true;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Waiting up to 1.0 s for COM3 to appear...\r\n");
    EXPECT_FALSE(halted);
    EXPECT_EQ(fakePlatform.sleeps, (std::vector<DWORD>{100}));
    EXPECT_EQ(fakePlatform.openHandles, 1);

    ResetFakePlatform();
    serialPort = SerialPort();
    serialPort.startWaitMs = 1000;
    fakePlatform.errorCode = EACCES;
    fakePlatform.failNextCall = "CreateFileA";
    testing::internal::CaptureStdout();
    try {
        InitUART("COM3", 115200);
    } catch (const HaltCalled&) {
        halted = true;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(halted);
    EXPECT_EQ(printed.rfind("InitUART: Fail to open target port COM3 with error code (13)\r\n", 0),
              0u)
        << printed;
    EXPECT_TRUE(fakePlatform.sleeps.empty());
}

} // namespace
