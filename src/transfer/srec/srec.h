// S-record sender behind the protocol seam (SREC_OPERATIONS): the file as
// lines of text, one record each, at the load address the run gives. A
// receiver of S-records answers nothing per line (U-Boot's loads prints a
// dot now and then), so the lines are paced: by the board's echo where it
// echoes them, else one line's time on the line and a gap after each. The
// first text the board prints during the records is its error, and the
// transfer stops there.
#pragma once

#include <cstdint>

#include "protocol_operations.h"
#include "srec_record.h"

// Data bytes per record: small enough for any receiver's line buffer.
constexpr uint32_t SREC_RECORD_DATA = 64;
// A pause after each line, for a board that writes each record before it
// reads the next one (see bench/README.md).
constexpr uint32_t SREC_LINE_GAP_MS = 2;

enum SrecPhase {
    SREC_START = 0,
    SREC_LINES = 1, // the header and data records
    SREC_END = 2,   // the end record is on its way
};

struct SrecTransfer {
    TransferStatus status;
    SrecPhase phase;
    FailReason failReason;
    StartUpOptions options;
    const char* name;
    const uint8_t* data;
    uint32_t size;
    SrecordTypes types;
    uint32_t bytesSent;
    char nextLine[SREC_LINE_MAX]; // the record about to be written
    char line[SREC_LINE_MAX];     // the record written last
    uint32_t lineLength;
    uint64_t nextLineAt;    // GetTickCount64 time the next record may go
    uint64_t lineBusyUntil; // what was written has crossed the line
    bool echoes;            // the board sends each record back
    bool echoPending;       // the record written last has not come back yet
    char boardLine[160];    // the board's output since its last line end
    uint32_t boardLineLength;
    uint64_t startedAt;
    uint64_t finishedAt;
    bool pollRead;
    bool pollWrote;
    char receiverMessage[96];
};

extern SrecTransfer srecTransfer;

int SrecStart(TransferProtocol protocol, const char* path, const uint8_t* data, uint32_t size,
              const FileFacts* facts);
int SrecAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts);
void SrecStartUp(const StartUpOptions* options);
void SrecStep();
void SrecInterrupt();
TransferView SrecView();
FileTimes SrecFileTimes(uint32_t index);
