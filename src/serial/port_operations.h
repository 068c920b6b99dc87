// The seam between the serial link and the kinds of port it can open: a
// small table of operations for each kind. The link chooses the table once,
// by the port's name, when it opens the port, and keeps everything that does
// not depend on the kind: the name, the reopen, the wait for a lost port and
// every message. A table reports what failed; it prints nothing.
#pragma once

#include <cstdint>

#include "hints.h"
#include "port_name.h"
#include "serial_port.h"

// Read and write time-outs in milliseconds, the same for every kind: a read
// of n bytes returns as soon as any are there, or after 10 * n + 50 ms with
// nothing (60 ms for the one byte that ReadUART asks for); a write of n
// bytes may take up to 10 * n + 50 ms.
constexpr uint32_t READ_INTERVAL_TIMEOUT_MS = 50;
constexpr uint32_t READ_TOTAL_MULTIPLIER_MS = 10;
constexpr uint32_t READ_TOTAL_CONSTANT_MS = 50;
constexpr uint32_t WRITE_TOTAL_MULTIPLIER_MS = 10;
constexpr uint32_t WRITE_TOTAL_CONSTANT_MS = 50;

// The step of opening a port that failed; each has its message in the link.
enum PortStep {
    PORT_STEP_OPEN,          // the port did not open (with the system's error code)
    PORT_STEP_TIMEOUTS,      // its time-outs were refused
    PORT_STEP_MASK,          // its event mask was refused
    PORT_STEP_QUEUES,        // its queue sizes were refused
    PORT_STEP_READ_LINE,     // its line settings could not be read
    PORT_STEP_CONFIGURE,     // the baud rate or the line settings were refused
    PORT_STEP_PURGE_SEND,    // what waited to be sent could not be discarded
    PORT_STEP_PURGE_RECEIVE, // what had arrived could not be discarded
    PORT_STEP_MODEM_LINE,    // DTR or RTS could not be set (with the system's error code)
};

// What an operation that failed reports, for the link's message and hint.
constexpr int SERVER_TEXT_SIZE = 201; // at most 200 bytes of a server's refusal, and the NUL
struct PortFailure {
    PortStep step;
    unsigned long errorCode; // the system's, for PORT_STEP_OPEN
    bool hasHint;
    HintedFailure hint;
    int32_t gotBaudRate;               // for FAILURE_BAUD_MISMATCH: what the port runs at
    char serverText[SERVER_TEXT_SIZE]; // what a server said as it refused, or ""
    // An interrupt (see interrupt.h) cut a wait for the server's answer
    // short: nothing failed that the user needs to hear of.
    bool interrupted;
};

struct PortOperations {
    // Opens the port that the address names. On failure nothing stays open.
    int (*open)(const PortAddress* address, PortFailure* failure);
    // Sets the baud rate, 8 data bits, no parity, one stop bit and no flow
    // control, where the port lets its user set them.
    int (*configure)(int32_t baudRate, PortFailure* failure);
    // Changes the baud rate of the open port once what was written has left
    // it; what has arrived stays, and the other line settings too. nullptr
    // where the far end sets the line and the port cannot change it.
    int (*setBaudRate)(int32_t baudRate, PortFailure* failure);
    // Raises (on) or drops a modem control line of the open port, and keeps
    // it so through later changes of the baud rate. nullptr where the port
    // carries no modem lines to the far end.
    int (*setModemLine)(ModemLine line, bool on, PortFailure* failure);
    // Reads up to size bytes: returns as soon as any are there, or after
    // waitMs with none (the read time-outs' 10 * size + 50 ms, or less);
    // *count may be 0. Returns 0 when the port failed.
    int (*read)(uint8_t* buffer, uint32_t size, uint32_t waitMs, uint32_t* count);
    // Writes length bytes within the write time-outs; *written may be fewer
    // after a time-out. Returns 0 when the port failed.
    int (*write)(const uint8_t* buffer, uint32_t length, uint32_t* written);
    // Discards what waits to be sent and what has arrived.
    int (*purge)(PortFailure* failure);
    void (*close)();
    // The far end sets the baud rate and line settings; the port ignores ours.
    bool lineSetByServer;
    // Other clients can take the port away: a port that drops again soon
    // after it came back is given up rather than fought over.
    bool sharedWithOtherClients;
};

extern const PortOperations LOCAL_PORT_OPERATIONS;
extern const PortOperations RAW_TCP_PORT_OPERATIONS;
extern const PortOperations RFC2217_PORT_OPERATIONS;
