#include "zmodem.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "crc32.h"
#include "line_time.h"
#include "serial_port.h"
#include "status_report.h"

ZmodemTransfer zmodemTransfer;

namespace {

// As the X/YMODEM sender: 350 fruitless polls, ten units each, end a wait,
// and the device's output before its first request ends it by the clock.
constexpr uint32_t WAIT_STEP = 10;
constexpr uint32_t WAIT_LIMIT = 3500;
constexpr uint64_t FIRST_REQUEST_LIMIT_MS = 25000;
// What the port holds at the start is read for at most this long: a ZRINIT
// among it is the receiver's first (rz sends the next only seconds later).
constexpr uint64_t START_DRAIN_MS = 100;
constexpr uint32_t START_DRAIN_BYTES = 4096;
// A header that got no answer goes again after this many fruitless polls
// (about 2.8 s): well before rz's own time-out of 10 s.
constexpr uint32_t RESEND_POLLS = 40;
// A full window waits for a ZACK no longer than its data take to cross the
// line and this much more: a ZRPOS or ZACK lost on a noisy line then costs
// a fraction of a second, not a resend's seconds.
constexpr uint64_t ACK_MARGIN_MS = 300;
// The receiver's side is read for at most this many bytes a step.
constexpr uint32_t SAMPLE_BYTES = 256;
// A receiver that asks for one position this many times in a row, each
// time after the data from there could have reached it, is given up on.
constexpr uint32_t SAME_POSITION_LIMIT = 10;
// Without a buffer size from the receiver, at most what the line carries in
// this long goes out unacknowledged (within the bounds below), with a ZCRCQ
// every quarter of it: the progress follows the receiver, and what a rewind
// has to wait out in the buffers on the way (a relay's, a network's) stays
// short. A quarter still covers a USB adapter's latency of 16 ms.
constexpr uint64_t STREAM_WINDOW_MS = 100;
constexpr uint32_t SMALLEST_STREAM_WINDOW = 4 * 1024;
constexpr uint32_t LARGEST_STREAM_WINDOW = 64 * 1024;
// A receiver without full duplex gets segments of this size.
constexpr uint32_t HALF_DUPLEX_SEGMENT = 1024;
// The smallest subpacket after rewinds, and the run at one size that doubles
// it again.
constexpr uint32_t SMALLEST_SUBPACKET = 128;
constexpr uint32_t RUN_TO_GROW = 16;
constexpr uint8_t BACKSPACE = 0x08;
// "OO", over and out, after the receiver's ZFIN.
constexpr uint8_t OVER_AND_OUT[] = {'O', 'O'};
// The start of rz's ZRINIT as a hex header: what a caller that took the
// receiver's announcement has read already.
constexpr uint8_t ZRINIT_HEX_START[] = {ZPAD, ZDLE, ZHEX, '0', '1'};

ZmodemFile& CurrentFile() {
    return zmodemTransfer.files[zmodemTransfer.current];
}

void SetStatus(TransferStatus status) {
    zmodemTransfer.status = status;
    transferRunning = status == TRANSFER_ACTIVE;
}

void EndTransfer(TransferStatus status, StatusLine line) {
    SetStatus(status);
    PrintStatusLine(line);
}

void WriteOut(uint32_t length) {
    ZmodemTransfer& t = zmodemTransfer;
    WriteUART(t.out, length);
    t.pollWrote = true;
    t.pollsSinceWrite = 0;
    // The bytes cross the line after what was written before them.
    const uint64_t now = GetTickCount64();
    t.lineFreeAt =
        (t.lineFreeAt > now ? t.lineFreeAt : now) + LineTimeMs(length, serialPort.baudRate);
}

// The streaming window for this line's rate.
uint32_t StreamWindow() {
    const int32_t baudRate = serialPort.baudRate;
    const uint64_t bytes =
        baudRate > 0 ? static_cast<uint64_t>(baudRate) / 10 * STREAM_WINDOW_MS / 1000 : 0;
    if (bytes < SMALLEST_STREAM_WINDOW) {
        return SMALLEST_STREAM_WINDOW;
    }
    return bytes > LARGEST_STREAM_WINDOW ? LARGEST_STREAM_WINDOW : static_cast<uint32_t>(bytes);
}

void WriteAbortSequence() {
    uint8_t sequence[ZMODEM_ABORT_CANS + ZMODEM_ABORT_BACKSPACES];
    std::memset(sequence, ZDLE, ZMODEM_ABORT_CANS);
    std::memset(sequence + ZMODEM_ABORT_CANS, BACKSPACE, ZMODEM_ABORT_BACKSPACES);
    WriteUART(sequence, sizeof sequence);
}

// The receiver listens once it announced itself: only then may anything go
// to it (before, the device may be a shell, or a menu).
bool ReceiverListens() {
    return zmodemTransfer.startUp.receiverAsked || zmodemTransfer.startUp.receiverAnnounced;
}

void GiveUp(StatusLine line, FailReason reason) {
    ZmodemTransfer& t = zmodemTransfer;
    if (t.status == TRANSFER_ACTIVE && ReceiverListens()) {
        WriteAbortSequence();
    }
    t.outcome.failReason = reason;
    EndTransfer(TRANSFER_FAILED, line);
}

void Cancelled() {
    EndTransfer(TRANSFER_CANCELLED, STATUS_CANCELLED);
}

void PortLost() {
    SetStatus(TRANSFER_PORT_LOST);
    PrintPortLost();
}

void SendHexHeader(const ZmodemHeader& header) {
    WriteOut(EncodeZmodemHexHeader(&zmodemTransfer.encoder, header, zmodemTransfer.out));
}

void SendBinaryHeader(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    WriteOut(EncodeZmodemBinaryHeader(&t.encoder, header, t.receiver.crc32, t.out));
}

// ZFILE and its subpacket, which the receiver answers (ZCRCW).
void SendFileHeader() {
    ZmodemTransfer& t = zmodemTransfer;
    uint64_t bytesLeft = 0;
    for (uint32_t i = t.current; i < t.fileCount; ++i) {
        bytesLeft += t.files[i].size;
    }
    uint8_t info[ZMODEM_SUBPACKET_MAX];
    const ZmodemFile& file = CurrentFile();
    const uint32_t infoLength = BuildZmodemFileInfo(info, file.headerName, file.size, file.facts,
                                                    t.fileCount - t.current, bytesLeft);
    uint32_t length = EncodeZmodemBinaryHeader(&t.encoder, ZmodemFlagsHeader(ZFILE, ZCBIN),
                                               t.receiver.crc32, t.out);
    length += EncodeZmodemSubpacket(&t.encoder, info, infoLength, ZCRCW, t.receiver.crc32,
                                    t.out + length);
    WriteOut(length);
    t.state = ZWAIT_FILE_ANSWER;
}

void SendEndOfFile() {
    SendBinaryHeader(ZmodemPositionHeader(ZEOF, CurrentFile().size));
    zmodemTransfer.state = ZWAIT_EOF_ANSWER;
}

void SendFinish() {
    SendHexHeader(ZmodemPositionHeader(ZFIN, 0));
    zmodemTransfer.state = ZWAIT_FIN_ANSWER;
}

void TakeDeviceOutput(uint8_t byte) {
    ZmodemStartUpState& startUp = zmodemTransfer.startUp;
    startUp.bytesBeforeFirstRequest += 1;
    startUp.pollBroughtDeviceOutput = true;
    if (startUp.options.deviceOutput != nullptr) {
        startUp.options.deviceOutput(byte);
    }
    if (GetTickCount64() - startUp.startedAt >= FIRST_REQUEST_LIMIT_MS) {
        GiveUp(STATUS_NO_ANSWER, FAILED_NO_FIRST_REQUEST);
    }
}

void TakeFirstRequest() {
    ZmodemTransfer& t = zmodemTransfer;
    if (!t.startUp.receiverAsked) {
        t.startUp.receiverAsked = true;
        t.outcome.firstRequestAt = GetTickCount64();
        t.files[0].times.requestedAt = t.outcome.firstRequestAt;
    }
}

// What the receiver's ZRINIT says about how to send to it.
void TakeReceiverInfo(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    const uint8_t flags = header.bytes[3];
    const uint32_t buffer =
        static_cast<uint32_t>(header.bytes[0]) | static_cast<uint32_t>(header.bytes[1]) << 8;
    ZmodemReceiver& receiver = t.receiver;
    receiver.crc32 = (flags & CANFC32) != 0;
    receiver.escapeControl = (flags & ESCCTL) != 0;
    t.encoder.escapeControl = receiver.escapeControl;
    // A buffer it cannot fill while it writes to disk, or a line it cannot
    // answer on while data come: segments, each waited for. A buffer it
    // can fill meanwhile: a window of that size. No buffer: a stream.
    const bool segments = (buffer > 0 && (flags & CANOVIO) == 0) || (flags & CANFDX) == 0;
    if (segments) {
        receiver.segmentSize = buffer > 0 ? buffer : HALF_DUPLEX_SEGMENT;
        receiver.window = receiver.segmentSize;
        receiver.ackInterval = UINT32_MAX;
    } else {
        receiver.segmentSize = 0;
        receiver.window = buffer > 0 ? buffer : StreamWindow();
        receiver.ackInterval = receiver.window / 4 > 0 ? receiver.window / 4 : 1;
    }
    receiver.subpacketSize =
        receiver.window < ZMODEM_SUBPACKET_MAX ? receiver.window : ZMODEM_SUBPACKET_MAX;
}

void StartFile(uint32_t index) {
    ZmodemTransfer& t = zmodemTransfer;
    t.current = index;
    t.stream = ZmodemStream{};
    t.rewinds = ZmodemRewinds{};
}

// The receiver has the file being sent, or skipped it. The last file's
// lines wait for the end of the session, which confirms the batch.
void FileDone(bool skipped) {
    ZmodemTransfer& t = zmodemTransfer;
    FileTimes& times = CurrentFile().times;
    times.storedAt = GetTickCount64();
    times.skipped = skipped;
    if (t.current + 1 >= t.fileCount) {
        SendFinish();
        return;
    }
    if (!skipped) {
        PrintAmountSent(CurrentFile().size, 100);
        PrintStatusLine(STATUS_DONE);
    }
    StartFile(t.current + 1);
    CurrentFile().times.requestedAt = GetTickCount64();
    SendFileHeader();
}

void Finish() {
    ZmodemTransfer& t = zmodemTransfer;
    WriteUART(OVER_AND_OUT, sizeof OVER_AND_OUT);
    t.outcome.finishedAt = GetTickCount64();
    SetStatus(TRANSFER_DONE);
    if (!CurrentFile().times.skipped) {
        PrintAmountSent(CurrentFile().size, 100);
    }
    PrintStatusLine(STATUS_DONE);
}

// The receiver has everything before position.
void Acknowledge(uint32_t position) {
    ZmodemStream& stream = zmodemTransfer.stream;
    if (position > stream.bytesAcknowledged && position <= CurrentFile().size) {
        stream.bytesAcknowledged = position;
        if (position > zmodemTransfer.rewinds.position) {
            zmodemTransfer.rewinds.count = 0;
        }
    }
}

// The data go again from position (the file is in memory): the open frame
// ends with an empty ZCRCE, and a ZDATA header starts the next.
void Rewind(uint32_t position) {
    ZmodemTransfer& t = zmodemTransfer;
    t.stream.bytesSent = position;
    // Two rewinds before the next write still end the one open frame.
    t.stream.closeFrameFirst = t.stream.closeFrameFirst || t.stream.frameOpen;
    t.stream.frameOpen = false;
    t.stream.sinceAckRequest = 0;
    t.stream.sinceRewind = 0;
    t.rewinds.answerableAt = UINT64_MAX; // set when the ZDATA header goes out
    t.state = ZSEND_DATA;
}

// ZRPOS: the receiver wants the data from position.
void PositionRequested(uint32_t position) {
    ZmodemTransfer& t = zmodemTransfer;
    if (position > CurrentFile().size) {
        position = CurrentFile().size;
    }
    // The receiver has exactly this much, even less than it confirmed
    // before (it may have dropped what it could not write).
    Acknowledge(position);
    t.stream.bytesAcknowledged = position;
    t.waitCounter = 0;
    if (position == t.rewinds.position) {
        // A request that came before the rewound data could reach the
        // receiver asks for the same bad copy as the one before.
        if (GetTickCount64() < t.rewinds.answerableAt) {
            return;
        }
        t.rewinds.count += 1;
        if (t.rewinds.count >= SAME_POSITION_LIMIT) {
            GiveUp(STATUS_RETRIES, FAILED_SAME_POSITION);
            return;
        }
    } else {
        t.rewinds.position = position;
        t.rewinds.count = 1;
    }
    const uint32_t half = t.stream.subpacketSize / 2;
    t.stream.subpacketSize = half > SMALLEST_SUBPACKET ? half : SMALLEST_SUBPACKET;
    Rewind(position);
}

// A garbled header or a silence in the data phase: the data go again from
// where the receiver confirmed them. A receiver that has more asks for its
// own position (a ZDATA that does not match it is answered with ZRPOS).
void Resynchronize() {
    Rewind(zmodemTransfer.stream.bytesAcknowledged);
}

// The stream begins where the receiver asked, past 0 when it has the start.
void StartData(uint32_t position) {
    ZmodemTransfer& t = zmodemTransfer;
    if (position > CurrentFile().size) {
        position = CurrentFile().size;
    }
    CurrentFile().times.resumedFrom = position;
    t.stream.bytesSent = position;
    t.stream.bytesAcknowledged = position;
    t.stream.subpacketSize = t.receiver.subpacketSize;
    t.rewinds = ZmodemRewinds{position, 0, 0};
    t.state = ZSEND_DATA;
}

bool Cancels(uint8_t type) {
    return type == ZABORT || type == ZFERR || type == ZCAN;
}

void HeaderInWaitForInit(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    if (header.type != ZRINIT) {
        return;
    }
    TakeFirstRequest();
    TakeReceiverInfo(header);
    t.waitCounter = 0;
    SendFileHeader();
}

void HeaderInFileAnswer(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    switch (header.type) {
    case ZRPOS:
        t.waitCounter = 0;
        StartData(ZmodemHeaderPosition(header));
        break;
    case ZSKIP:
        t.waitCounter = 0;
        FileDone(true);
        break;
    case ZCRC: // the receiver has a file of this name: the CRC-32 of ours
        SendBinaryHeader(ZmodemPositionHeader(ZCRC, Crc32(CurrentFile().data, CurrentFile().size)));
        break;
    case ZNAK:
        SendFileHeader();
        break;
    case ZRINIT:
        // Its ZRINIT again: it did not take the ZFILE, unless that is
        // still on its way (this answers a ZRQINIT, or came late).
        if (t.pollsSinceWrite >= RESEND_POLLS / 4) {
            SendFileHeader();
        }
        break;
    default:
        break;
    }
}

void HeaderInData(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    switch (header.type) {
    case ZRPOS:
        PositionRequested(ZmodemHeaderPosition(header));
        break;
    case ZACK:
        Acknowledge(ZmodemHeaderPosition(header));
        t.waitCounter = 0;
        if (t.state == ZWAIT_ACK && !t.stream.frameOpen &&
            t.stream.bytesAcknowledged < t.stream.bytesSent) {
            break; // a ZACK for an earlier ZCRCQ; the segment's is still to come
        }
        if (t.state == ZWAIT_ACK) {
            t.state = ZSEND_DATA;
        }
        break;
    case ZSKIP:
        t.waitCounter = 0;
        FileDone(true);
        break;
    case ZNAK:
        Resynchronize();
        break;
    default:
        break;
    }
}

void HeaderInEofAnswer(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    switch (header.type) {
    case ZRINIT:
        t.waitCounter = 0;
        t.stream.bytesAcknowledged = CurrentFile().size;
        TakeReceiverInfo(header);
        FileDone(false);
        break;
    case ZRPOS:
        PositionRequested(ZmodemHeaderPosition(header));
        break;
    case ZACK:
        Acknowledge(ZmodemHeaderPosition(header));
        break;
    case ZSKIP:
        t.waitCounter = 0;
        FileDone(true);
        break;
    case ZNAK:
        SendEndOfFile();
        break;
    default:
        break;
    }
}

void HeaderInFinAnswer(const ZmodemHeader& header) {
    switch (header.type) {
    case ZFIN:
        Finish();
        break;
    case ZNAK:
        SendFinish();
        break;
    case ZRINIT:
        // It waits for the next file still: the ZFIN was lost, unless this
        // answers a ZEOF sent twice.
        if (zmodemTransfer.pollsSinceWrite >= RESEND_POLLS / 4) {
            SendFinish();
        }
        break;
    default:
        break;
    }
}

void TakeHeader(const ZmodemHeader& header) {
    ZmodemTransfer& t = zmodemTransfer;
    if (Cancels(header.type) && t.state != ZWAIT_RINIT) {
        Cancelled();
        return;
    }
    switch (t.state) {
    case ZWAIT_RINIT:
        HeaderInWaitForInit(header);
        break;
    case ZWAIT_FILE_ANSWER:
        HeaderInFileAnswer(header);
        break;
    case ZSEND_DATA:
    case ZWAIT_ACK:
        HeaderInData(header);
        break;
    case ZWAIT_EOF_ANSWER:
        HeaderInEofAnswer(header);
        break;
    case ZWAIT_FIN_ANSWER:
        HeaderInFinAnswer(header);
        break;
    default:
        break;
    }
}

// What goes again when the receiver's answer failed its check or did not
// come: the header it answers (its answer will come again), and in the data
// phase the data from the position it confirmed.
void SendAgain() {
    ZmodemTransfer& t = zmodemTransfer;
    switch (t.state) {
    case ZWAIT_RINIT:
        if (ReceiverListens()) {
            SendHexHeader(ZmodemPositionHeader(ZRQINIT, 0));
        }
        break;
    case ZWAIT_FILE_ANSWER:
        SendFileHeader();
        break;
    case ZSEND_DATA:
    case ZWAIT_ACK:
        Resynchronize();
        break;
    case ZWAIT_EOF_ANSWER:
        SendEndOfFile();
        break;
    case ZWAIT_FIN_ANSWER:
        SendFinish();
        break;
    default:
        break;
    }
}

// A header that failed its check is answered as the receiver expects.
void TakeBadHeader() {
    SendAgain();
}

// One byte from the receiver's side.
void TakeByte(uint8_t byte) {
    ZmodemTransfer& t = zmodemTransfer;
    if (t.state == ZWAIT_RINIT) {
        TransferProtocol announced = PROTOCOL_ZMODEM;
        if (AnnouncementWatchSees(&t.startUp.announcementWatch, byte, &announced) &&
            announced == PROTOCOL_ZMODEM) {
            t.startUp.receiverAnnounced = true;
        }
    }
    const ZmodemEvent event = ZmodemDecodeByte(&t.decoder, byte);
    t.pollTookFrameBytes |= event == ZMODEM_NOTHING || event == ZMODEM_HEADER;
    switch (event) {
    case ZMODEM_OUTSIDE_BYTE:
        if (t.state == ZWAIT_RINIT && !t.startUp.receiverAsked) {
            TakeDeviceOutput(byte);
        } else {
            t.stream.noiseBytes += 1;
        }
        break;
    case ZMODEM_HEADER:
        TakeHeader(t.decoder.header);
        break;
    case ZMODEM_BAD_HEADER:
        TakeBadHeader();
        break;
    case ZMODEM_CANCEL:
        Cancelled();
        break;
    default:
        break; // a frame goes on; receivers send no subpackets
    }
}

// The header that got no answer goes again. A frame cut short before the
// silence will never end: the next one starts afresh.
void ResendForSilence() {
    StartZmodemDecoder(&zmodemTransfer.decoder);
    SendAgain();
}

void CountFruitlessPoll() {
    ZmodemTransfer& t = zmodemTransfer;
    if (serialPort.portLost) {
        PortLost();
        return;
    }
    t.waitCounter += WAIT_STEP;
    t.pollsSinceWrite += 1;
    if (t.waitCounter >= WAIT_LIMIT) {
        FailReason reason = FAILED_NO_ANSWER;
        if (!t.startUp.receiverAsked) {
            reason = FAILED_NO_FIRST_REQUEST;
        } else if (t.state == ZWAIT_FIN_ANSWER) {
            reason = FAILED_END_NOT_ACKNOWLEDGED;
        }
        GiveUp(STATUS_NO_ANSWER, reason);
        return;
    }
    const bool ackOverdue =
        t.state == ZWAIT_ACK && GetTickCount64() >= t.lineFreeAt + ACK_MARGIN_MS;
    if (t.pollsSinceWrite >= RESEND_POLLS || ackOverdue) {
        ResendForSilence();
    }
}

// Reads what the receiver has sent, without waiting once the first read
// (which waits up to waitMs) found nothing, until the state changes.
// Returns true when a byte came.
bool ReadReceiver(uint32_t waitMs) {
    ZmodemTransfer& t = zmodemTransfer;
    const ZmodemSendState before = t.state;
    uint8_t byte = 0;
    if (ReadUARTWithin(&byte, waitMs) != 1) {
        return false;
    }
    TakeByte(byte);
    for (uint32_t i = 1; i < SAMPLE_BYTES && t.status == TRANSFER_ACTIVE && t.state == before &&
                         !t.pollWrote && ReadUARTWithin(&byte, 0) == 1;
         ++i) {
        TakeByte(byte);
    }
    return true;
}

// One poll in a state that waits for an answer.
void PollWhileWaiting() {
    ZmodemTransfer& t = zmodemTransfer;
    const ZmodemSendState stateBefore = t.state;
    ReadReceiver(UINT32_MAX);
    if (t.status != TRANSFER_ACTIVE || t.startUp.pollBroughtDeviceOutput) {
        return;
    }
    // A frame on its way (or a hex header's CR LF XON) is no silence; noise
    // and garbled headers are, so that a babbling line still times out.
    if (t.state == stateBefore && !t.pollWrote && !t.pollTookFrameBytes) {
        CountFruitlessPoll();
    }
}

void DrainStartInput() {
    ZmodemTransfer& t = zmodemTransfer;
    const uint64_t until = GetTickCount64() + START_DRAIN_MS;
    for (uint32_t count = 0;
         count < START_DRAIN_BYTES && t.state == ZWAIT_RINIT && t.status == TRANSFER_ACTIVE;
         ++count) {
        const uint64_t now = GetTickCount64();
        uint8_t byte = 0;
        if (now >= until || ReadUARTWithin(&byte, static_cast<uint32_t>(until - now)) != 1) {
            return;
        }
        TakeByte(byte);
    }
}

void Begin() {
    ZmodemTransfer& t = zmodemTransfer;
    t.startUp.startedAt = GetTickCount64();
    t.state = ZWAIT_RINIT;
    if (t.startUp.options.requestTaken) {
        // The caller read the start of the receiver's ZRINIT: the rest
        // follows on the port, or, lost, a ZRQINIT asks for it again.
        TakeFirstRequest();
        t.startUp.receiverAnnounced = true;
        for (uint8_t byte : ZRINIT_HEX_START) {
            ZmodemDecodeByte(&t.decoder, byte);
        }
        return;
    }
    if (t.startUp.options.keepInput) {
        return;
    }
    DrainStartInput();
    // A receiver that was started before the port opened said its ZRINIT
    // into the void and repeats it only seconds later: ZRQINIT asks for it
    // now, as ZMODEM senders do (to a shell it is one line of text).
    if (t.status == TRANSFER_ACTIVE && t.state == ZWAIT_RINIT) {
        SendHexHeader(ZmodemPositionHeader(ZRQINIT, 0));
    }
}

// The window, smaller with the subpackets after rewinds.
uint32_t Window() {
    const ZmodemTransfer& t = zmodemTransfer;
    const uint32_t reduced = 4 * t.stream.subpacketSize;
    return t.stream.subpacketSize < t.receiver.subpacketSize && reduced < t.receiver.window
               ? reduced
               : t.receiver.window;
}

uint32_t AckInterval() {
    const ZmodemTransfer& t = zmodemTransfer;
    return Window() < t.receiver.window ? Window() / 4 : t.receiver.ackInterval;
}

// The next piece of the stream in one write: the end of a frame a rewind
// cut, a ZDATA header where a frame begins, one subpacket, and after the
// file's last subpacket its ZEOF.
void WriteNextChunk() {
    ZmodemTransfer& t = zmodemTransfer;
    ZmodemStream& stream = t.stream;
    const ZmodemReceiver& receiver = t.receiver;
    const ZmodemFile& file = CurrentFile();
    const bool crc32 = receiver.crc32;
    uint32_t length = 0;
    if (stream.closeFrameFirst) {
        length += EncodeZmodemSubpacket(&t.encoder, nullptr, 0, ZCRCE, crc32, t.out);
        stream.closeFrameFirst = false;
    }
    if (stream.bytesSent >= file.size) {
        // Nothing (more) to send: the receiver has it all up to the end.
        length += EncodeZmodemBinaryHeader(&t.encoder, ZmodemPositionHeader(ZEOF, file.size), crc32,
                                           t.out + length);
        WriteOut(length);
        t.state = ZWAIT_EOF_ANSWER;
        return;
    }
    const bool rewound = t.rewinds.answerableAt == UINT64_MAX;
    if (!stream.frameOpen) {
        length += EncodeZmodemBinaryHeader(
            &t.encoder, ZmodemPositionHeader(ZDATA, stream.bytesSent), crc32, t.out + length);
        stream.frameOpen = true;
        stream.segmentStart = stream.bytesSent;
    }
    uint32_t size = file.size - stream.bytesSent;
    size = size < stream.subpacketSize ? size : stream.subpacketSize;
    const bool segments = receiver.segmentSize > 0;
    if (segments && stream.bytesSent + size > stream.segmentStart + receiver.segmentSize) {
        size = stream.segmentStart + receiver.segmentSize - stream.bytesSent;
    }
    const uint32_t next = stream.bytesSent + size;
    uint8_t end = ZCRCG;
    if (next == file.size) {
        end = ZCRCE;
    } else if (segments && next - stream.segmentStart >= receiver.segmentSize) {
        end = ZCRCW;
    } else if (stream.sinceAckRequest + size >= AckInterval()) {
        end = ZCRCQ;
    }
    stream.sinceAckRequest = end == ZCRCQ ? 0 : stream.sinceAckRequest + size;
    length += EncodeZmodemSubpacket(&t.encoder, file.data + stream.bytesSent, size, end, crc32,
                                    t.out + length);
    stream.bytesSent = next;
    stream.sinceRewind += 1;
    if (stream.sinceRewind >= RUN_TO_GROW && stream.subpacketSize < receiver.subpacketSize) {
        stream.subpacketSize *= 2;
        stream.sinceRewind = 0;
    }
    if (end == ZCRCE) {
        length += EncodeZmodemBinaryHeader(&t.encoder, ZmodemPositionHeader(ZEOF, file.size), crc32,
                                           t.out + length);
        stream.frameOpen = false;
        t.state = ZWAIT_EOF_ANSWER;
    } else if (end == ZCRCW) {
        stream.frameOpen = false;
        t.state = ZWAIT_ACK;
    }
    WriteOut(length);
    if (rewound) {
        // Requests for the same position that come before the rewound data
        // crossed the line (behind what was on its way already) were made
        // before the receiver saw them.
        t.rewinds.answerableAt = t.lineFreeAt;
    }
}

// Between two subpackets: what the receiver said meanwhile, then the next
// subpacket, unless the window is full.
void StreamOn() {
    ZmodemTransfer& t = zmodemTransfer;
    ReadReceiver(0);
    if (t.status != TRANSFER_ACTIVE || t.state != ZSEND_DATA || t.pollWrote) {
        return;
    }
    const ZmodemStream& stream = t.stream;
    const uint32_t next = stream.bytesSent + stream.subpacketSize;
    if (t.receiver.segmentSize == 0 && stream.bytesSent < CurrentFile().size &&
        next > stream.bytesAcknowledged && next - stream.bytesAcknowledged > Window()) {
        t.state = ZWAIT_ACK;
        t.pollsSinceWrite = 0;
        return;
    }
    WriteNextChunk();
}

int DescribeFile(ZmodemFile* file, const char* path, const uint8_t* data, uint32_t size,
                 const FileFacts* facts) {
    const char* name = HeaderBaseName(path);
    uint8_t info[ZMODEM_SUBPACKET_MAX];
    const FileFacts told = facts != nullptr ? *facts : FileFacts{0, 0};
    if (name[0] == '\0' || BuildZmodemFileInfo(info, name, size, told, 0, 0) == 0) {
        return 0;
    }
    *file = ZmodemFile{name, data, size, told, FileTimes{0, 0, false, 0}};
    return 1;
}

void SetStartingState() {
    ZmodemTransfer& t = zmodemTransfer;
    for (uint32_t i = 0; i < t.fileCount; ++i) {
        t.files[i].times = FileTimes{0, 0, false, 0};
    }
    StartFile(0);
    t.state = ZSEND_START;
    t.receiver = ZmodemReceiver{};
    t.outcome = ZmodemOutcome{};
    t.waitCounter = 0;
    t.pollsSinceWrite = 0;
    t.pollWrote = false;
    t.lineFreeAt = 0;
    StartZmodemDecoder(&t.decoder);
    StartZmodemEncoder(&t.encoder, false);
    const StartUpOptions options = t.startUp.options;
    t.startUp = ZmodemStartUpState{};
    t.startUp.options.deviceOutput = options.deviceOutput;
    StartAnnouncementWatch(&t.startUp.announcementWatch);
    SetStatus(TRANSFER_ACTIVE);
}

} // namespace

uint32_t BuildZmodemFileInfo(uint8_t info[ZMODEM_SUBPACKET_MAX], const char* name, uint32_t size,
                             const FileFacts& facts, uint32_t filesLeft, uint64_t bytesLeft) {
    char fields[96];
    if (facts.mode != 0) {
        std::snprintf(fields, sizeof fields,
                      "%" PRIu32 " %" PRIo64 " %" PRIo32 " 0 %" PRIu32 " %" PRIu64, size,
                      facts.modifiedAt, facts.mode, filesLeft, bytesLeft);
    } else if (facts.modifiedAt != 0) {
        std::snprintf(fields, sizeof fields, "%" PRIu32 " %" PRIo64, size, facts.modifiedAt);
    } else {
        std::snprintf(fields, sizeof fields, "%" PRIu32, size);
    }
    const size_t nameLength = std::strlen(name);
    const size_t fieldsLength = std::strlen(fields);
    if (nameLength + 1 + fieldsLength + 1 > ZMODEM_SUBPACKET_MAX) {
        return 0;
    }
    std::memcpy(info, name, nameLength + 1);
    std::memcpy(info + nameLength + 1, fields, fieldsLength + 1);
    return static_cast<uint32_t>(nameLength + 1 + fieldsLength + 1);
}

int ZmodemStart(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    if (!DescribeFile(&zmodemTransfer.files[0], path, data, size, facts)) {
        return 0;
    }
    zmodemTransfer.fileCount = 1;
    SetStartingState();
    return 1;
}

int ZmodemAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    ZmodemTransfer& t = zmodemTransfer;
    if (t.fileCount == 0 || t.fileCount >= BATCH_CAPACITY ||
        !DescribeFile(&t.files[t.fileCount], path, data, size, facts)) {
        return 0;
    }
    t.fileCount += 1;
    return 1;
}

void ZmodemStartUp(const StartUpOptions* options) {
    zmodemTransfer.startUp.options = *options;
}

void ZmodemStep() {
    ZmodemTransfer& t = zmodemTransfer;
    t.pollWrote = false;
    t.pollTookFrameBytes = false;
    t.startUp.pollBroughtDeviceOutput = false;
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    if (serialPort.portLost) {
        PortLost();
        return;
    }
    switch (t.state) {
    case ZSEND_START:
        Begin();
        break;
    case ZSEND_DATA:
        StreamOn();
        break;
    default:
        PollWhileWaiting();
        break;
    }
}

void ZmodemInterrupt() {
    ZmodemTransfer& t = zmodemTransfer;
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    if (ReceiverListens()) {
        WriteAbortSequence();
    }
    t.outcome.failReason = FAILED_INTERRUPTED;
    SetStatus(TRANSFER_FAILED);
}

TransferView ZmodemView() {
    const ZmodemTransfer& t = zmodemTransfer;
    const ZmodemFile& file = t.files[t.current];
    TransferView view = {};
    view.status = t.status;
    view.failReason = t.outcome.failReason;
    view.waitingForFirstRequest = t.state <= ZWAIT_RINIT && !t.startUp.receiverAsked;
    view.sendingData = t.state >= ZSEND_DATA;
    view.receiverAsked = ReceiverListens();
    view.lastPollWasFruitless = t.waitCounter != 0 && !t.startUp.pollBroughtDeviceOutput &&
                                !t.pollWrote && !t.pollTookFrameBytes;
    view.pollBroughtDeviceOutput = t.startUp.pollBroughtDeviceOutput;
    view.headerName = file.headerName;
    view.fileSize = file.size;
    view.bytesSent = t.stream.bytesSent;
    view.bytesAcknowledged = t.stream.bytesAcknowledged;
    view.bytesBeforeFirstRequest = t.startUp.bytesBeforeFirstRequest;
    view.naksBeforeFirstRequest = 0;
    view.announcedProtocol = PROTOCOL_ZMODEM;
    view.firstRequestAt = t.outcome.firstRequestAt;
    view.finishedAt = t.outcome.finishedAt;
    view.protocol = PROTOCOL_ZMODEM;
    view.protocolShown = DescribeProtocol(PROTOCOL_ZMODEM).name;
    view.fileIndex = t.current;
    view.fileCount = t.fileCount;
    for (uint32_t i = 0; i < t.fileCount; ++i) {
        view.filesStored += t.files[i].times.storedAt != 0;
    }
    view.resumedFrom = file.times.resumedFrom;
    return view;
}

FileTimes ZmodemFileTimes(uint32_t index) {
    if (index >= zmodemTransfer.fileCount) {
        return FileTimes{0, 0, false, 0};
    }
    return zmodemTransfer.files[index].times;
}

namespace {

int StartAs(TransferProtocol /*protocol*/, const char* path, const uint8_t* data, uint32_t size,
            const FileFacts* facts) {
    return ZmodemStart(path, data, size, facts);
}

} // namespace

const ProtocolOperations ZMODEM_OPERATIONS = {
    StartAs, ZmodemAddFile, ZmodemStartUp, ZmodemStep, ZmodemInterrupt, ZmodemView, ZmodemFileTimes,
};
