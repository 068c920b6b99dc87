#include "serial_port.h"

#include <cstring>

#include "console.h"
#include "exit_codes.h"
#include "hints.h"
#include "interrupt.h"
#include "port_open_error.h"
#include "port_name.h"
#include "port_operations.h"

SerialPort serialPort;

namespace {

// The table for each kind of port, in PortKind's order.
const PortOperations* const OPERATIONS_BY_KIND[PORT_KIND_COUNT] = {
    &LOCAL_PORT_OPERATIONS,
    &RAW_TCP_PORT_OPERATIONS,
    &RFC2217_PORT_OPERATIONS,
};

// A port that other clients can take away (ser2net with kickolduser) and
// that drops again this soon after it came back is given up: two clients
// would otherwise take it from each other for ever.
constexpr uint64_t SHORTEST_STAY_AFTER_RETURN_MS = 5000;

struct PortReturn {
    bool cameBack; // the port was opened again after it failed
    uint64_t atMs; // when, as GetTickCount64 tells
} portReturn;

void NoteReturn() {
    portReturn = {true, GetTickCount64()};
}

// The message for each step of an open that can fail, but the open itself.
const char* ConfigurationMessage(PortStep step) {
    switch (step) {
    case PORT_STEP_OPEN:
    case PORT_STEP_MODEM_LINE: // not a step of opening
        break;
    case PORT_STEP_TIMEOUTS:
        return "InitUART: Fail to config serial port timeouts\r\n";
    case PORT_STEP_MASK:
        return "InitUART: Fail to config serial port mask\r\n";
    case PORT_STEP_QUEUES:
        return "InitUART: Fail to set up serial port\r\n";
    case PORT_STEP_READ_LINE:
        return "InitUART: Fail to get serial port param\r\n";
    case PORT_STEP_CONFIGURE:
        return "InitUART: Fail to config serial port\r\n";
    case PORT_STEP_PURGE_SEND:
        return "InitUART: Fail to clear serial port send buffer\r\n";
    case PORT_STEP_PURGE_RECEIVE:
        return "InitUART: Fail to clear serial port read buffer\r\n";
    }
    return "";
}

// What made the last OpenUART fail, when a hint can explain it. Only start-up
// prints that hint, where it halts: a port reopened after a failed read or
// write, or tried again while it is lost, was there a moment ago.
struct LastOpenFailure {
    PortFailure failure;
    char name[SERIAL_TEXT_SIZE];       // as typed
    char devicePath[SERIAL_TEXT_SIZE]; // what it stood for, "" for none
} lastOpenFailure;

// Set while a start tries a port that may not be there yet: only the last
// try says what failed.
bool quietOpen = false;

// Prints what failed, unless the port is coming back or may not be there
// yet (those tries stay quiet), and keeps it for the hint.
int ReportOpenFailure(OpenStyle style, const char* name, const PortFailure& failure) {
    lastOpenFailure.failure = failure;
    if (style != OPEN_RETURNING && !quietOpen && !failure.interrupted) {
        if (failure.step != PORT_STEP_OPEN) {
            ConsolePrint("%s", ConfigurationMessage(failure.step));
        } else if (failure.serverText[0] != '\0') {
            ConsolePrint("InitUART: Fail to open target port %s, the server said: %s\r\n", name,
                         failure.serverText);
        } else {
            ConsolePrint("InitUART: Fail to open target port %s with error code (%d)\r\n", name,
                         static_cast<int>(failure.errorCode));
        }
    }
    return 0;
}

void ClosePort() {
    if (serialPort.operations != nullptr) {
        serialPort.operations->close();
        serialPort.operations = nullptr;
    }
}

// After a failed read or write: close the port and open it again at once.
// When that fails too, the port is lost: a device that resets or
// re-enumerates is gone for a while, and WaitForLostPort waits for it.
void ReopenPort(void) {
    const bool shared =
        serialPort.operations != nullptr && serialPort.operations->sharedWithOtherClients;
    if (serialPort.operations != nullptr) {
        ConsolePrint("Close port: %s\r\n", serialPort.portName);
        ClosePort();
    }
    if (shared && portReturn.cameBack &&
        GetTickCount64() - portReturn.atMs < SHORTEST_STAY_AFTER_RETURN_MS) {
        ConsolePrint("%s closed again within 5 s of coming back: another client may be taking "
                     "the port\r\n",
                     serialPort.portName);
        serialPort.portLost = true;
        serialPort.portGivenUp = true;
        return;
    }
    char name[SERIAL_TEXT_SIZE];
    std::memcpy(name, serialPort.portName, sizeof name);
    if (!OpenUART(name, serialPort.baudRate, OPEN_FRESH)) {
        serialPort.portLost = true;
        return;
    }
    NoteReturn();
}

bool waitAnnounced = false;

// A port that comes back gets the lines that were raised on it: a board
// held out of reset by DTR stays so.
void RaiseKeptModemLines() {
    for (int i = 0; i < MODEM_LINE_COUNT; ++i) {
        PortFailure ignored = {};
        if (serialPort.modemLineOn[i] && serialPort.operations->setModemLine != nullptr) {
            serialPort.operations->setModemLine(static_cast<ModemLine>(i), true, &ignored);
        }
    }
}

} // namespace

const char* ModemLineName(ModemLine line) {
    return line == MODEM_LINE_DTR ? "DTR" : "RTS";
}

int BaudRateClose(int32_t asked, int32_t got) {
    const int64_t difference = static_cast<int64_t>(got) - asked;
    const int64_t magnitude = difference < 0 ? -difference : difference;
    return magnitude * 50 <= static_cast<int64_t>(asked) ? 1 : 0;
}

int OpenUART(const char* name, int32_t baudRate, OpenStyle style) {
    ClosePort();
    lastOpenFailure = {};
    PortAddress address;
    PortNameResult nameResult = ReadPortName(name, HostPortNameRules(), &address);
    if (nameResult != PORT_NAME_OK) {
        if (style != OPEN_RETURNING) {
            if (nameResult == PORT_NAME_TOO_LONG) {
                ConsolePrint("InitUART: Port name too long for a device path: %s\r\n", name);
            } else {
                ConsolePrint("InitUART: Fail to open target port %s: %s\r\n", name,
                             PortNameProblem(nameResult));
            }
        }
        return 0;
    }
    std::memcpy(serialPort.portName, address.storedName, sizeof serialPort.portName);
    std::memcpy(serialPort.devicePath, address.devicePath, sizeof serialPort.devicePath);
    serialPort.baudRate = baudRate;
    std::memcpy(lastOpenFailure.name, name, std::strlen(name) + 1);
    std::memcpy(lastOpenFailure.devicePath, address.devicePath, sizeof address.devicePath);

    const PortOperations* operations = OPERATIONS_BY_KIND[address.kind];
    PortFailure failure = {};
    if (!operations->open(&address, &failure)) {
        return ReportOpenFailure(style, name, failure);
    }
    serialPort.operations = operations;
    // A port that comes back is a device that has just started: what it
    // wrote already is the start of its output, not stale bytes.
    if (!operations->configure(baudRate, &failure) ||
        (style == OPEN_FRESH && !operations->purge(&failure))) {
        ClosePort();
        return ReportOpenFailure(style, name, failure);
    }
    RaiseKeptModemLines();
    return 1;
}

namespace {

// A port that is not there yet: a local one that does not exist, or a
// network one that refuses the connection (nothing listens yet, or the
// server cannot open its device yet).
bool PortNotThereYet(const PortFailure& failure) {
    if (failure.step != PORT_STEP_OPEN || !failure.hasHint || failure.interrupted) {
        return false;
    }
    switch (failure.hint) {
    case FAILURE_PORT_OPEN:
        return ClassifyPortOpenError(failure.errorCode) == PORT_OPEN_ERROR_NO_SUCH_PORT;
    case FAILURE_CONNECTION_REFUSED:
    case FAILURE_SERVER_CLOSED:
        return true;
    default:
        return false;
    }
}

// Tries the port again, quietly, every ABSENT_PORT_RETRY_MS until it opens
// or startWaitMs have passed since the first try; says once that it waits.
// 1 when it opened.
int WaitForAbsentPort(const char* name, int32_t baudRate, OpenStyle style) {
    const uint64_t deadlineMs = GetTickCount64() + serialPort.startWaitMs;
    ConsolePrint("Waiting up to %.1f s for %s to appear...\r\n",
                 static_cast<double>(serialPort.startWaitMs) / 1000.0, name);
    for (;;) {
        if (PendingInterrupt() != 0) {
            return 0;
        }
        Sleep(ABSENT_PORT_RETRY_MS);
        const bool last = GetTickCount64() >= deadlineMs;
        // The last try speaks, so that the failure reads as without a wait.
        quietOpen = !last;
        const int opened = OpenUART(name, baudRate, style);
        quietOpen = false;
        if (opened) {
            return 1;
        }
        if (last || !PortNotThereYet(lastOpenFailure.failure)) {
            if (!last) {
                ReportOpenFailure(style, name, lastOpenFailure.failure);
            }
            return 0;
        }
    }
}

void StartUART(const char* name, int32_t baudRate, OpenStyle style) {
    // A start: whatever an earlier port went through is forgotten.
    portReturn = {};
    waitAnnounced = false;
    serialPort.portLost = false;
    serialPort.portGivenUp = false;
    for (bool& on : serialPort.modemLineOn) {
        on = false;
    }
    const bool waits = serialPort.startWaitMs > 0;
    quietOpen = waits;
    bool opened = OpenUART(name, baudRate, style) != 0;
    quietOpen = false;
    if (!opened && waits) {
        if (PortNotThereYet(lastOpenFailure.failure)) {
            opened = WaitForAbsentPort(name, baudRate, style) != 0;
        } else {
            ReportOpenFailure(style, name, lastOpenFailure.failure);
        }
    }
    if (!opened) {
        const PortFailure& failure = lastOpenFailure.failure;
        if (failure.hasHint && failure.hint == FAILURE_PORT_OPEN) {
            PrintPortOpenHint(failure.errorCode, lastOpenFailure.name, lastOpenFailure.devicePath);
        } else if (failure.hasHint && failure.hint == FAILURE_BAUD_MISMATCH) {
            PrintBaudMismatchHint(baudRate, failure.gotBaudRate);
        } else if (failure.hasHint) {
            PrintHint(failure.hint, failure.errorCode);
        }
        Halt(EXIT_PORT_ERROR);
    }
}

} // namespace

void InitUART(const char* name, int32_t baudRate) {
    StartUART(name, baudRate, OPEN_FRESH);
}

void InitUARTKeepingInput(const char* name, int32_t baudRate) {
    StartUART(name, baudRate, OPEN_KEEPING_INPUT);
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, READ_TOTAL_MULTIPLIER_MS + READ_TOTAL_CONSTANT_MS);
}

namespace {

struct HandedBack {
    uint8_t bytes[UNREAD_CAPACITY];
    uint32_t next;
    uint32_t count;
} handedBack;

} // namespace

void UnreadUART(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count && handedBack.count < UNREAD_CAPACITY; ++i) {
        handedBack.bytes[(handedBack.next + handedBack.count) % UNREAD_CAPACITY] = bytes[i];
        handedBack.count += 1;
    }
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    const uint32_t longestWaitMs = READ_TOTAL_MULTIPLIER_MS + READ_TOTAL_CONSTANT_MS;
    if (handedBack.count > 0) {
        *buffer = handedBack.bytes[handedBack.next];
        handedBack.next = (handedBack.next + 1) % UNREAD_CAPACITY;
        handedBack.count -= 1;
        return 1;
    }
    for (;;) {
        if (serialPort.portLost) {
            return 0;
        }
        uint32_t count = 0;
        if (serialPort.operations->read(buffer, 1, waitMs < longestWaitMs ? waitMs : longestWaitMs,
                                        &count)) {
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
        uint32_t count = 0;
        if (serialPort.operations->write(buffer, length, &count)) {
            return count;
        }
        ConsolePrint("WriteUART: Fail to write serial port\r\n");
        ConsolePrint("WriteUART: Retry...\r\n");
        ReopenPort();
    }
}

int SetUARTBaudRate(int32_t baudRate) {
    if (serialPort.portLost || serialPort.operations == nullptr) {
        serialPort.baudRate = baudRate; // for the port when it comes back
        return 1;
    }
    PortFailure failure = {};
    if (serialPort.operations->setBaudRate == nullptr) {
        failure.step = PORT_STEP_CONFIGURE; // callers ask PortRateCanChange first
    } else if (serialPort.operations->setBaudRate(baudRate, &failure)) {
        serialPort.baudRate = baudRate;
        return 1;
    }
    if (failure.interrupted) {
        // The request went out and the server may well apply it; whoever
        // ends the run puts the port back from there.
        serialPort.baudRate = baudRate;
        return 1;
    }
    ConsolePrint("SetUARTBaudRate: Fail to config serial port\r\n");
    if (failure.hasHint && failure.hint == FAILURE_BAUD_MISMATCH) {
        PrintBaudMismatchHint(baudRate, failure.gotBaudRate);
    } else if (failure.hasHint) {
        PrintHint(failure.hint, failure.errorCode);
    }
    // The port may have taken the refused rate in part (one it runs at
    // instead, or a server's other rate): the rate that worked, again. A
    // server that left the request unanswered would leave this one too.
    const bool silent = failure.hasHint && failure.hint == FAILURE_RFC2217_SERVER_SILENT;
    if (serialPort.operations->setBaudRate != nullptr && !silent) {
        PortFailure ignored = {};
        serialPort.operations->setBaudRate(serialPort.baudRate, &ignored);
    }
    return 0;
}

int SetUARTModemLine(ModemLine line, bool on) {
    serialPort.modemLineOn[line] = on;
    if (serialPort.portLost || serialPort.operations == nullptr) {
        return 1; // for the port when it comes back
    }
    PortFailure failure = {};
    if (serialPort.operations->setModemLine == nullptr) {
        failure.step = PORT_STEP_MODEM_LINE; // callers ask PortHasModemLines first
    } else if (serialPort.operations->setModemLine(line, on, &failure) || failure.interrupted) {
        return 1;
    }
    serialPort.modemLineOn[line] = false;
    ConsolePrint("SetUARTModemLine: Fail to %s %s on %s with error code (%d)\r\n",
                 on ? "raise" : "drop", ModemLineName(line), serialPort.portName,
                 static_cast<int>(failure.errorCode));
    if (failure.hasHint) {
        PrintHint(failure.hint, failure.errorCode);
    }
    return 0;
}

bool PortHasModemLines(const char* name) {
    PortAddress address;
    if (ReadPortName(name, HostPortNameRules(), &address) != PORT_NAME_OK) {
        return true;
    }
    return OPERATIONS_BY_KIND[address.kind]->setModemLine != nullptr;
}

bool PortRateCanChange(const char* name) {
    PortAddress address;
    if (ReadPortName(name, HostPortNameRules(), &address) != PORT_NAME_OK) {
        return true;
    }
    return OPERATIONS_BY_KIND[address.kind]->setBaudRate != nullptr;
}

const char* lostPortEndKeys = "Ctrl-C";

int WaitForLostPort() {
    if (!serialPort.portLost) {
        return 1;
    }
    if (serialPort.portGivenUp) {
        return -1;
    }
    if (!waitAnnounced) {
        ConsolePrint("Waiting for %s to come back (%s ends)...\r\n", serialPort.portName,
                     lostPortEndKeys);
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
    NoteReturn();
    ConsolePrint("%s is back\r\n", serialPort.portName);
    return 1;
}

bool LineSetByServer() {
    return serialPort.operations != nullptr && serialPort.operations->lineSetByServer;
}
