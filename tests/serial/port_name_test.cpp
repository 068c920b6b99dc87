#include <gtest/gtest.h>

#include <string>

#include "port_name.h"

namespace {

struct LocalCase {
    const char* name;
    const char* devicePath;
    const char* storedName;
};

void ExpectLocalNames(PortNameRules rules, const LocalCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const LocalCase& c = cases[i];
        PortAddress address;
        ASSERT_EQ(ReadPortName(c.name, rules, &address), PORT_NAME_OK) << c.name;
        EXPECT_EQ(address.kind, PORT_LOCAL) << c.name;
        EXPECT_STREQ(address.devicePath, c.devicePath) << c.name;
        EXPECT_STREQ(address.storedName, c.storedName) << c.name;
    }
}

TEST(PortNameTest, WindowsNamesFollowTheComRules) {
    const LocalCase cases[] = {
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
        // Windows has no device paths: these are COM names like any other.
        {"./dport", "COM./DPORT", "./DPORT"},
        {"/dev/ttyUSB0", "COM/DEV/TTYUSB0", "/DEV/TTYUSB0"},
    };
    ExpectLocalNames(PORT_NAMES_WINDOWS, cases, sizeof cases / sizeof cases[0]);
}

TEST(PortNameTest, PosixNamesArePathsComNumbersOrDeviceNames) {
    const LocalCase cases[] = {
        // A '/' makes a path, opened as typed, relative ones included.
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-Ab_c\r", "/dev/serial/by-id/usb-Ab_c",
         "/dev/serial/by-id/usb-Ab_c\r"},
        {"./dport", "./dport", "./dport"},
        {"lab/Board1", "lab/Board1", "lab/Board1"},
        {"/dev/odd://name", "/dev/odd://name", "/dev/odd://name"},
        // COM<n> in any case, and a bare number, are the n-th serial port.
        {"com7", "/dev/ttyS6", "COM7"},
        {"COM1", "/dev/ttyS0", "COM1"},
        {"Com12", "/dev/ttyS11", "COM12"},
        {"com4\r\n", "/dev/ttyS3", "COM4\r\n"},
        {"7", "/dev/ttyS6", "7"},
        {"12", "/dev/ttyS11", "12"},
        {"999999999", "/dev/ttyS999999998", "999999999"},
        // Any other bare name is a device in /dev, its case kept.
        {"ttyUSB0", "/dev/ttyUSB0", "ttyUSB0"},
        {"ttyACM0\n", "/dev/ttyACM0", "ttyACM0\n"},
        {"dummy", "/dev/dummy", "dummy"},
        {"COM0", "/dev/COM0", "COM0"},
        {"com01", "/dev/com01", "com01"},
        {"COM3X", "/dev/COM3X", "COM3X"},
        {"COM", "/dev/COM", "COM"},
        {"0", "/dev/0", "0"},
        {"-1", "/dev/-1", "-1"},
        {"COM1234567890", "/dev/COM1234567890", "COM1234567890"},
    };
    ExpectLocalNames(PORT_NAMES_POSIX, cases, sizeof cases / sizeof cases[0]);
}

TEST(PortNameTest, NetworkNamesAreTheSameOnEveryHost) {
    struct Case {
        const char* name;
        PortKind kind;
        const char* host;
        uint16_t tcpPort;
    };
    const Case cases[] = {
        {"tcp://localhost:7000", PORT_RAW_TCP, "localhost", 7000},
        {"TCP://Board-7.lab_A:2000", PORT_RAW_TCP, "Board-7.lab_A", 2000},
        {"socket://127.0.0.1:1", PORT_RAW_TCP, "127.0.0.1", 1},
        {"Socket://10.0.0.2:65535", PORT_RAW_TCP, "10.0.0.2", 65535},
        {"rfc2217://[::1]:7001", PORT_RFC2217, "::1", 7001},
        {"RFC2217://[fe80::1%eth0]:7001", PORT_RFC2217, "fe80::1%eth0", 7001},
        {"rfc2217://[::ffff:192.0.2.1]:23", PORT_RFC2217, "::ffff:192.0.2.1", 23},
        {"tcp://host:7000\r\n", PORT_RAW_TCP, "host", 7000},
    };
    for (PortNameRules rules : {PORT_NAMES_WINDOWS, PORT_NAMES_POSIX}) {
        for (const Case& c : cases) {
            PortAddress address;
            ASSERT_EQ(ReadPortName(c.name, rules, &address), PORT_NAME_OK) << c.name;
            EXPECT_EQ(address.kind, c.kind) << c.name;
            EXPECT_STREQ(address.host, c.host) << c.name;
            EXPECT_EQ(address.tcpPort, c.tcpPort) << c.name;
            // Kept as typed: no COM upper-casing, no path.
            EXPECT_STREQ(address.storedName, c.name) << c.name;
            EXPECT_STREQ(address.devicePath, "") << c.name;
        }
    }
}

TEST(PortNameTest, MalformedNetworkNamesSayWhatIsWrong) {
    struct Case {
        const char* name;
        PortNameResult result;
    };
    const Case cases[] = {
        {"tcp://host", PORT_NAME_NO_PORT_NUMBER},
        {"tcp://host:", PORT_NAME_NO_PORT_NUMBER},
        {"rfc2217://[::1]", PORT_NAME_NO_PORT_NUMBER},
        {"rfc2217://[::1]:", PORT_NAME_NO_PORT_NUMBER},
        {"tcp://:7000", PORT_NAME_NO_HOST},
        {"tcp://", PORT_NAME_NO_HOST},
        {"tcp://[]:7000", PORT_NAME_NO_HOST},
        {"tcp://host:0", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://host:65536", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://host:99999999999", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://host:70a", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://host:-7", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://host:7000/", PORT_NAME_BAD_PORT_NUMBER},
        {"rfc2217://host:7000?ign_set_control", PORT_NAME_BAD_PORT_NUMBER},
        {"tcp://::1:7000", PORT_NAME_BAD_HOST},
        {"tcp://[::1]7000", PORT_NAME_BAD_HOST},
        {"tcp://[::1:7000", PORT_NAME_BAD_HOST},
        {"tcp://[host]:7000", PORT_NAME_BAD_HOST},
        {"tcp://[::1%]:7000", PORT_NAME_BAD_HOST},
        {"tcp://ho st:7000", PORT_NAME_BAD_HOST},
        {"tcp://user@host:7000", PORT_NAME_BAD_HOST},
        {"telnet://host:23", PORT_NAME_UNKNOWN_SCHEME},
        {"http://host:80", PORT_NAME_UNKNOWN_SCHEME},
        {"tcp2://host:80", PORT_NAME_UNKNOWN_SCHEME},
    };
    for (PortNameRules rules : {PORT_NAMES_WINDOWS, PORT_NAMES_POSIX}) {
        for (const Case& c : cases) {
            PortAddress address;
            EXPECT_EQ(ReadPortName(c.name, rules, &address), c.result) << c.name;
            EXPECT_STRNE(PortNameProblem(c.result), "") << c.name;
        }
    }
}

TEST(PortNameTest, NamesWhosePathDoesNotFitAreTooLong) {
    PortAddress address;
    // Windows: the prefix, "COM" and 121 digits need 129 bytes.
    EXPECT_EQ(ReadPortName(std::string(121, '9').c_str(), PORT_NAMES_WINDOWS, &address),
              PORT_NAME_TOO_LONG);
    EXPECT_EQ(ReadPortName(std::string(120, '9').c_str(), PORT_NAMES_WINDOWS, &address),
              PORT_NAME_OK);
    // POSIX: "/dev/" and the name must fit.
    EXPECT_EQ(ReadPortName(std::string(123, 'x').c_str(), PORT_NAMES_POSIX, &address),
              PORT_NAME_TOO_LONG);
    EXPECT_EQ(ReadPortName(std::string(122, 'x').c_str(), PORT_NAMES_POSIX, &address),
              PORT_NAME_OK);
    EXPECT_STREQ(address.devicePath, ("/dev/" + std::string(122, 'x')).c_str());
    // No name of 128 bytes or more is kept.
    const std::string path = "/" + std::string(127, 'p');
    EXPECT_EQ(ReadPortName(path.c_str(), PORT_NAMES_POSIX, &address), PORT_NAME_TOO_LONG);
    EXPECT_EQ(ReadPortName(path.substr(1).c_str(), PORT_NAMES_POSIX, &address), PORT_NAME_TOO_LONG);
}

// The settings check before an open: malformed network names only; a name
// that is merely too long is left to the open, which says so.
TEST(PortNameTest, OnlyMalformedNetworkNamesAreMistakes) {
    EXPECT_STREQ(PortNameMistake("tcp://host"), "no port number: write it as HOST:PORT");
    EXPECT_STREQ(PortNameMistake("ftp://host:21"),
                 "unknown scheme: use tcp://, socket:// or rfc2217://");
    EXPECT_EQ(PortNameMistake("rfc2217://host:7001"), nullptr);
    EXPECT_EQ(PortNameMistake("COM3"), nullptr);
    EXPECT_EQ(PortNameMistake(std::string(127, '9').c_str()), nullptr);
}

} // namespace
