#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "serial_port.h"

namespace {

class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetFakePlatform(); }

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

TEST_F(SerialPortTest, NamesBecomeDevicePaths) {
    struct Case {
        const char* name;
        const char* devicePath;
        const char* storedName;
    };
    const Case cases[] = {
        {"com1", "COM1", "COM1"},
        {"COM1", "COM1", "COM1"},
        {"COM9", "COM9", "COM9"},
        {"COM10", "\\\\.\\COM10", "COM10"},
        {"3", "COM3", "3"},
        {"12", "\\\\.\\COM12", "12"},
        {"dummy", "COMDUMMY", "DUMMY"},
        {"-1", "\\\\.\\COM-1", "-1"},
        {"com4\r\n", "COM4", "COM4\r\n"},
        {"COM1\nX", "COM1", "COM1\nX"},
#ifndef _WIN32
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-Ab_c\r", "/dev/serial/by-id/usb-Ab_c",
         "/dev/serial/by-id/usb-Ab_c\r"},
#endif
    };
    for (const Case& c : cases) {
        ResetFakePlatform();
        bool halted;
        EXPECT_EQ(Init(c.name, 115200, &halted), "") << c.name;
        EXPECT_FALSE(halted) << c.name;
        ASSERT_EQ(fakePlatform.openPaths.size(), 1u) << c.name;
        EXPECT_EQ(fakePlatform.openPaths[0], c.devicePath) << c.name;
        EXPECT_STREQ(serialPort.portName, c.storedName) << c.name;
        EXPECT_STREQ(serialPort.devicePath, c.devicePath) << c.name;
    }
}

TEST_F(SerialPortTest, ConfiguresLineAndTimeouts) {
    fakePlatform.reportedState.fOutX = 1; // kept as the port reported it
    fakePlatform.reportedState.fParity = 1;
    fakePlatform.reportedState.fRtsControl = RTS_CONTROL_ENABLE;
    bool halted;
    Init("COM3", 921600, &halted);
    ASSERT_FALSE(halted);
    const DCB& line = fakePlatform.appliedState;
    EXPECT_EQ(line.BaudRate, 921600u);
    EXPECT_EQ(line.ByteSize, 8);
    EXPECT_EQ(line.Parity, NOPARITY);
    EXPECT_EQ(line.StopBits, ONESTOPBIT);
    EXPECT_EQ(line.fBinary, 1u);
    EXPECT_EQ(line.fParity, 0u);
    EXPECT_EQ(line.fOutxCtsFlow, 0u);
    EXPECT_EQ(line.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_EQ(line.fRtsControl, RTS_CONTROL_DISABLE);
    EXPECT_EQ(line.fOutX, 1u);
    EXPECT_EQ(fakePlatform.timeouts.ReadIntervalTimeout, 50u);
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(fakePlatform.timeouts.ReadTotalTimeoutConstant, 50u);
    EXPECT_EQ(fakePlatform.timeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(fakePlatform.timeouts.WriteTotalTimeoutConstant, 50u);
    EXPECT_EQ(fakePlatform.purges, (std::vector<DWORD>{PURGE_TXCLEAR, PURGE_RXCLEAR}));
}

TEST_F(SerialPortTest, EachConfigurationFailureHaltsWithItsMessage) {
    struct Case {
        const char* failingCall;
        int purgesBeforeFailure;
        const char* message;
    };
    const Case cases[] = {
        {"SetCommTimeouts", 0, "InitUART: Fail to config serial port timeouts\r\n"},
        {"SetCommMask", 0, "InitUART: Fail to config serial port mask\r\n"},
        {"SetupComm", 0, "InitUART: Fail to set up serial port\r\n"},
        {"GetCommState", 0, "InitUART: Fail to get serial port param\r\n"},
        {"SetCommState", 0, "InitUART: Fail to config serial port\r\n"},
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
    EXPECT_EQ(Init("dummy", 115200, &halted),
              "InitUART: Fail to open target port dummy with error code (2)\r\n");
    EXPECT_TRUE(halted);
    EXPECT_EQ(fakePlatform.openPaths[0], "COMDUMMY");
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
    EXPECT_EQ(fakePlatform.openPaths, (std::vector<std::string>{"COM7", "COM7"}));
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

TEST_F(SerialPortTest, FailedReopenHaltsWithTheOpenMessage) {
    bool halted;
    Init("COM3", 115200, &halted);
    fakePlatform.reads.push_back({FakeRead::FAILURE, 0});
    fakePlatform.failNextCall = "CreateFileA";
    testing::internal::CaptureStdout();
    uint8_t byte;
    EXPECT_THROW(ReadUART(&byte), HaltCalled);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ReadUART: Fail to read serial port\r\nReadUART: Retry...\r\nClose port: COM3\r\n"
              "InitUART: Fail to open target port COM3 with error code (2)\r\n");
}

TEST_F(SerialPortTest, DevicePathThatDoesNotFitHalts) {
    std::string name(121, '9'); // the prefix, "COM" and 121 digits need 129 bytes
    bool halted;
    std::string output = Init(name.c_str(), 115200, &halted);
    EXPECT_TRUE(halted);
    EXPECT_EQ(output, "InitUART: Port name too long for a device path: " + name + "\r\n");
    EXPECT_TRUE(fakePlatform.openPaths.empty());
}

} // namespace
