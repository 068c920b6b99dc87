#include "serial_port.h"

#include <cstring>

#include "console.h"
#include "port_name.h"

SerialPort serialPort;

namespace {

// Windows needs this prefix for COM10 and above (and accepts it for any port).
constexpr char DEVICE_NAMESPACE_PREFIX[] = "\\\\.\\";

// Port time-outs in milliseconds: a one-byte read returns as soon as the byte
// is there, or after 60 ms with nothing; a write of n bytes may take up to
// 10 * n + 50 ms.
constexpr DWORD READ_INTERVAL_TIMEOUT = 50;
constexpr DWORD READ_TOTAL_MULTIPLIER = 10;
constexpr DWORD READ_TOTAL_CONSTANT = 50;
constexpr DWORD WRITE_TOTAL_MULTIPLIER = 10;
constexpr DWORD WRITE_TOTAL_CONSTANT = 50;

// Reads the port number of a name such as "COM12" or "12": signs and digits
// from the start, the last sign counting, up to the first other character.
// The result is compared unsigned, so a negative number counts as large.
uint32_t ReadPortNumber(const char* text) {
    bool negative = false;
    uint32_t value = 0;
    for (;; ++text) {
        if (*text == '+') {
            negative = false;
        } else if (*text == '-') {
            negative = true;
        } else if (*text >= '0' && *text <= '9') {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
        } else {
            break;
        }
    }
    return negative ? 0u - value : value;
}

// Appends text to path at *length, stopping at the end of the text or at
// the first CR or LF. Returns 0 when it does not fit in the path buffer.
int AppendUpToLineEnd(char* path, size_t* length, const char* text) {
    for (; *text != '\0' && *text != '\r' && *text != '\n'; ++text) {
        if (*length + 1 >= SERIAL_TEXT_SIZE) {
            return 0;
        }
        path[(*length)++] = *text;
    }
    path[*length] = '\0';
    return 1;
}

void ReopenPort(void) {
    if (serialPort.handle != nullptr) {
        ConsolePrint("Close port: %s\r\n", serialPort.portName);
        CloseHandle(serialPort.handle);
    }
    char name[SERIAL_TEXT_SIZE];
    std::memcpy(name, serialPort.portName, sizeof name);
    InitUART(name, serialPort.baudRate);
}

} // namespace

int BuildDevicePath(const char* name, char portName[SERIAL_TEXT_SIZE],
                    char devicePath[SERIAL_TEXT_SIZE]) {
    size_t nameLength = std::strlen(name);
    if (nameLength >= SERIAL_TEXT_SIZE) {
        return 0;
    }
    std::memcpy(portName, name, nameLength + 1);

    size_t pathLength = 0;
    devicePath[0] = '\0';
    if (IsNativeDevicePath(portName)) {
        return AppendUpToLineEnd(devicePath, &pathLength, portName);
    }

    for (size_t i = 0; i < nameLength; ++i) {
        if (portName[i] >= 'a' && portName[i] <= 'z') {
            portName[i] = static_cast<char>(portName[i] - 'a' + 'A');
        }
    }
    bool hasComPrefix = std::strncmp(portName, "COM", 3) == 0;
    uint32_t number = ReadPortNumber(hasComPrefix ? portName + 3 : portName);
    if (number >= 10) {
        AppendUpToLineEnd(devicePath, &pathLength, DEVICE_NAMESPACE_PREFIX);
    }
    if (!hasComPrefix) {
        AppendUpToLineEnd(devicePath, &pathLength, "COM");
    }
    return AppendUpToLineEnd(devicePath, &pathLength, portName);
}

void InitUART(const char* name, int32_t baudRate) {
    if (!BuildDevicePath(name, serialPort.portName, serialPort.devicePath)) {
        ConsolePrint("InitUART: Port name too long for a device path: %s\r\n", name);
        Halt(EXIT_PORT_ERROR);
    }
    serialPort.baudRate = baudRate;

    serialPort.handle = CreateFileA(serialPort.devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (serialPort.handle == INVALID_HANDLE_VALUE) {
        ConsolePrint("InitUART: Fail to open target port %s with error code (%d)\r\n", name,
                     static_cast<int>(GetLastError()));
        Halt(EXIT_PORT_ERROR);
    }

    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT;
    timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_MULTIPLIER;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MULTIPLIER;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT;
    if (!SetCommTimeouts(serialPort.handle, &timeouts)) {
        ConsolePrint("InitUART: Fail to config serial port timeouts\r\n");
        Halt(EXIT_PORT_ERROR);
    }
    if (!SetCommMask(serialPort.handle, EV_RXCHAR)) {
        ConsolePrint("InitUART: Fail to config serial port mask\r\n");
        Halt(EXIT_PORT_ERROR);
    }
    if (!SetupComm(serialPort.handle, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE)) {
        ConsolePrint("InitUART: Fail to set up serial port\r\n");
        Halt(EXIT_PORT_ERROR);
    }

    DCB& line = serialPort.lineSettings;
    std::memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    if (!GetCommState(serialPort.handle, &line)) {
        ConsolePrint("InitUART: Fail to get serial port param\r\n");
        Halt(EXIT_PORT_ERROR);
    }
    // The baud rate goes to the port unchecked: one it refuses (such as -1
    // from a missing setting) fails right here.
    line.BaudRate = static_cast<DWORD>(baudRate);
    line.fBinary = 1;
    line.fParity = 0;
    line.fOutxCtsFlow = 0;
    line.fOutxDsrFlow = 0;
    line.fDtrControl = DTR_CONTROL_DISABLE;
    line.fDsrSensitivity = 0;
    line.fNull = 0;
    line.fRtsControl = RTS_CONTROL_DISABLE;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    if (!SetCommState(serialPort.handle, &line)) {
        ConsolePrint("InitUART: Fail to config serial port\r\n");
        Halt(EXIT_PORT_ERROR);
    }

    if (!PurgeComm(serialPort.handle, PURGE_TXCLEAR)) {
        ConsolePrint("InitUART: Fail to clear serial port send buffer\r\n");
        Halt(EXIT_PORT_ERROR);
    }
    if (!PurgeComm(serialPort.handle, PURGE_RXCLEAR)) {
        ConsolePrint("InitUART: Fail to clear serial port read buffer\r\n");
        Halt(EXIT_PORT_ERROR);
    }
}

uint32_t ReadUART(uint8_t* buffer) {
    for (;;) {
        DWORD count = 0;
        if (ReadFile(serialPort.handle, buffer, 1, &count, nullptr)) {
            return count;
        }
        ConsolePrint("ReadUART: Fail to read serial port\r\n");
        ConsolePrint("ReadUART: Retry...\r\n");
        ReopenPort();
    }
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    for (;;) {
        DWORD count = 0;
        if (WriteFile(serialPort.handle, buffer, length, &count, nullptr)) {
            return count;
        }
        ConsolePrint("WriteUART: Fail to write serial port\r\n");
        ConsolePrint("WriteUART: Retry...\r\n");
        ReopenPort();
    }
}
