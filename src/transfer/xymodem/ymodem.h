// YMODEM batch sender (CRC-16, 1024- and 128-byte blocks) as a non-blocking
// state machine: the driver steps it (through the protocol seam,
// XYMODEM_OPERATIONS) after every short pause. It sends XMODEM as well: a
// protocol is a row of ProtocolVariant that the states consult, not a
// machine of its own.
#pragma once

#include <cstdint>

#include "crc16.h"
#include "protocol_operations.h"
#include "receiver_announcement.h"
#include "serial_port.h"

constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t CRC_REQUEST = 'C';
constexpr uint8_t CPMEOF = 0x1A;
constexpr uint8_t BACKSPACE = 0x08;

// What a sender that gives up writes: receivers abort on two CAN bytes in a
// row, and the backspaces erase the CANs again where a receiver's command
// line shows them.
constexpr uint32_t CANCEL_CAN_COUNT = 8;
constexpr uint32_t CANCEL_BACKSPACE_COUNT = 8;

constexpr uint32_t SHORT_BLOCK_SIZE = 128;
constexpr uint32_t LONG_BLOCK_SIZE = 1024;
constexpr uint32_t SHORT_PACKET_SIZE = SHORT_BLOCK_SIZE + 5;
constexpr uint32_t LONG_PACKET_SIZE = LONG_BLOCK_SIZE + 5;
// A 128-byte block with the one-byte checksum instead of the CRC.
constexpr uint32_t CHECKSUM_PACKET_SIZE = SHORT_BLOCK_SIZE + 4;

// What a protocol does, for the states to consult.
struct ProtocolVariant {
    bool headerBlocks;     // block 0 with the file's name and size before its data
    bool batchEnd;         // two EOTs, then an empty block 0 that ends the batch
    uint32_t largestBlock; // data bytes in the largest block
    // A NAK as the receiver's first request asks for the one-byte checksum
    // instead of the CRC, and for 128-byte blocks only: such a receiver is
    // a classic one. Otherwise a NAK there is no request at all.
    bool nakAsksForChecksum;
    const char* shown;             // as the "Sending" line names it ("" for YMODEM)
    const char* shownWithChecksum; // the same once the receiver asked for the checksum
};

const ProtocolVariant& VariantOf(TransferProtocol protocol);

// The sender's states, in the order a transfer passes them.
enum SendState {
    SEND_START = 0,
    WAIT_FIRST_C = 1,
    SEND_HEADER = 2,
    WAIT_HEADER_ACK = 3,
    WAIT_DATA_C = 4,
    SEND_DATA = 5,
    WAIT_DATA_ACK = 6,
    SEND_FIRST_EOT = 7,
    // The answer to the first EOT: a NAK asks for the second EOT; an ACK,
    // which most bootloaders send, ends the file at once.
    WAIT_EOT_NAK = 8,
    SEND_SECOND_EOT = 9,
    WAIT_EOT_ACK = 10,
    WAIT_END_C = 11,
    SEND_END_HEADER = 12,
    WAIT_END_ACK = 13,
    // A file of a batch is stored; the receiver asks for the next file's
    // header with 'C'.
    WAIT_NEXT_HEADER_C = 14,
    // XMODEM's EOT was acknowledged. A YMODEM receiver (U-Boot's loady, rb)
    // would now ask for the next block 0 with a lone 'C': the sender looks
    // out for one for a while before it calls the file sent.
    WATCH_FOR_BATCH_REQUEST = 15,
};

// What the sender read while it watched for a YMODEM receiver's request
// after XMODEM's end: the device's output, handed back to the port for
// whoever reads next.
struct AfterTheEnd {
    uint64_t endAcknowledgedAt; // GetTickCount64 time of the EOT's ACK
    bool requestSeen;           // a 'C' came; quiet after it makes it a request
    uint64_t requestAt;
    uint8_t held[UNREAD_CAPACITY];
    uint32_t heldCount;
};

// The packet written last, kept until its answer comes so that it can be
// sent again.
struct PacketInFlight {
    uint8_t packet[LONG_PACKET_SIZE];       // the packet itself (an EOT is kept here too)
    uint32_t lastPacketLength;              // its length; a resend writes this many bytes
    uint32_t blockNumber;                   // data block counter; low 8 bits go on the wire
    uint32_t retryCount;                    // copies of this packet sent again
    uint8_t blockScratch[SHORT_BLOCK_SIZE]; // header blocks and the padded last block
    char sizeText[64];                      // decimal digits of the file's size
    uint64_t writtenAt;                     // GetTickCount64 time of its last write
};

// A NAK or 'C' said that the receiver did not take the packet. It is sent
// again at dueAt, unless its ACK comes first: the answer may have crossed a
// good packet on the line, and a receiver may ask several times for one bad
// copy.
struct ResendWindow {
    bool pending;
    uint64_t dueAt;        // GetTickCount64 time
    bool pollResentPacket; // the last poll sent the packet again
    uint8_t lastAnswer;    // the byte WaitForAck read last, 0 when none came
};

// How long after a packet crossed the line its ACK came, the slowest so far,
// over answersTimed ACKs: what a NAK's margin has to cover. Of them,
// earlyAnswers came before their packet could have crossed the line at the
// port's rate, and answersAfterCrossing after it had. Early answers alone
// are a line faster than its rate (a pseudo-terminal). Both together are a
// line that keeps its rate where an ACK was a late extra one for the packet
// before: packets are on the line then that no ACK has answered yet.
struct AnswerTiming {
    uint64_t slowestAnswerMs;
    uint32_t answersTimed;
    uint32_t earlyAnswers;
    uint32_t answersAfterCrossing;
};

// After a 1024-byte block had to be sent again, the line is bad: the data go
// in 128-byte blocks until a run of them went through clean.
struct BlockSizePolicy {
    bool shortBlocksOnly;
    uint32_t cleanShortBlocks; // 128-byte blocks in a row that needed no resend
    uint32_t shortRunNow;      // the run that brings 1024-byte blocks back this time
    uint32_t cleanRunForLong;  // the run after a resend on a line that keeps failing
    uint32_t cleanLongBlocks;  // 1024-byte blocks in a row that needed no resend
    bool longBlocksOnTrial;    // 1024-byte blocks just came back after a long run
};

// How the transfer begins. Until the receiver's first 'C' it may not be
// listening at all: it is not told to cancel, and what it writes meanwhile
// is its own output, handed to deviceOutput (when set) instead of being
// dropped.
struct StartUp {
    // As the driver set them. requestTaken: straight to the header.
    // blockOneAtOnce: one poll for a 'C' after the header's ACK, not a
    // second of them.
    StartUpOptions options;
    uint64_t startedAt; // GetTickCount64 time of the first step: the first request's time-out
    bool receiverAsked;
    uint32_t bytesBeforeFirstRequest;
    uint32_t naksBeforeFirstRequest; // NAKs that were no request (YMODEM wants a 'C')
    bool pollBroughtDeviceOutput;    // the last poll read such a byte: no fruitless poll
    // A receiver of another family announcing itself among that output.
    AnnouncementWatch announcementWatch;
    TransferProtocol announced; // the protocol it announced, or the sender's own
};

// How the transfer ended, for the outcome line.
struct Outcome {
    FailReason failReason;
    uint64_t firstRequestAt; // GetTickCount64 times of the receiver's first request
    uint64_t finishedAt;     // and of the ACK that completed the transfer
};

// The protocol, and the check that the receiver's first request chose.
struct ProtocolInUse {
    TransferProtocol protocol; // set before YmodemStart and kept by it
    bool checksum;             // the one-byte checksum instead of the CRC
};

// One file of a batch, and when it went.
struct BatchFile {
    const char* headerName; // the file's base name, for block 0
    const uint8_t* data;
    uint32_t size;
    FileFacts facts;      // told in block 0 after the size where they fit; 0: not told
    uint64_t requestedAt; // GetTickCount64 times of the request for it
    uint64_t storedAt;    // and of the ACK that told that it was stored
};

// The files of a YMODEM batch, in order (XMODEM: one). The one being sent
// is also the record's headerName, fileData and fileSize.
struct Batch {
    BatchFile files[BATCH_CAPACITY];
    uint32_t count;
    uint32_t current;
    bool blockZeroAsked; // the 'C' for the next block 0 came as the EOT's answer
};

// The one transfer of the program.
struct YmodemTransfer {
    const char* headerName;     // name carried by block 0 (the file's base name)
    const uint8_t* fileData;    // the whole file, owned by the driver
    uint32_t fileSize;          // file length in bytes
    uint32_t bytesSent;         // file bytes placed in blocks so far (before their ACK)
    uint32_t bytesAcknowledged; // file bytes in blocks the receiver has ACKed
    TransferStatus status;      // set through the sender only, which keeps transferRunning
    SendState state;
    // Counts fruitless polls in steps of 10 (it is no time): a wait ends at
    // 3500, after 350 polls that did not bring the awaited byte. Set back to
    // 0 when the awaited byte comes and when a packet is written.
    uint32_t waitCounter;
    // The receiver's last byte was a CAN: a second one in a row cancels.
    bool canBefore;
    PacketInFlight inFlight;
    ResendWindow resend;
    AnswerTiming timing;
    BlockSizePolicy blockSize;
    StartUp startUp;
    Outcome outcome;
    ProtocolInUse protocol;
    Batch batch;
    AfterTheEnd afterTheEnd;
};

extern YmodemTransfer ymodemTransfer;

// The family's operations behind the protocol seam (XYMODEM_OPERATIONS)
// are these; the driver reaches them only through the seam.
TransferView YmodemView();
FileTimes YmodemFileTimes(uint32_t index);
void YmodemStartUp(const StartUpOptions* options);

// Writes the 128-byte header data: name, NUL, the size's decimal digits, NUL,
// NULs to the end. Returns 1, or 0 (block untouched) when it does not fit.
// With facts (not nullptr, and not all 0), the size is followed by a space,
// the modification time and a space and the mode, both in octal, as the
// receivers of Unix read them, where they fit; a name too long for them
// goes without.
int BuildHeaderBlock(uint8_t block[SHORT_BLOCK_SIZE], const char* name, uint32_t size,
                     const FileFacts* facts = nullptr);

// Decimal digits of size, no sign or leading zeros ("0" for 0).
void FormatSizeDigits(char text[64], uint32_t size);

// The protocol of the transfers that YmodemStart prepares from now on
// (YMODEM until set).
void YmodemSetProtocol(TransferProtocol protocol);

// Prepares a transfer of data under the base name of path (headerName points
// into path, which must outlive the transfer). Returns 1, or 0 with nothing
// prepared when the protocol sends a header and the base name is empty (such
// a block 0 would end the batch) or the header for it does not fit in block
// 0.
int YmodemStart(const char* path, const uint8_t* data, uint32_t size,
                const FileFacts* facts = nullptr);

// After YmodemStart, before the first step: one more file of the batch,
// sent after the others (data and path must outlive the transfer). Returns 1,
// or 0 with the batch unchanged when the protocol carries no names, the
// batch is full, or the file's header would not fit as YmodemStart says.
int YmodemAddFile(const char* path, const uint8_t* data, uint32_t size,
                  const FileFacts* facts = nullptr);

// One step of the state machine; does nothing unless a transfer is active.
// Every step ends between two packets, never inside one, and a step that
// finds a file of a batch stored ends there: the next file's header goes
// out in a later step.
void YmodemStep();

// Ends an active transfer because the user interrupted it: tells the
// receiver to cancel once it has asked for the file, and the transfer has
// failed. Called between steps.
void YmodemInterrupt();

// XMODEM's one-byte checksum: the sum of the bytes modulo 256.
uint8_t CalcChecksum(const uint8_t* data, uint32_t length);

// One poll each: 1 when the awaited byte arrived, else 0: a 'C' (and, for
// XMODEM's first request, a NAK) or an ACK.
// WaitForAck takes a NAK, or a 'C' while a header or data block waits for
// its ACK, as a request for the packet again, and resends it once the
// packet's time on the line and a margin have passed without its ACK.
int WaitForC();
int WaitForAck();
