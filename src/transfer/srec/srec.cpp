#include "srec.h"

#include <cstring>

#include "console.h"
#include "serial_port.h"
#include "status_report.h"

SrecTransfer srecTransfer;

namespace {

// The echo of a record that does not come back within this long is not
// waited for any more: the line and gap pace the next one.
constexpr uint64_t ECHO_WAIT_MS = 1000;
// A record with a wrong checksum: what makes a receiver of S-records
// abort, and so the cancel it understands.
constexpr char ABORT_RECORD[] = "S3050000000000\r\n";
// Bytes read in one step at most.
constexpr uint32_t READ_BYTES_PER_STEP = 512;

SrecTransfer& t = srecTransfer;

void SetStatus(TransferStatus status) {
    t.status = status;
    transferRunning = status == TRANSFER_ACTIVE;
}

uint64_t LineTimeMs(uint32_t length) {
    const int32_t baudRate = serialPort.baudRate;
    if (baudRate <= 0) {
        return 0;
    }
    return (static_cast<uint64_t>(length) * 10 * 1000 + static_cast<uint64_t>(baudRate) - 1) /
           static_cast<uint64_t>(baudRate);
}

// Writes the record formatted in nextLine, which becomes the record
// written last.
void WriteLine(uint32_t length) {
    std::memcpy(t.line, t.nextLine, sizeof t.line);
    t.lineLength = length;
    WriteUART(reinterpret_cast<const uint8_t*>(t.line), length);
    const uint64_t now = GetTickCount64();
    t.lineBusyUntil = (t.lineBusyUntil > now ? t.lineBusyUntil : now) + LineTimeMs(length);
    t.nextLineAt = t.lineBusyUntil + SREC_LINE_GAP_MS;
    t.echoPending = true;
    t.pollWrote = true;
}

void WriteAbortRecord() {
    WriteUART(reinterpret_cast<const uint8_t*>(ABORT_RECORD), sizeof ABORT_RECORD - 1);
}

// The board printed a line that is not the echo of a record: its error.
void BoardStopped(const char* text, uint32_t length) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < length && kept + 1 < sizeof t.receiverMessage; ++i) {
        const char c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            t.receiverMessage[kept++] = c;
        }
    }
    t.receiverMessage[kept] = '\0';
    SetStatus(TRANSFER_CANCELLED);
    PrintStatusLine(STATUS_CANCELLED);
}

// Whether text ends with the record line (without its CR LF).
bool EndsWithRecord(const char* text, uint32_t length, const char* line, uint32_t lineLength) {
    const uint32_t recordLength = lineLength >= 2 ? lineLength - 2 : 0;
    return recordLength > 0 && length >= recordLength &&
           std::memcmp(text + length - recordLength, line, recordLength) == 0;
}

// Whether text is a record: 'S', its type digit, and hex digits.
bool IsRecordText(const char* text, uint32_t length) {
    if (length < 4 || text[0] != 'S' || text[1] < '0' || text[1] > '9') {
        return false;
    }
    for (uint32_t i = 2; i < length; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// A whole line of the board's output.
void TakeBoardLine() {
    const char* text = t.boardLine;
    uint32_t length = t.boardLineLength;
    t.boardLineLength = 0;
    // Progress dots and line ends say nothing.
    while (length > 0 && (text[0] == '.' || text[0] == '\r')) {
        ++text;
        --length;
    }
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        --length;
    }
    if (length == 0) {
        return;
    }
    if (EndsWithRecord(text, length, t.line, t.lineLength)) {
        t.echoes = true;
        t.echoPending = false;
        return;
    }
    // The echo of an earlier record, which came after the next ones went.
    if (IsRecordText(text, length)) {
        t.echoes = true;
        return;
    }
    BoardStopped(text, length);
}

void TakeByte(uint8_t byte) {
    t.pollRead = true;
    // Progress dots, however many, say nothing: kept, they would fill the
    // line before an error's text came.
    if (byte == '.' && t.boardLineLength == 0) {
        return;
    }
    if (t.boardLineLength < sizeof t.boardLine) {
        t.boardLine[t.boardLineLength++] = static_cast<char>(byte);
    }
    if (byte == '\n') {
        TakeBoardLine();
    }
}

// Reads the board's output, waiting for it no longer than waitMs.
void ReadBoard(uint32_t waitMs) {
    for (uint32_t count = 0; count < READ_BYTES_PER_STEP && t.status == TRANSFER_ACTIVE; ++count) {
        uint8_t byte = 0;
        if (ReadUARTWithin(&byte, count == 0 ? waitMs : 0) != 1) {
            return;
        }
        TakeByte(byte);
    }
}

void WriteNextRecord() {
    if (t.bytesSent < t.size) {
        const uint32_t remaining = t.size - t.bytesSent;
        const uint32_t length = remaining < SREC_RECORD_DATA ? remaining : SREC_RECORD_DATA;
        const uint32_t address = t.options.loadAddress + t.bytesSent;
        const uint32_t lineLength =
            FormatSrecord(t.types.data, address, t.data + t.bytesSent, length, t.nextLine);
        t.bytesSent += length;
        WriteLine(lineLength);
        return;
    }
    WriteLine(FormatSrecord(t.types.end, t.options.loadAddress, nullptr, 0, t.nextLine));
    t.phase = SREC_END;
}

void Finish() {
    t.finishedAt = GetTickCount64();
    SetStatus(TRANSFER_DONE);
    PrintAmountSent(t.bytesSent, 100);
    PrintStatusLine(STATUS_DONE);
}

void Begin() {
    t.startedAt = GetTickCount64();
    // What the port holds came before: the device's own output.
    if (!t.options.keepInput && !t.options.requestTaken) {
        uint8_t byte = 0;
        for (uint32_t i = 0; i < 4096 && ReadUARTWithin(&byte, 0) == 1; ++i) {
            if (t.options.deviceOutput != nullptr) {
                t.options.deviceOutput(byte);
            }
        }
    }
    const uint32_t highest = t.options.loadAddress + (t.size > 0 ? t.size - 1 : 0);
    t.types = SrecTypesFor(highest < t.options.loadAddress ? 0xFFFFFFFFu : highest);
    // The header record names the file (the receiver may ignore it).
    const size_t nameLength = std::strlen(t.name);
    const uint32_t headerLength = static_cast<uint32_t>(nameLength < 32 ? nameLength : 32);
    WriteLine(
        FormatSrecord(0, 0, reinterpret_cast<const uint8_t*>(t.name), headerLength, t.nextLine));
    t.phase = SREC_LINES;
}

} // namespace

// S-records tell the receiver nothing of the file but its bytes.
int SrecStart(TransferProtocol, const char* path, const uint8_t* data, uint32_t size,
              const FileFacts*) {
    const char* name = HeaderBaseName(path);
    const auto options = t.options;
    t = SrecTransfer{};
    t.options = options;
    t.options.keepInput = false;
    t.options.requestTaken = false;
    t.name = name;
    t.data = data;
    t.size = size;
    SetStatus(TRANSFER_ACTIVE);
    return 1;
}

int SrecAddFile(const char*, const uint8_t*, uint32_t, const FileFacts*) {
    return 0;
}

void SrecStartUp(const StartUpOptions* options) {
    t.options = *options;
}

void SrecStep() {
    t.pollRead = false;
    t.pollWrote = false;
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    if (t.phase == SREC_START) {
        Begin();
        return;
    }
    if (serialPort.portLost) {
        SetStatus(TRANSFER_PORT_LOST);
        PrintPortLost();
        return;
    }
    const uint64_t now = GetTickCount64();
    if (t.phase == SREC_END) {
        // What the board prints now is its report of the whole load: it is
        // left for what follows the transfer (the recipe's wait for the
        // prompt, the monitor), so the sender ends once the end record has
        // crossed the line.
        if (now >= t.lineBusyUntil) {
            Finish();
        } else {
            Sleep(static_cast<DWORD>(t.lineBusyUntil - now < 10 ? t.lineBusyUntil - now : 10));
            t.pollWrote = true; // no pause after this poll: the end is due
        }
        return;
    }
    // The next record goes once the last one has come back, or once its
    // time on the line and the gap have passed (the echo's own wait when
    // the board echoes).
    uint64_t dueAt = t.nextLineAt;
    if (t.echoes && t.echoPending) {
        dueAt = t.nextLineAt + ECHO_WAIT_MS;
    }
    ReadBoard(dueAt > now ? static_cast<uint32_t>(dueAt - now) : 0);
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    const uint64_t after = GetTickCount64();
    if ((t.echoes && !t.echoPending) || after >= dueAt) {
        WriteNextRecord();
    }
}

void SrecInterrupt() {
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    WriteAbortRecord();
    t.failReason = FAILED_INTERRUPTED;
    SetStatus(TRANSFER_FAILED);
}

TransferView SrecView() {
    TransferView view{};
    view.status = t.status;
    view.failReason = t.failReason;
    view.waitingForFirstRequest = false;
    view.sendingData = t.phase != SREC_START;
    view.receiverAsked = true;
    view.lastPollWasFruitless = !t.pollRead && !t.pollWrote;
    view.pollBroughtDeviceOutput = false;
    view.headerName = t.name != nullptr ? t.name : "";
    view.fileSize = t.size;
    view.bytesSent = t.bytesSent;
    view.bytesAcknowledged = t.bytesSent;
    view.announcedProtocol = PROTOCOL_SREC;
    view.firstRequestAt = t.startedAt;
    view.finishedAt = t.finishedAt;
    view.protocol = PROTOCOL_SREC;
    view.protocolShown = "";
    view.fileIndex = 0;
    view.fileCount = 1;
    view.filesStored = t.status == TRANSFER_DONE ? 1 : 0;
    view.receiverMessage = t.receiverMessage;
    return view;
}

FileTimes SrecFileTimes(uint32_t index) {
    if (index != 0) {
        return FileTimes{0, 0};
    }
    return FileTimes{t.startedAt, t.finishedAt};
}

const ProtocolOperations SREC_OPERATIONS = {
    SrecStart, SrecAddFile, SrecStartUp, SrecStep, SrecInterrupt, SrecView, SrecFileTimes,
};
