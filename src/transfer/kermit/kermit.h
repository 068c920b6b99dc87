// Kermit sender as a non-blocking state machine behind the protocol seam
// (KERMIT_OPERATIONS): the Send-Init exchange, then for each file its name
// (F), its attributes (A) where the receiver takes them, the data (D) and
// the end of file (Z), and the end of the batch (B). Packets go out as the
// receiver agreed: long ones and a window of several where it offered them,
// the plain 94-byte packets one at a time where it did not (U-Boot's loadb
// takes long packets but no window).
#pragma once

#include <cstdint>

#include "kermit_packet.h"
#include "protocol_operations.h"

// The packet kinds the sender writes and reads.
constexpr uint8_t KERMIT_SEND_INIT = 'S';
constexpr uint8_t KERMIT_FILE_HEADER = 'F';
constexpr uint8_t KERMIT_ATTRIBUTES = 'A';
constexpr uint8_t KERMIT_DATA = 'D';
constexpr uint8_t KERMIT_END_OF_FILE = 'Z';
constexpr uint8_t KERMIT_BREAK = 'B';
constexpr uint8_t KERMIT_ACK = 'Y';
constexpr uint8_t KERMIT_NAK = 'N';
constexpr uint8_t KERMIT_ERROR = 'E';

// Packets in flight at most: the protocol's largest window.
constexpr uint32_t KERMIT_WINDOW_MAX = 31;

// The sender's phases, in the order a transfer passes them.
enum KermitPhase {
    KERMIT_START = 0, // nothing written yet
    KERMIT_INIT = 1,  // the Send-Init waits for the receiver's answer
    KERMIT_FILE = 2,  // the file's name
    KERMIT_ATTRIBUTES_SENT = 3,
    KERMIT_DATA_SENT = 4, // the file's data, in as many packets as the window holds
    KERMIT_EOF = 5,
    KERMIT_BREAK_SENT = 6,
};

// One packet written and not yet acknowledged, kept for sending again.
struct KermitSlot {
    uint8_t bytes[kermit::PACKET_BYTES_MAX];
    uint32_t length;
    uint32_t sequence;
    uint8_t type;
    bool acknowledged;
    uint32_t retries;     // copies sent again
    uint64_t answerDueAt; // GetTickCount64 time after which silence means it was lost
    uint64_t lineStartAt; // when its first copy began to cross the line
    uint32_t fileEnd;     // for data: the file offset just past its bytes
};

// The packets in flight, oldest first, in a ring.
struct KermitWindow {
    KermitSlot slots[KERMIT_WINDOW_MAX];
    uint32_t oldest; // ring index of the oldest packet in flight
    uint32_t count;
    uint32_t nextSequence; // of the next new packet, modulo 64
};

// "yyyymmdd hh:mm:ss" and its NUL: the A packet's date.
constexpr uint32_t KERMIT_DATE_SIZE = 18;

struct KermitFile {
    const char* name; // base name, for the F packet
    const uint8_t* data;
    uint32_t size;
    char date[KERMIT_DATE_SIZE]; // the file's modification time, local; "" when unknown
    uint64_t requestedAt;        // GetTickCount64 times: its F packet acknowledged
    uint64_t storedAt;           // and its Z packet
};

struct KermitTransfer {
    TransferStatus status;
    KermitPhase phase;
    FailReason failReason;
    StartUpOptions options;
    // What was agreed: the sender's offer and the receiver's answer.
    kermit::SendInit offer;
    kermit::Agreement agreement;
    bool receiverAnswered; // the Send-Init was acknowledged
    kermit::PacketReader reader;
    KermitWindow window;
    KermitFile files[BATCH_CAPACITY];
    uint32_t fileCount;
    uint32_t current;
    uint32_t bytesSent;         // of the current file, in packets written
    uint32_t bytesAcknowledged; // of those, in packets acknowledged
    bool discard;               // the receiver asked to stop: the file ends with Z "D"
    bool receiverStopped;       // ... and the transfer then ends as cancelled
    // Since the last step.
    bool pollRead;
    bool pollWrote;
    bool pollBroughtDeviceOutput;
    uint64_t startedAt;
    uint64_t firstAnswerAt;
    uint64_t finishedAt;
    uint32_t bytesBeforeFirstAnswer;
    bool lastFailureWasNak;   // what the retries were spent on, for the outcome
    char receiverMessage[96]; // the text of the receiver's E packet
};

extern KermitTransfer kermitTransfer;

extern const ProtocolOperations KERMIT_OPERATIONS;

// The same operations by name, for the tests.
int KermitStart(TransferProtocol protocol, const char* path, const uint8_t* data, uint32_t size,
                const FileFacts* facts);
int KermitAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts);
void KermitStartUp(const StartUpOptions* options);
void KermitStep();
void KermitInterrupt();
TransferView KermitView();
FileTimes KermitFileTimes(uint32_t index);
