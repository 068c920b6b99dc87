// ZMODEM batch sender as a non-blocking state machine, stepped by the driver
// through the protocol seam (ZMODEM_OPERATIONS). The data stream without
// waiting for answers: the sender looks at the receiver's side between two
// subpackets, rewinds to where the receiver asks (the file is in memory),
// and waits only where the receiver's buffer or the end of a file asks it
// to. The framing is zmodem_codec.h's.
#pragma once

#include <cstdint>

#include "protocol_operations.h"
#include "receiver_announcement.h"
#include "zmodem_codec.h"

// The sender's states, in the order a file passes them.
enum ZmodemSendState {
    ZSEND_START = 0,
    ZWAIT_RINIT = 1,       // the receiver's ZRINIT, which asks for a file
    ZWAIT_FILE_ANSWER = 2, // ZFILE went out: ZRPOS (from where), or ZSKIP
    ZSEND_DATA = 3,        // streaming the file's data
    ZWAIT_ACK = 4,         // the window is full, or a ZCRCW ended a segment: a ZACK
    ZWAIT_EOF_ANSWER = 5,  // ZEOF went out: ZRINIT (the file is stored), or ZRPOS
    ZWAIT_FIN_ANSWER = 6,  // ZFIN went out: the receiver's ZFIN ends the session
};

// What the receiver's ZRINIT said about it.
struct ZmodemReceiver {
    bool crc32;         // binary headers and subpackets with CRC-32
    bool escapeControl; // every control byte escaped
    // The data go in segments of segmentSize, each ended by ZCRCW and its
    // ZACK (a receiver that cannot take data while it writes), or, when 0,
    // in a stream with at most window bytes not acknowledged.
    uint32_t segmentSize;
    uint32_t window;
    uint32_t subpacketSize;
    uint32_t ackInterval; // a ZCRCQ after this many bytes, for a ZACK
};

// One file of the batch, and how it went.
struct ZmodemFile {
    const char* headerName; // the base name ZFILE carries
    const uint8_t* data;
    uint32_t size;
    FileFacts facts; // the date and mode ZFILE carries; 0: not told
    FileTimes times;
};

// The data phase of the file being sent.
struct ZmodemStream {
    uint32_t bytesSent;         // the next byte to go out; a rewind moves it back
    uint32_t bytesAcknowledged; // what the receiver has confirmed (ZACK, ZRPOS)
    bool frameOpen;             // a ZDATA header went out and its frame has not ended
    bool closeFrameFirst;       // a rewind ended the frame mid-way: an empty ZCRCE first
    uint32_t segmentStart;      // where the current segment began (segments only)
    uint32_t sinceAckRequest;   // bytes since the last ZCRCQ
    uint32_t noiseBytes;        // bytes that were no header while streaming
    // After a rewind the subpackets, and the window with them, get smaller:
    // on a line that damages most long subpackets a rewind then throws
    // less away. A run of them going through brings the size back.
    uint32_t subpacketSize;
    uint32_t sinceRewind; // subpackets written since the last rewind
};

// A receiver that keeps asking for one position: a burst of requests for one
// bad copy counts once, a request that the rewound data may have answered
// counts again, and too many end the transfer.
struct ZmodemRewinds {
    uint32_t position;     // the position last asked for
    uint32_t count;        // times in a row, counted as above
    uint64_t answerableAt; // GetTickCount64 time the rewound data can first have been judged
};

// How the transfer began, as for the X/YMODEM sender: until the receiver's
// ZRINIT it may not be listening, nothing is sent to it, and what it writes
// is its own output.
struct ZmodemStartUpState {
    StartUpOptions options;
    uint64_t startedAt;
    bool receiverAsked;     // its first ZRINIT came, or the caller read it
    bool receiverAnnounced; // its ZRINIT's start was seen: it listens, and ZRQINIT may go
    uint32_t bytesBeforeFirstRequest;
    bool pollBroughtDeviceOutput;
    AnnouncementWatch announcementWatch;
};

struct ZmodemOutcome {
    FailReason failReason;
    uint64_t firstRequestAt;
    uint64_t finishedAt;
};

// Eight CANs and ten backspaces: the abort sequence.
constexpr uint32_t ZMODEM_ABORT_CANS = 8;
constexpr uint32_t ZMODEM_ABORT_BACKSPACES = 10;
// The longest write: a frame's end, a header and a subpacket, and a header after it.
constexpr uint32_t ZMODEM_WRITE_MAX =
    ZmodemEncodedSubpacketMax(0) + 2 * ZMODEM_HEADER_MAX + ZmodemEncodedSubpacketMax(1024);

struct ZmodemTransfer {
    TransferStatus status; // set through the sender only, which keeps transferRunning
    ZmodemSendState state;
    ZmodemFile files[BATCH_CAPACITY];
    uint32_t fileCount;
    uint32_t current;
    ZmodemReceiver receiver;
    ZmodemStream stream;
    ZmodemRewinds rewinds;
    ZmodemStartUpState startUp;
    ZmodemOutcome outcome;
    ZmodemDecoder decoder;
    ZmodemEncoder encoder;
    // Counts fruitless polls in steps of 10, as the X/YMODEM sender's: a
    // wait ends at 3500. An answer that moves the transfer on sets it back.
    uint32_t waitCounter;
    uint32_t pollsSinceWrite; // fruitless polls since the last header went out
    bool pollWrote;           // the last step wrote: the next may follow at once
    bool pollTookFrameBytes;  // the last step read part of a frame: the rest may follow at once
    uint64_t lineFreeAt;      // GetTickCount64 time what was written has crossed the line
    uint8_t out[ZMODEM_WRITE_MAX];
};

extern ZmodemTransfer zmodemTransfer;

// The family's operations behind the seam are these.
int ZmodemStart(const char* path, const uint8_t* data, uint32_t size,
                const FileFacts* facts = nullptr);
int ZmodemAddFile(const char* path, const uint8_t* data, uint32_t size,
                  const FileFacts* facts = nullptr);
void ZmodemStartUp(const StartUpOptions* options);
void ZmodemStep();
void ZmodemInterrupt();
TransferView ZmodemView();
FileTimes ZmodemFileTimes(uint32_t index);

// ZFILE's subpacket for a file: the name, NUL, then the size in decimal, the
// modification time and the mode in octal, a serial number of 0, the files
// and bytes still to go with this one, and NUL; the fields after the size
// only as far as they are known. Returns its length, or 0 when it does not
// fit in one subpacket.
uint32_t BuildZmodemFileInfo(uint8_t info[ZMODEM_SUBPACKET_MAX], const char* name, uint32_t size,
                             const FileFacts& facts, uint32_t filesLeft, uint64_t bytesLeft);
