// The program's one serial port: opening and configuring it, and reading and
// writing with automatic reopening when the port fails. The port is a serial
// port of this computer or one served on the network; the name tells which,
// and nothing outside the link needs to know.
#pragma once

#include <cstdint>

#include "platform.h"

constexpr int SERIAL_TEXT_SIZE = 128;

struct PortOperations;

// The modem control lines that ysend can move.
enum ModemLine { MODEM_LINE_DTR, MODEM_LINE_RTS, MODEM_LINE_COUNT };

// "DTR" or "RTS".
const char* ModemLineName(ModemLine line);

struct SerialPort {
    char portName[SERIAL_TEXT_SIZE];   // name last given to InitUART, in its stored form (COM
                                       // names upper-cased, others as typed); used to reopen
    char devicePath[SERIAL_TEXT_SIZE]; // the path a local port is opened by; "" for a network port
    int32_t baudRate;                  // baud rate last given to InitUART, used to reopen
    const PortOperations* operations;  // the open port's kind, or nullptr while none is open
    bool portLost;    // a read or write failed and the port could not be opened again: reads and
                      // writes do nothing until WaitForLostPort has it back
    bool portGivenUp; // lost for good: a port shared with other clients dropped again soon
                      // after it came back
    // The lines raised by SetUARTModemLine, raised again when the port is
    // reopened; both low at every start.
    bool modemLineOn[MODEM_LINE_COUNT];
    // How long a start waits for a port that is not there yet (a board's
    // adapter that appears after power-on, a server that starts late): 0
    // fails at once.
    uint32_t startWaitMs;
};

extern SerialPort serialPort;

// How OpenUART treats a failure and what the port already holds.
enum OpenStyle {
    OPEN_FRESH,     // print what failed; discard both queues once configured
    OPEN_RETURNING, // a lost port coming back: fail quietly, and keep what the device wrote
    // print what failed, and keep what the device wrote before: a receiver
    // started first may have asked already
    OPEN_KEEPING_INPUT,
};

// Opens and configures the port (baud rate, 8N1, no flow control, fixed
// time-outs). Returns 1 when the port is ready; 0 when any step failed, with
// the port closed again.
int OpenUART(const char* name, int32_t baudRate, OpenStyle style);

// OpenUART for start-up: returns only when the port is ready; any failure
// prints its message, the hint for it when there is one, and halts.
void InitUART(const char* name, int32_t baudRate);

// How often a start tries again a port that is not there yet
// (serialPort.startWaitMs).
constexpr DWORD ABSENT_PORT_RETRY_MS = 100;

// InitUART without discarding what the device wrote before the port was
// opened (OPEN_KEEPING_INPUT): for a run that shows it, and takes a request
// among it as the receiver's first.
void InitUARTKeepingInput(const char* name, int32_t baudRate);

// Reads at most one byte; returns 1, or 0 when none arrived within the read
// time-outs. A failing port is reopened and the read retried; when the
// reopen fails, the port is lost and the read returns 0.
uint32_t ReadUART(uint8_t* buffer);

// ReadUART, but waiting no longer than waitMs when no byte is there (never
// longer than ReadUART does).
uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs);

// Hands back bytes that a reader took but that belong to whoever reads next
// (the device's output that followed the end of a transfer): the next reads
// return them first, in their order. At most UNREAD_CAPACITY bytes wait;
// more are dropped.
constexpr uint32_t UNREAD_CAPACITY = 256;
void UnreadUART(const uint8_t* bytes, uint32_t count);

// Writes length bytes; returns the count written (fewer after a write
// time-out). A failing port is reopened and the write retried; when the
// reopen fails, the port is lost and the write returns 0.
uint32_t WriteUART(const uint8_t* buffer, uint32_t length);

// Changes the open port's baud rate in the middle of a run (a bootloader
// that switches its UART for a transfer): first waits until what was
// written has left the port, then sets the rate; what has arrived is kept.
// The rate is stored, so that a reopen uses it. A lost port only stores it.
// Returns 1; or 0 after "SetUARTBaudRate: Fail to config serial port" and
// the hint, with the port left open and put back to the rate it had. A
// network server's answer is waited for until an interrupt (see
// interrupt.h): the rate asked then counts as set, unconfirmed, and 1 is
// returned, so that the caller, which looks for the interrupt, still puts
// the port back at its end.
int SetUARTBaudRate(int32_t baudRate);

// Raises (on) or drops DTR or RTS of the open port. A lost port only
// stores the state, for when it comes back. Returns 1; or 0 after
// "SetUARTModemLine: Fail to raise DTR on <port> ..." and the hint (a port
// without modem lines, such as a pseudo-terminal, says so). A network
// server's answer is waited for until an interrupt (see interrupt.h): 1 is
// returned then, and the caller looks for the interrupt.
int SetUARTModemLine(ModemLine line, bool on);

// Whether the port that name stands for carries modem lines to the far
// end: not a raw network port. A name that stands for no port answers true:
// opening it says what is wrong.
bool PortHasModemLines(const char* name);

// Whether the port that name stands for takes a new baud rate during a run:
// not a raw network port, whose server sets the line. A name that stands for
// no port answers true: opening it says what is wrong.
bool PortRateCanChange(const char* name);

// How often a lost port is tried again.
constexpr DWORD LOST_PORT_RETRY_MS = 250;

// One round of the wait for a lost port: says once that ysend waits, pauses
// LOST_PORT_RETRY_MS, then tries once, quietly, to open the port again by
// its name with the same settings. Returns 1 when the port is back (and says
// so), 0 while it is not, and -1 when it was given up: the wait is over, and
// the port error is the outcome.
int WaitForLostPort();

// The keys that end ysend, as the wait's line names them: "Ctrl-C", unless
// terminal mode, where Ctrl-C is a key for the device, names its own.
extern const char* lostPortEndKeys;

// Whether a port that was asked for one baud rate and reports another still
// runs close enough to it: 1 when got is within 2% of asked (the tolerance of
// a UART's receiver, and of the kernel's own rounding to a rate it can make),
// else 0.
int BaudRateClose(int32_t asked, int32_t got);

// True when the open port's line (baud rate, data bits, parity) is set by a
// server at the far end rather than by ysend.
bool LineSetByServer();
