#include "serial_port.h"

#include <cstring>

#include "console.h"
#include "hints.h"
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

// Closes the port after a failure of its open or configuration, printing the
// message first unless the port is coming back (those tries stay quiet).
int FailOpen(OpenStyle style, const char* message) {
    if (style == OPEN_FRESH) {
        ConsolePrint("%s", message);
    }
    CloseHandle(serialPort.handle);
    serialPort.handle = nullptr;
    return 0;
}

// After a failed read or write: close the port and open it again at once.
// When that fails too, the port is lost: a device that resets or
// re-enumerates is gone for a while, and WaitForLostPort waits for it.
void ReopenPort(void) {
    if (serialPort.handle != nullptr) {
        ConsolePrint("Close port: %s\r\n", serialPort.portName);
        CloseHandle(serialPort.handle);
        serialPort.handle = nullptr;
    }
    char name[SERIAL_TEXT_SIZE];
    std::memcpy(name, serialPort.portName, sizeof name);
    if (!OpenUART(name, serialPort.baudRate, OPEN_FRESH)) {
        serialPort.portLost = true;
    }
}

bool waitAnnounced = false;

// What made the last OpenUART fail, when a hint can explain it. Only start-up
// prints that hint, where it halts: a port reopened after a failed read or
// write, or tried again while it is lost, was there a moment ago.
struct HintableFailure {
    bool known;
    HintedFailure failure;
    DWORD errorCode;
    int32_t gotBaudRate; // for FAILURE_BAUD_MISMATCH: what the port runs at
} lastOpenFailure;

// A port can take a rate it cannot make and keep running at another (a
// 16550 stays at its previous rate when asked for 250000): read back what it
// runs at. Returns 1 when that is close to the rate asked; else 0, with the
// failure kept for the hint.
int ConfirmBaudRate(HANDLE handle, int32_t asked) {
    DCB running;
    std::memset(&running, 0, sizeof running);
    running.DCBlength = sizeof running;
    if (!GetCommState(handle, &running)) {
        return 0; // no hint: nothing is known about the rate
    }
    const auto got = static_cast<int32_t>(running.BaudRate);
    if (!BaudRateClose(asked, got)) {
        lastOpenFailure = {true, FAILURE_BAUD_MISMATCH, 0, got};
        return 0;
    }
    return 1;
}

} // namespace

int BaudRateClose(int32_t asked, int32_t got) {
    const int64_t difference = static_cast<int64_t>(got) - asked;
    const int64_t magnitude = difference < 0 ? -difference : difference;
    return magnitude * 50 <= static_cast<int64_t>(asked) ? 1 : 0;
}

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

int OpenUART(const char* name, int32_t baudRate, OpenStyle style) {
    serialPort.handle = nullptr;
    lastOpenFailure.known = false;
    if (!BuildDevicePath(name, serialPort.portName, serialPort.devicePath)) {
        if (style == OPEN_FRESH) {
            ConsolePrint("InitUART: Port name too long for a device path: %s\r\n", name);
        }
        return 0;
    }
    serialPort.baudRate = baudRate;

    HANDLE handle = CreateFileA(serialPort.devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD errorCode = GetLastError();
        if (style == OPEN_FRESH) {
            ConsolePrint("InitUART: Fail to open target port %s with error code (%d)\r\n", name,
                         static_cast<int>(errorCode));
        }
        lastOpenFailure = {true, FAILURE_PORT_OPEN, errorCode, 0};
        return 0;
    }
    serialPort.handle = handle;

    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT;
    timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_MULTIPLIER;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MULTIPLIER;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT;
    if (!SetCommTimeouts(handle, &timeouts)) {
        return FailOpen(style, "InitUART: Fail to config serial port timeouts\r\n");
    }
    if (!SetCommMask(handle, EV_RXCHAR)) {
        return FailOpen(style, "InitUART: Fail to config serial port mask\r\n");
    }
    if (!SetupComm(handle, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE)) {
        return FailOpen(style, "InitUART: Fail to set up serial port\r\n");
    }

    DCB& line = serialPort.lineSettings;
    std::memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    if (!GetCommState(handle, &line)) {
        return FailOpen(style, "InitUART: Fail to get serial port param\r\n");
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
    if (!SetCommState(handle, &line)) {
        lastOpenFailure = {true, FAILURE_PORT_CONFIG, 0, 0};
        return FailOpen(style, "InitUART: Fail to config serial port\r\n");
    }
    if (!ConfirmBaudRate(handle, baudRate)) {
        return FailOpen(style, "InitUART: Fail to config serial port\r\n");
    }

    // A port that comes back is a device that has just started: what it
    // wrote already is the start of its output, not stale bytes.
    if (style == OPEN_RETURNING) {
        return 1;
    }
    if (!PurgeComm(handle, PURGE_TXCLEAR)) {
        return FailOpen(style, "InitUART: Fail to clear serial port send buffer\r\n");
    }
    if (!PurgeComm(handle, PURGE_RXCLEAR)) {
        return FailOpen(style, "InitUART: Fail to clear serial port read buffer\r\n");
    }
    return 1;
}

void InitUART(const char* name, int32_t baudRate) {
    if (!OpenUART(name, baudRate, OPEN_FRESH)) {
        if (lastOpenFailure.known && lastOpenFailure.failure == FAILURE_BAUD_MISMATCH) {
            PrintBaudMismatchHint(baudRate, lastOpenFailure.gotBaudRate);
        } else if (lastOpenFailure.known) {
            PrintHint(lastOpenFailure.failure, lastOpenFailure.errorCode);
        }
        Halt(EXIT_PORT_ERROR);
    }
}

uint32_t ReadUART(uint8_t* buffer) {
    for (;;) {
        if (serialPort.portLost) {
            return 0;
        }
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
        if (serialPort.portLost) {
            return 0;
        }
        DWORD count = 0;
        if (WriteFile(serialPort.handle, buffer, length, &count, nullptr)) {
            return count;
        }
        ConsolePrint("WriteUART: Fail to write serial port\r\n");
        ConsolePrint("WriteUART: Retry...\r\n");
        ReopenPort();
    }
}

int WaitForLostPort() {
    if (!serialPort.portLost) {
        return 1;
    }
    if (!waitAnnounced) {
        ConsolePrint("Waiting for %s to come back (Ctrl-C ends)...\r\n", serialPort.portName);
        waitAnnounced = true;
    }
    Sleep(LOST_PORT_RETRY_MS);
    // The stored name, not a resolved path: a link such as
    // /dev/serial/by-id/... follows the device to whichever tty it gets.
    char name[SERIAL_TEXT_SIZE];
    std::memcpy(name, serialPort.portName, sizeof name);
    if (!OpenUART(name, serialPort.baudRate, OPEN_RETURNING)) {
        return 0;
    }
    serialPort.portLost = false;
    waitAnnounced = false;
    ConsolePrint("%s is back\r\n", serialPort.portName);
    return 1;
}
