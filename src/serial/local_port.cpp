// A serial port of this computer, through the Win32 serial calls (the real
// API on Windows, our termios subset elsewhere).
#include <cstring>

#include "platform.h"
#include "port_operations.h"
#include "serial_port.h"

namespace {

// Both queue sizes requested from the driver, 1 MiB each.
constexpr DWORD SERIAL_QUEUE_SIZE = 0x100000;

struct LocalPort {
    HANDLE handle;    // the open port, or nullptr
    DCB lineSettings; // read back from the port at every open
} localPort;

void CloseLocalPort() {
    if (localPort.handle != nullptr) {
        CloseHandle(localPort.handle);
        localPort.handle = nullptr;
    }
}

int Fail(PortFailure* failure, PortStep step) {
    failure->step = step;
    return 0;
}

// A port can take a rate it cannot make and keep running at another (a
// 16550 stays at its previous rate when asked for 250000): read back what it
// runs at. Returns 1 when that is close to the rate asked; else 0, with the
// rate it runs at kept for the hint.
int ConfirmBaudRate(int32_t asked, PortFailure* failure) {
    DCB running;
    std::memset(&running, 0, sizeof running);
    running.DCBlength = sizeof running;
    if (!GetCommState(localPort.handle, &running)) {
        return 0; // no hint: nothing is known about the rate
    }
    const auto got = static_cast<int32_t>(running.BaudRate);
    if (!BaudRateClose(asked, got)) {
        failure->hasHint = true;
        failure->hint = FAILURE_BAUD_MISMATCH;
        failure->gotBaudRate = got;
        return 0;
    }
    return 1;
}

// The port's time-outs, as set at open.
COMMTIMEOUTS StandardTimeouts() {
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
    timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_MULTIPLIER_MS;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MULTIPLIER_MS;
    timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT_MS;
    return timeouts;
}

int OpenLocalPort(const PortAddress* address, PortFailure* failure) {
    HANDLE handle = CreateFileA(address->devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure->errorCode = GetLastError();
        failure->hasHint = true;
        failure->hint = FAILURE_PORT_OPEN;
        return Fail(failure, PORT_STEP_OPEN);
    }
    localPort.handle = handle;

    COMMTIMEOUTS timeouts = StandardTimeouts();
    PortStep failed = PORT_STEP_OPEN;
    if (!SetCommTimeouts(handle, &timeouts)) {
        failed = PORT_STEP_TIMEOUTS;
    } else if (!SetCommMask(handle, EV_RXCHAR)) {
        failed = PORT_STEP_MASK;
    } else if (!SetupComm(handle, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE)) {
        failed = PORT_STEP_QUEUES;
    } else {
        return 1;
    }
    CloseLocalPort();
    return Fail(failure, failed);
}

int ConfigureLocalPort(int32_t baudRate, PortFailure* failure) {
    DCB& line = localPort.lineSettings;
    std::memset(&line, 0, sizeof line);
    line.DCBlength = sizeof line;
    if (!GetCommState(localPort.handle, &line)) {
        return Fail(failure, PORT_STEP_READ_LINE);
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
    if (!SetCommState(localPort.handle, &line)) {
        failure->hasHint = true;
        failure->hint = FAILURE_PORT_CONFIG;
        return Fail(failure, PORT_STEP_CONFIGURE);
    }
    if (!ConfirmBaudRate(baudRate, failure)) {
        return Fail(failure, PORT_STEP_CONFIGURE);
    }
    return 1;
}

int SetLocalBaudRate(int32_t baudRate, PortFailure* failure) {
    // Bytes still on their way out would go at the new rate, or be cut.
    if (!FlushFileBuffers(localPort.handle)) {
        return Fail(failure, PORT_STEP_CONFIGURE);
    }
    DCB line = localPort.lineSettings;
    line.BaudRate = static_cast<DWORD>(baudRate);
    if (!SetCommState(localPort.handle, &line)) {
        failure->hasHint = true;
        failure->hint = FAILURE_PORT_CONFIG;
        return Fail(failure, PORT_STEP_CONFIGURE);
    }
    localPort.lineSettings = line;
    if (!ConfirmBaudRate(baudRate, failure)) {
        return Fail(failure, PORT_STEP_CONFIGURE);
    }
    return 1;
}

int SetLocalModemLine(ModemLine line, bool on, PortFailure* failure) {
    const bool dtr = line == MODEM_LINE_DTR;
    const DWORD function = dtr ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    if (!EscapeCommFunction(localPort.handle, function)) {
        failure->errorCode = GetLastError();
        failure->hasHint = true;
        failure->hint = FAILURE_MODEM_LINE;
        return Fail(failure, PORT_STEP_MODEM_LINE);
    }
    // SetCommState sets both lines from these modes: a new baud rate later
    // must leave this one as it is now.
    if (dtr) {
        localPort.lineSettings.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    } else {
        localPort.lineSettings.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    return 1;
}

int ReadLocalPort(uint8_t* buffer, uint32_t size, uint32_t waitMs, uint32_t* count) {
    // A shorter wait than the time-outs give is asked for rarely (a sender
    // waiting to resend): the time-outs change for this one read.
    const bool shortWait = waitMs < READ_TOTAL_MULTIPLIER_MS * size + READ_TOTAL_CONSTANT_MS;
    COMMTIMEOUTS timeouts = StandardTimeouts();
    if (shortWait) {
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = waitMs;
        if (waitMs == 0) {
            // Only what has arrived already, without waiting at all.
            timeouts.ReadIntervalTimeout = MAXDWORD;
        }
        if (!SetCommTimeouts(localPort.handle, &timeouts)) {
            return 0;
        }
    }
    DWORD done = 0;
    BOOL succeeded = ReadFile(localPort.handle, buffer, size, &done, nullptr);
    *count = done;
    if (shortWait) {
        timeouts = StandardTimeouts();
        succeeded = SetCommTimeouts(localPort.handle, &timeouts) && succeeded;
    }
    return succeeded ? 1 : 0;
}

int WriteLocalPort(const uint8_t* buffer, uint32_t length, uint32_t* written) {
    DWORD done = 0;
    BOOL succeeded = WriteFile(localPort.handle, buffer, length, &done, nullptr);
    *written = done;
    return succeeded ? 1 : 0;
}

int PurgeLocalPort(PortFailure* failure) {
    if (!PurgeComm(localPort.handle, PURGE_TXCLEAR)) {
        return Fail(failure, PORT_STEP_PURGE_SEND);
    }
    if (!PurgeComm(localPort.handle, PURGE_RXCLEAR)) {
        return Fail(failure, PORT_STEP_PURGE_RECEIVE);
    }
    return 1;
}

} // namespace

const PortOperations LOCAL_PORT_OPERATIONS = {
    OpenLocalPort,
    ConfigureLocalPort,
    SetLocalBaudRate,
    SetLocalModemLine,
    ReadLocalPort,
    WriteLocalPort,
    PurgeLocalPort,
    CloseLocalPort,
    false,
    false,
};
