// The seam between the driver and the protocol families: a small table of
// operations for each family, as the serial link has one for each kind of
// port. A family sends the files it is given to one receiver, as a
// non-blocking state machine that the driver steps; it reports what the
// driver shows through one view, the same for every family, and prints only
// its status lines. The dispatcher (transfer.h) picks the table by the
// protocol, and hands the transfer to another family when the receiver
// announces one; the driver never learns which family runs.
#pragma once

#include <cstdint>

#include "protocol.h"

enum TransferStatus {
    TRANSFER_IDLE = 0,
    TRANSFER_ACTIVE = 1,
    TRANSFER_DONE = 2,
    TRANSFER_CANCELLED = 3,
    TRANSFER_FAILED = 4,
    TRANSFER_PORT_LOST = 5, // the port vanished and did not come back at once
    // Before its first request the receiver announced another family's
    // protocol, which the run lets it choose: the dispatcher starts that
    // family on the same files. Never seen by the driver.
    TRANSFER_HANDED_OVER = 6,
};

// Why a transfer failed (status TRANSFER_FAILED), for the outcome line and
// its hint.
enum FailReason {
    FAILED_NOTHING = 0,
    FAILED_NO_FIRST_REQUEST = 1, // the receiver never asked for the file
    FAILED_NO_ANSWER = 2,        // the receiver stopped answering
    FAILED_RETRIES = 3,          // one packet was refused ten times
    FAILED_INTERRUPTED = 4,      // the user interrupted the transfer
    // Every block and the EOT were acknowledged, but no request for the
    // end of the batch came: what an XMODEM receiver does.
    FAILED_NO_END_REQUEST = 5,
    // Every file was acknowledged, but the receiver did not acknowledge the
    // block that ends the batch.
    FAILED_END_NOT_ACKNOWLEDGED = 6,
    // Every block was acknowledged, but the answer to the end of the file
    // never came: the receiver may have it whole (rx often exits before its
    // last byte crosses), but nothing said so.
    FAILED_END_OF_FILE_UNANSWERED = 7,
    // XMODEM went to a YMODEM receiver: after the file it asked for the
    // next batch header.
    FAILED_YMODEM_RECEIVER = 8,
    // The receiver asked for the data from one position again and again,
    // the last time at bytesAcknowledged.
    FAILED_SAME_POSITION = 9,
};

// What the driver may know of the transfer between steps, read-only.
struct TransferView {
    TransferStatus status;
    FailReason failReason;
    bool waitingForFirstRequest; // the receiver has not asked yet
    bool sendingData;            // the receiver took the file's start: the data phase has begun
    bool receiverAsked;          // the receiver has asked: it is told to cancel on an interrupt
    // The last poll did not bring what it waited for. The device's own
    // output before it asks is no fruitless poll, and neither is a poll
    // that wrote or is about to write: the next step may follow at once.
    bool lastPollWasFruitless;
    bool pollBroughtDeviceOutput; // the last poll read the device's own output
    const char* headerName;       // the name the receiver is told, for the file being sent
    uint32_t fileSize;
    uint32_t bytesSent;         // of the file being sent, handed to the line so far
    uint32_t bytesAcknowledged; // of those, what the receiver confirmed
    uint32_t bytesBeforeFirstRequest;
    uint32_t naksBeforeFirstRequest; // NAKs that were no request (YMODEM wants a 'C')
    // The receiver announced a family that this run does not send with
    // (a ZMODEM receiver while YMODEM was chosen): what it announced, for
    // the hint. Its own protocol when none was.
    TransferProtocol announcedProtocol;
    uint64_t firstRequestAt; // GetTickCount64 times of the receiver's first request
    uint64_t finishedAt;     // and of the answer that completed the transfer
    TransferProtocol protocol;
    // The protocol as the "Sending" line names it, with the check the
    // receiver chose ("XMODEM (checksum)"), or "" for the plain default.
    const char* protocolShown;
    uint32_t fileIndex;   // the file being sent, from 0
    uint32_t fileCount;   // files in the batch
    uint32_t filesStored; // files the receiver has acknowledged whole (or skipped)
    // The receiver had the file being sent up to here already and asked for
    // the rest only (0: from the start).
    uint32_t resumedFrom = 0;
    // Why the receiver stopped, in its own words ("" when it gave none).
    const char* receiverMessage = "";
};

// When the file at index of the batch was asked for and stored (0: not yet).
struct FileTimes {
    uint64_t requestedAt;
    uint64_t storedAt;
    bool skipped = false;     // the receiver had it and took none of it (storedAt: when it said so)
    uint32_t resumedFrom = 0; // the receiver had it up to here and took the rest
};

// How the transfer begins, set by the driver after the files are given and
// before the first step.
struct StartUpOptions {
    bool keepInput; // leave what the port holds for the first poll (the device was just talked to)
    bool requestTaken;   // the caller read the receiver's first request itself
    bool blockOneAtOnce; // the receiver takes the first data unasked (U-Boot's loady)
    // The receiver may choose the family: an announcement of another one
    // before the first request hands the transfer over.
    bool receiverChooses;
    // Where the device's own output before its first request goes
    // (nullptr: dropped).
    void (*deviceOutput)(uint8_t byte);
    // Where the file goes in the receiver's memory, for a protocol whose
    // records carry the address (S-records).
    uint32_t loadAddress;
};

// What a receiver may be told of a file besides its name and size, where
// the protocol carries it; 0 where unknown or not to be told.
struct FileFacts {
    uint64_t modifiedAt; // seconds since 1970 (UTC) of the last change
    uint32_t mode;       // as a POSIX st_mode: 0100644
};

struct ProtocolOperations {
    // Prepares the transfer of the first file with protocol (the family's
    // variant); facts may be nullptr (none told). Returns 1, or 0 with
    // nothing prepared when the file cannot be described to the receiver
    // (its name does not fit).
    int (*start)(TransferProtocol protocol, const char* path, const uint8_t* data, uint32_t size,
                 const FileFacts* facts);
    // One more file of the batch, after the others. 1, or 0 with the batch
    // unchanged.
    int (*addFile)(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts);
    // After start, before the first step; called again whenever an option
    // changes.
    void (*startUp)(const StartUpOptions* options);
    // One step; does nothing unless a transfer is active. It ends between
    // two packets, and after a bounded amount of work.
    void (*step)();
    // The user interrupted: tell the receiver to cancel once it has asked;
    // the transfer has failed.
    void (*interrupt)();
    TransferView (*view)();
    FileTimes (*fileTimes)(uint32_t index);
};

extern const ProtocolOperations XYMODEM_OPERATIONS;
extern const ProtocolOperations ZMODEM_OPERATIONS;
extern const ProtocolOperations KERMIT_OPERATIONS;
extern const ProtocolOperations SREC_OPERATIONS;

// True while a transfer is active: kept by the family that runs, wherever
// it sets its status. The driver loops while it is set and never writes it.
extern bool transferRunning;
