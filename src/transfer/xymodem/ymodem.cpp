#include "ymodem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "line_time.h"
#include "serial_port.h"
#include "status_report.h"

YmodemTransfer ymodemTransfer;

namespace {

// 350 fruitless polls, ten units each, end a wait.
constexpr uint32_t WAIT_STEP = 10;
constexpr uint32_t WAIT_LIMIT = 3500;
// The tenth bad copy of one packet is still sent again, then the transfer
// fails.
constexpr uint32_t RETRY_LIMIT = 10;
// After the header's ACK, block 1 goes out unasked once this many polls
// (about a second) brought no 'C'. Receivers that want the 'C' send it
// within milliseconds; U-Boot's loady sends it only after a time-out of its
// own (some 4.7 s), although it takes block 1 at once.
constexpr uint32_t UNASKED_BLOCK_POLLS = 14;
// What the port holds when the transfer starts came before the receiver
// could be waiting: it is read for at most this long and this many bytes,
// since a device that talks all the time (a boot log, a receiver that asks
// every 50 ms) would otherwise keep the drain going for ever.
constexpr uint64_t START_DRAIN_MS = 100;
constexpr uint32_t START_DRAIN_BYTES = 4096;
// Once the first request is among it, the rest of what waits there (a
// receiver started before ysend may have written for seconds) is read for
// at most this long.
constexpr uint64_t START_BACKLOG_MS = 1000;
// The device's own output does not count towards the wait for its first
// request, which therefore ends after this long at the latest, however much
// the device writes (a silent device ends it after 350 polls, a little
// sooner).
constexpr uint64_t FIRST_REQUEST_LIMIT_MS = 25000;
// Bytes that arrived before a packet is written are not its answer; at most
// this many are discarded, for a device that never stops writing.
constexpr uint32_t STALE_ANSWER_BYTES = 1024;
// An EOT or the empty header that ends a batch is answered by a single byte
// that ends a file or the batch, so a late answer to the packet before it (the second ACK of a
// receiver that acknowledges twice) must not be read as its answer: it goes
// out once the line has been quiet for twice the slowest answer seen and a
// little more (VERDICT_SLACK_MS below), but at least this long, and what
// came meanwhile is discarded.
constexpr uint64_t QUIET_BEFORE_VERDICT_MIN_MS = 2;
// A receiver that asks for a file's data may clear its input right after
// the request (rb does on a terminal), so an EOT that follows the request
// at once, that of an empty file, could be lost: it waits this long.
constexpr uint64_t QUIET_AFTER_DATA_REQUEST_MS = 50;
// However busy the line, the quiet wait ends after this long.
constexpr uint64_t QUIET_WAIT_LIMIT_MS = 1000;
// After XMODEM's EOT is acknowledged, a YMODEM receiver asks for the next
// block 0: U-Boot's loady at once, rb about a second later. Any of the
// device's own output ends the watch sooner; a 'C' is a request only when
// the line stays quiet this long after it (a 'C' that starts the device's
// text, "Checking image...", is followed by more at once).
constexpr uint64_t BATCH_REQUEST_WATCH_MS = 2000;
constexpr uint64_t QUIET_AFTER_REQUEST_MS = 50;
// A packet that the receiver asked for again is resent once it has had time
// to cross the line and be answered: its time on the line (10 bits a byte)
// after it was written, and this margin, which covers the receiver's
// answer and the adapters' latency. A request that comes later still waits
// the margin. An ACK meanwhile was the answer to the packet, and further
// requests meanwhile were for the same bad copy.
constexpr uint64_t RESEND_MARGIN_MS = 50;
// A NAK (or an answer damaged on the line) that comes after the packet has
// crossed is the receiver's verdict on that packet: the margin then only
// has to cover the answers' own delay on this link, which the sender
// measures, twice the slowest seen and this much more, up to the margin
// above. Receivers repeat 'C' while they wait, so a 'C' always waits the
// full margin.
constexpr uint64_t VERDICT_SLACK_MS = 1;
// Only an answer to a packet at least this long on the line tells whether
// the line keeps its rate.
constexpr uint64_t CLASSIFIED_ANSWER_MIN_LINE_MS = 4;
// 128-byte blocks after a 1024-byte block had to be sent again, until a run
// of them went through without a resend. A 1024-byte block that fails after
// this many went through clean is a lone hit: one 128-byte block follows,
// for a line that flips a bit now and then loses less to the smaller
// blocks' overhead than it would gain. One that fails sooner shows a bad
// line: a run of the first length follows, and each 1024-byte block that
// fails again right after such a run doubles it, up to the longest, so that
// a line that damages most long blocks stops trying them (bench/README.md
// gives the measurements behind the numbers).
constexpr uint32_t CLEAN_LONG_BLOCKS_BEFORE_LONE_HIT = 4;
constexpr uint32_t FIRST_CLEAN_RUN_FOR_LONG = 16;
constexpr uint32_t LONGEST_CLEAN_RUN_FOR_LONG = 128;

constexpr char DIGITS[] = "0123456789";

// In the order of TransferProtocol.
constexpr ProtocolVariant VARIANTS[] = {
    {true, true, LONG_BLOCK_SIZE, false, "", ""},
    {false, false, SHORT_BLOCK_SIZE, true, "XMODEM", "XMODEM (checksum)"},
    {false, false, LONG_BLOCK_SIZE, true, "XMODEM-1K", "XMODEM-1K (checksum)"},
};

const ProtocolVariant& Variant() {
    return VariantOf(ymodemTransfer.protocol.protocol);
}

// The one place that sets the status, so that transferRunning always says
// whether it is TRANSFER_ACTIVE.
void SetStatus(TransferStatus status) {
    ymodemTransfer.status = status;
    transferRunning = status == TRANSFER_ACTIVE;
}

void EndTransfer(TransferStatus status, StatusLine line) {
    SetStatus(status);
    PrintStatusLine(line);
}

// Eight CANs and eight backspaces in one write. Every caller is between two
// packets, where a CAN cannot be taken for data.
void WriteCancelSequence() {
    uint8_t sequence[CANCEL_CAN_COUNT + CANCEL_BACKSPACE_COUNT];
    std::memset(sequence, CAN, CANCEL_CAN_COUNT);
    std::memset(sequence + CANCEL_CAN_COUNT, BACKSPACE, CANCEL_BACKSPACE_COUNT);
    WriteUART(sequence, sizeof sequence);
}

// The sender gives up (time-out or too many NAKs). A receiver left alone
// would go on waiting for the next packet, so it is told to cancel, unless
// it has just cancelled itself or the transfer already ended in this poll.
void GiveUp(StatusLine line, FailReason reason) {
    if (ymodemTransfer.status == TRANSFER_ACTIVE && ymodemTransfer.startUp.receiverAsked) {
        WriteCancelSequence();
    }
    ymodemTransfer.outcome.failReason = reason;
    EndTransfer(TRANSFER_FAILED, line);
}

// Receivers cancel with two or more CANs in a row. A CAN alone is a byte
// damaged on the line, which a noisy line makes of other bytes now and then,
// and counts as any other byte that is no answer. Returns true when byte is
// the second CAN of a row.
bool CancelledBy(uint8_t byte) {
    const bool second = byte == CAN && ymodemTransfer.canBefore;
    ymodemTransfer.canBefore = byte == CAN;
    return second;
}

// Counts one poll that did not bring the awaited byte; ends the transfer
// once the wait has lasted too long, or at once when the port was lost (the
// receiver restarted with its board, so there is nothing to wait for).
void CountFruitlessPoll() {
    if (serialPort.portLost) {
        if (ymodemTransfer.status == TRANSFER_ACTIVE) {
            SetStatus(TRANSFER_PORT_LOST);
            PrintPortLost();
        }
        return;
    }
    ymodemTransfer.waitCounter += WAIT_STEP;
    if (ymodemTransfer.waitCounter >= WAIT_LIMIT) {
        FailReason reason = FAILED_NO_ANSWER;
        if (!ymodemTransfer.startUp.receiverAsked) {
            reason = FAILED_NO_FIRST_REQUEST;
        } else if (ymodemTransfer.state == WAIT_END_C) {
            reason = FAILED_NO_END_REQUEST;
        } else if (ymodemTransfer.state == WAIT_END_ACK) {
            reason = FAILED_END_NOT_ACKNOWLEDGED;
        } else if (ymodemTransfer.state == WAIT_EOT_NAK || ymodemTransfer.state == WAIT_EOT_ACK) {
            reason = FAILED_END_OF_FILE_UNANSWERED;
        }
        GiveUp(STATUS_NO_ANSWER, reason);
    }
}

// What the port holds before a new packet goes out is no answer to it: a
// receiver that ACKs every block twice, or the late NAKs of a storm, would
// otherwise have their bytes taken for the new packet's answer, and a
// stale ACK for the EOT's would end the file before the receiver has it.
// They are discarded, once the line has been quiet for quietMs (0: what is
// there now); a cancel among them still counts. Returns 0 when it did (the
// transfer has ended), else 1.
int DiscardStaleAnswers(uint64_t quietMs) {
    const uint64_t giveUpAt = GetTickCount64() + QUIET_WAIT_LIMIT_MS;
    uint64_t quietUntil = GetTickCount64() + quietMs;
    uint8_t stale = 0;
    for (uint32_t discarded = 0; discarded < STALE_ANSWER_BYTES;) {
        const uint64_t now = GetTickCount64();
        const uint64_t until = std::min(quietUntil, giveUpAt);
        // One read at least, without waiting, takes what is there already.
        const uint32_t waitMs = until > now ? static_cast<uint32_t>(until - now) : 0;
        if (ReadUARTWithin(&stale, waitMs) != 1) {
            if (GetTickCount64() >= until || serialPort.portLost) {
                break;
            }
            continue; // a read waits less than asked for: the quiet goes on
        }
        if (CancelledBy(stale)) {
            EndTransfer(TRANSFER_CANCELLED, STATUS_CANCELLED);
            return 0;
        }
        discarded += 1;
        quietUntil = GetTickCount64() + quietMs;
        if (GetTickCount64() >= giveUpAt) {
            break; // a device that never stops writing: no quiet will come
        }
    }
    return 1;
}

// How long the line must be quiet before a packet whose single answer
// ends a file or the batch.
// When an ACK was out of step with the line, the packets still on it each
// bring their answer a packet's line time after the one before, so the
// quiet must be that long, and the margin of a resend.
uint64_t QuietBeforeVerdict() {
    const YmodemTransfer& t = ymodemTransfer;
    if (t.timing.earlyAnswers > 0 && t.timing.answersAfterCrossing > 0) {
        return std::min(LineTimeMs(t.inFlight.lastPacketLength, serialPort.baudRate) +
                            RESEND_MARGIN_MS,
                        QUIET_WAIT_LIMIT_MS);
    }
    const uint64_t measured = 2 * t.timing.slowestAnswerMs + VERDICT_SLACK_MS;
    return std::min(std::max(measured, QUIET_BEFORE_VERDICT_MIN_MS), RESEND_MARGIN_MS);
}

// Frames the 128 or 1024 data bytes already in place at packet + 3 and
// writes the packet, with the check that the receiver asked for, unless the
// receiver turns out to have cancelled. quietMs: see DiscardStaleAnswers.
void WritePacket(uint8_t kind, uint8_t number, uint32_t dataLength, uint64_t quietMs = 0) {
    if (!DiscardStaleAnswers(quietMs)) {
        return;
    }
    uint8_t* packet = ymodemTransfer.inFlight.packet;
    packet[0] = kind;
    packet[1] = number;
    packet[2] = static_cast<uint8_t>(~number);
    if (ymodemTransfer.protocol.checksum) {
        packet[3 + dataLength] = CalcChecksum(packet + 3, dataLength);
        ymodemTransfer.inFlight.lastPacketLength = dataLength + 4;
    } else {
        uint16_t crc = CalcCRC16(packet + 3, dataLength);
        packet[3 + dataLength] = static_cast<uint8_t>(crc >> 8);
        packet[4 + dataLength] = static_cast<uint8_t>(crc & 0xFF);
        ymodemTransfer.inFlight.lastPacketLength = dataLength + 5;
    }
    ymodemTransfer.inFlight.writtenAt = GetTickCount64();
    WriteUART(packet, ymodemTransfer.inFlight.lastPacketLength);
    ymodemTransfer.waitCounter = 0;
    ymodemTransfer.inFlight.retryCount = 0;
    ymodemTransfer.resend.pending = false;
}

// Block 0: the header built in blockScratch, or all NULs to end the batch.
// Only the end's ACK is a verdict, which waits for a quiet line; a file's
// header follows the request for it at once.
void WriteHeaderPacket() {
    std::memcpy(ymodemTransfer.inFlight.packet + 3, ymodemTransfer.inFlight.blockScratch,
                SHORT_BLOCK_SIZE);
    const bool endOfBatch = ymodemTransfer.inFlight.blockScratch[0] == 0;
    WritePacket(SOH, 0, SHORT_BLOCK_SIZE, endOfBatch ? QuietBeforeVerdict() : 0);
}

// The EOT is kept in packet like any other packet, so that a NAK resends
// the EOT and not the data block before it. An empty file's EOT follows the
// receiver's request for the data at once: it waits the longer quiet, twice
// as long for each copy that the receiver did not see.
void WriteEOT(uint32_t copiesUnseen = 0) {
    const bool followsRequest = ymodemTransfer.fileSize == 0;
    const uint64_t afterRequest =
        std::min(QUIET_AFTER_DATA_REQUEST_MS << std::min(copiesUnseen, 8u), QUIET_WAIT_LIMIT_MS);
    if (!DiscardStaleAnswers(followsRequest ? afterRequest : QuietBeforeVerdict())) {
        return;
    }
    ymodemTransfer.inFlight.packet[0] = EOT;
    ymodemTransfer.inFlight.lastPacketLength = 1;
    ymodemTransfer.inFlight.writtenAt = GetTickCount64();
    WriteUART(ymodemTransfer.inFlight.packet, 1);
    ymodemTransfer.waitCounter = 0;
    ymodemTransfer.inFlight.retryCount = 0;
    ymodemTransfer.resend.pending = false;
}

// Writes the next data block. Returns 0 when the whole file has been sent.
int WriteNextDataBlock() {
    YmodemTransfer& t = ymodemTransfer;
    uint32_t remaining = t.fileSize - t.bytesSent;
    if (remaining == 0) {
        return 0;
    }
    uint8_t number = static_cast<uint8_t>(t.inFlight.blockNumber & 0xFF);
    const uint8_t* next = t.fileData + t.bytesSent;
    // A receiver that asked for the checksum knows 128-byte blocks only.
    const bool longBlocks = Variant().largestBlock == LONG_BLOCK_SIZE && !t.protocol.checksum;
    if (remaining >= LONG_BLOCK_SIZE && longBlocks && !t.blockSize.shortBlocksOnly) {
        std::memcpy(t.inFlight.packet + 3, next, LONG_BLOCK_SIZE);
        t.bytesSent += LONG_BLOCK_SIZE;
        WritePacket(STX, number, LONG_BLOCK_SIZE);
    } else if (remaining >= SHORT_BLOCK_SIZE) {
        std::memcpy(t.inFlight.packet + 3, next, SHORT_BLOCK_SIZE);
        t.bytesSent += SHORT_BLOCK_SIZE;
        WritePacket(SOH, number, SHORT_BLOCK_SIZE);
    } else {
        // Only the very last block is short; the receiver cuts the padding
        // off by the size from the header (an XMODEM receiver cannot: it
        // keeps the padding, or drops every 0x1A at the end).
        std::memcpy(t.inFlight.blockScratch, next, remaining);
        std::memset(t.inFlight.blockScratch + remaining, CPMEOF, SHORT_BLOCK_SIZE - remaining);
        std::memcpy(t.inFlight.packet + 3, t.inFlight.blockScratch, SHORT_BLOCK_SIZE);
        t.bytesSent += remaining;
        WritePacket(SOH, number, SHORT_BLOCK_SIZE);
    }
    return 1;
}

// The receiver took the data block written last: its bytes count as
// delivered, and how it went decides the size of the next blocks.
void DataBlockAcknowledged() {
    YmodemTransfer& t = ymodemTransfer;
    t.bytesAcknowledged = t.bytesSent;
    if (t.inFlight.lastPacketLength == LONG_PACKET_SIZE) {
        if (t.inFlight.retryCount == 0) {
            ++t.blockSize.cleanLongBlocks;
        } else {
            if (t.blockSize.longBlocksOnTrial &&
                t.blockSize.cleanRunForLong < LONGEST_CLEAN_RUN_FOR_LONG) {
                t.blockSize.cleanRunForLong *= 2;
            }
            t.blockSize.shortRunNow =
                t.blockSize.cleanLongBlocks >= CLEAN_LONG_BLOCKS_BEFORE_LONE_HIT
                    ? 1
                    : t.blockSize.cleanRunForLong;
            t.blockSize.cleanLongBlocks = 0;
            t.blockSize.shortBlocksOnly = true;
            t.blockSize.cleanShortBlocks = 0;
        }
        t.blockSize.longBlocksOnTrial = false;
    } else if (t.blockSize.shortBlocksOnly) {
        t.blockSize.cleanShortBlocks =
            t.inFlight.retryCount > 0 ? 0 : t.blockSize.cleanShortBlocks + 1;
        if (t.blockSize.cleanShortBlocks >= t.blockSize.shortRunNow) {
            t.blockSize.shortBlocksOnly = false;
            t.blockSize.longBlocksOnTrial = t.blockSize.shortRunNow > 1;
        }
    }
}

// Whether an answer other than ACK asks for the packet again. A NAK always
// does. While a header or a data block waits for its ACK, so does a 'C':
// the receiver asks with 'C' when it did not take the packet (U-Boot for
// every bad block, rb for a bad block 1), and so it does for an EOT that
// ends a transfer without a batch end (where, for YMODEM, it asks for the
// end header instead). And while a data block waits, any byte that is no
// answer at all (a lone CAN too) is an answer damaged on the line: a lost
// ACK would otherwise cost the receiver's time-out, seconds, while the
// resent copy is one the receiver acknowledges again without storing it.
bool AnswerAsksForPacketAgain(uint8_t answer) {
    const SendState state = ymodemTransfer.state;
    if (answer == NAK) {
        return true;
    }
    if (answer == CRC_REQUEST) {
        return state == WAIT_HEADER_ACK || state == WAIT_DATA_ACK || state == WAIT_END_ACK ||
               (state == WAIT_EOT_ACK && !Variant().batchEnd);
    }
    return state == WAIT_DATA_ACK;
}

// When a packet asked for again is due to go out once more.
uint64_t ResendDueAt(uint8_t request) {
    const YmodemTransfer& t = ymodemTransfer;
    const uint64_t now = GetTickCount64();
    const uint64_t crossed =
        t.inFlight.writtenAt + LineTimeMs(t.inFlight.lastPacketLength, serialPort.baudRate);
    uint64_t margin = RESEND_MARGIN_MS;
    if (request != CRC_REQUEST && t.timing.answersTimed > 0) {
        const uint64_t measured = 2 * t.timing.slowestAnswerMs + VERDICT_SLACK_MS;
        margin = measured < margin ? measured : margin;
    }
    return (crossed > now ? crossed : now) + margin;
}

// An ACK has come: how long after the packet crossed the line.
void TimeTheAnswer() {
    YmodemTransfer& t = ymodemTransfer;
    const uint64_t now = GetTickCount64();
    const uint64_t lineMs = LineTimeMs(t.inFlight.lastPacketLength, serialPort.baudRate);
    const uint64_t crossed = t.inFlight.writtenAt + lineMs;
    const uint64_t answerMs = now > crossed ? now - crossed : 0;
    // Half the line time: a line a few percent faster than its rate, and
    // a clock that counts whole milliseconds, still answer later than that.
    // A packet of a few milliseconds on the line (an EOT) tells nothing.
    if (lineMs >= CLASSIFIED_ANSWER_MIN_LINE_MS) {
        if (now < t.inFlight.writtenAt + lineMs / 2) {
            t.timing.earlyAnswers += 1;
        } else if (now >= crossed) {
            t.timing.answersAfterCrossing += 1;
        }
    }
    if (t.timing.answersTimed == 0 || answerMs > t.timing.slowestAnswerMs) {
        t.timing.slowestAnswerMs = answerMs;
    }
    t.timing.answersTimed += 1;
}

// Sends the packet again once its resend is due, counting the copy.
void ResendWhenDue() {
    YmodemTransfer& t = ymodemTransfer;
    if (!t.resend.pending || t.status != TRANSFER_ACTIVE || GetTickCount64() < t.resend.dueAt) {
        return;
    }
    t.resend.pending = false;
    t.inFlight.writtenAt = GetTickCount64();
    WriteUART(t.inFlight.packet, t.inFlight.lastPacketLength);
    t.resend.pollResentPacket = true;
    t.inFlight.retryCount += 1;
    if (t.inFlight.retryCount >= RETRY_LIMIT) {
        GiveUp(STATUS_RETRIES,
               t.state == WAIT_END_ACK ? FAILED_END_NOT_ACKNOWLEDGED : FAILED_RETRIES);
    }
}

// The device's output before it asks for the file: shown, and no silence.
void TakeDeviceOutput(uint8_t byte) {
    YmodemTransfer& t = ymodemTransfer;
    t.startUp.bytesBeforeFirstRequest += 1;
    t.startUp.pollBroughtDeviceOutput = true;
    if (t.startUp.options.deviceOutput != nullptr) {
        t.startUp.options.deviceOutput(byte);
    }
}

// The receiver asked for the file being sent: its first request, or the
// 'C' for the next file's header.
void FileRequested() {
    YmodemTransfer& t = ymodemTransfer;
    t.batch.files[t.batch.current].requestedAt = GetTickCount64();
}

// The receiver's first request has come (or was read by the caller).
void TakeFirstRequest() {
    YmodemTransfer& t = ymodemTransfer;
    t.waitCounter = 0;
    if (!t.startUp.receiverAsked) {
        t.startUp.receiverAsked = true;
        t.outcome.firstRequestAt = GetTickCount64();
        FileRequested();
    }
}

// A NAK before the receiver has asked: the first request of a receiver that
// wants the checksum, where the protocol has it (returns true, the checksum
// chosen); else no request at all, only counted.
bool NakAsksForChecksum() {
    YmodemTransfer& t = ymodemTransfer;
    if (Variant().nakAsksForChecksum) {
        t.protocol.checksum = true;
        return true;
    }
    t.startUp.naksBeforeFirstRequest += 1;
    return false;
}

// A byte before the receiver's first request may end another family's
// announcement (rz's ZRINIT): it is remembered for the hint, and where the
// run lets the receiver choose, the transfer is handed over (returns true).
bool AnnouncesAnotherFamily(uint8_t byte) {
    YmodemTransfer& t = ymodemTransfer;
    TransferProtocol announced = t.protocol.protocol;
    if (!AnnouncementWatchSees(&t.startUp.announcementWatch, byte, &announced) ||
        announced == t.protocol.protocol) {
        return false;
    }
    t.startUp.announced = announced;
    if (!t.startUp.options.receiverChooses) {
        return false;
    }
    SetStatus(TRANSFER_HANDED_OVER);
    return true;
}

// Reads what the port holds at the start, for a bounded time: the device's
// output is shown, and a request among it ('C', or for XMODEM a NAK) is the
// receiver's first. A receiver started before ysend may have asked long ago
// and written on since: once a request came, what is there already is read
// too (its requests are the same request again), so that the answer to the
// header is not buried under it. Returns 1 when the request came.
int DrainStartInput() {
    uint64_t until = GetTickCount64() + START_DRAIN_MS;
    bool asked = false;
    for (uint32_t count = 0; count < START_DRAIN_BYTES; ++count) {
        const uint64_t now = GetTickCount64();
        if (now >= until) {
            return asked ? 1 : 0;
        }
        const auto waitMs = static_cast<uint32_t>(asked ? 0 : until - now);
        uint8_t byte = 0;
        if (ReadUARTWithin(&byte, waitMs) != 1) {
            return asked ? 1 : 0;
        }
        CancelledBy(byte);
        if (!asked && AnnouncesAnotherFamily(byte)) {
            return 0;
        }
        if (byte == CRC_REQUEST || (byte == NAK && (asked || NakAsksForChecksum()))) {
            if (!asked) {
                // What is there already is read at a read's own pace; the
                // bound is for a device that writes as fast as it is read.
                until = GetTickCount64() + START_BACKLOG_MS;
            }
            asked = true;
            continue;
        }
        if (byte != NAK && byte != CAN) {
            TakeDeviceOutput(byte);
        }
    }
    return asked ? 1 : 0;
}

// The file at index of the batch becomes the one being sent, from its
// first byte.
void BeginFile(uint32_t index) {
    YmodemTransfer& t = ymodemTransfer;
    const BatchFile& file = t.batch.files[index];
    t.batch.current = index;
    t.headerName = file.headerName;
    t.fileData = file.data;
    t.fileSize = file.size;
    t.bytesSent = 0;
    t.bytesAcknowledged = 0;
    t.inFlight.blockNumber = 0;
}

// Everything a transfer starts from, in one place; only the hook for the
// device's output, which the driver sets, the protocol and the batch's files
// stay as they are.
void SetStartingState() {
    YmodemTransfer& t = ymodemTransfer;
    for (uint32_t i = 0; i < t.batch.count; ++i) {
        t.batch.files[i].requestedAt = 0;
        t.batch.files[i].storedAt = 0;
    }
    t.batch.blockZeroAsked = false;
    BeginFile(0);
    t.state = SEND_START;
    t.waitCounter = 0;
    t.canBefore = false;
    t.inFlight.lastPacketLength = 0;
    t.inFlight.retryCount = 0;
    t.inFlight.writtenAt = 0;
    t.resend = ResendWindow{};
    t.timing = AnswerTiming{};
    t.blockSize = BlockSizePolicy{};
    t.blockSize.cleanRunForLong = FIRST_CLEAN_RUN_FOR_LONG;
    // The first resend may be a lone hit too.
    t.blockSize.cleanLongBlocks = CLEAN_LONG_BLOCKS_BEFORE_LONE_HIT;
    t.startUp.startedAt = 0;
    const auto deviceOutput = t.startUp.options.deviceOutput;
    t.startUp.options = StartUpOptions{};
    t.startUp.options.deviceOutput = deviceOutput;
    StartAnnouncementWatch(&t.startUp.announcementWatch);
    t.startUp.announced = t.protocol.protocol;
    t.startUp.receiverAsked = false;
    t.startUp.bytesBeforeFirstRequest = 0;
    t.startUp.naksBeforeFirstRequest = 0;
    t.startUp.pollBroughtDeviceOutput = false;
    t.outcome = Outcome{};
    t.protocol.checksum = false;
    SetStatus(TRANSFER_ACTIVE);
}

// The receiver has the file being sent whole, as its EOT's ACK said: the
// file is sent, whatever becomes of the end of the batch.
void MarkFileStored() {
    YmodemTransfer& t = ymodemTransfer;
    t.batch.files[t.batch.current].storedAt = GetTickCount64();
}

// The file's last lines, once the receiver has it and no later answer can
// still fail the transfer.
void ReportFileStored() {
    PrintAmountSent(ymodemTransfer.bytesSent, 100);
    PrintStatusLine(STATUS_DONE);
}

void FinishTransfer() {
    YmodemTransfer& t = ymodemTransfer;
    t.outcome.finishedAt = GetTickCount64();
    if (t.batch.files[t.batch.current].storedAt == 0) {
        // XMODEM: the EOT's ACK stored it, before the watch that followed.
        t.batch.files[t.batch.current].storedAt = t.afterTheEnd.endAcknowledgedAt;
        t.outcome.finishedAt = t.afterTheEnd.endAcknowledgedAt;
    }
    t.state = SEND_START;
    SetStatus(TRANSFER_DONE);
    ReportFileStored();
}

// The receiver acknowledged the EOT. XMODEM is done. YMODEM asks for block 0
// next with 'C' (blockZeroAsked: it already has): the next file's header,
// or, after the last file, the end of the batch, which completes it.
// Returns 1 when a file of the batch was stored and the next one begins:
// the step ends there, for the driver to tell.
int EndOfFileAcknowledged(bool blockZeroAsked) {
    YmodemTransfer& t = ymodemTransfer;
    if (!Variant().batchEnd) {
        t.afterTheEnd = AfterTheEnd{};
        t.afterTheEnd.endAcknowledgedAt = GetTickCount64();
        t.state = WATCH_FOR_BATCH_REQUEST;
        return 0;
    }
    t.batch.blockZeroAsked = blockZeroAsked;
    MarkFileStored();
    if (t.batch.current + 1 >= t.batch.count) {
        t.state = WAIT_END_C;
        return 0;
    }
    ReportFileStored();
    BeginFile(t.batch.current + 1);
    t.state = WAIT_NEXT_HEADER_C;
    return 1;
}

// The watch ends with the file sent: what it read is the device's output,
// handed back to the port for whoever reads next.
void EndTheWatch() {
    AfterTheEnd& after = ymodemTransfer.afterTheEnd;
    UnreadUART(after.held, after.heldCount);
    after.heldCount = 0;
    FinishTransfer();
}

void HoldForTheDevice(uint8_t byte) {
    AfterTheEnd& after = ymodemTransfer.afterTheEnd;
    if (after.heldCount < UNREAD_CAPACITY) {
        after.held[after.heldCount++] = byte;
    }
}

// One poll of the watch after XMODEM's end (WATCH_FOR_BATCH_REQUEST).
void WatchForBatchRequest() {
    YmodemTransfer& t = ymodemTransfer;
    AfterTheEnd& after = t.afterTheEnd;
    uint8_t byte = 0;
    if (after.requestSeen) {
        const uint64_t now = GetTickCount64();
        const uint64_t quietUntil = after.requestAt + QUIET_AFTER_REQUEST_MS;
        const auto waitMs = static_cast<uint32_t>(quietUntil > now ? quietUntil - now : 0);
        if (ReadUARTWithin(&byte, waitMs) == 1) {
            HoldForTheDevice(CRC_REQUEST); // the start of the device's text
            HoldForTheDevice(byte);
            EndTheWatch();
        } else if (GetTickCount64() >= quietUntil) {
            after.heldCount = 0;
            GiveUp(STATUS_CANCELLED, FAILED_YMODEM_RECEIVER);
        }
        return;
    }
    if (ReadUART(&byte) == 1) {
        if (byte == CRC_REQUEST) {
            after.requestSeen = true;
            after.requestAt = GetTickCount64();
        } else if (byte != ACK && byte != NAK && byte != CAN) {
            // The device's own output: no YMODEM receiver is asking.
            HoldForTheDevice(byte);
            EndTheWatch();
        }
        return;
    }
    if (GetTickCount64() - after.endAcknowledgedAt >= BATCH_REQUEST_WATCH_MS ||
        serialPort.portLost) {
        EndTheWatch();
    }
}

// The state that follows the receiver's first request.
SendState FirstRequestAnswered() {
    return Variant().headerBlocks ? SEND_HEADER : SEND_DATA;
}

// One poll in the states that await a byte outside the two helpers: the
// answer to the first EOT (NAK or ACK), the request for the end header ('C').
// Returns the byte that arrived, or -1 when the poll was fruitless or the
// receiver cancelled.
int PollForAwaitedByte(uint8_t awaited, uint8_t alsoAwaited, uint8_t thirdAwaited) {
    uint8_t byte = 0;
    if (ReadUART(&byte) == 1) {
        const bool cancelled = CancelledBy(byte);
        if (byte == awaited || byte == alsoAwaited || byte == thirdAwaited) {
            ymodemTransfer.waitCounter = 0;
            return byte;
        }
        if (cancelled) {
            EndTransfer(TRANSFER_CANCELLED, STATUS_CANCELLED);
            return -1;
        }
    }
    CountFruitlessPoll();
    return -1;
}

int PollForByte(uint8_t awaited) {
    return PollForAwaitedByte(awaited, awaited, awaited);
}

// An empty file's EOT went unseen (its receiver cleared its input after
// asking for the data, and asks again): it goes again, a copy counted as
// any packet's.
void ResendEmptyFilesEOT() {
    YmodemTransfer& t = ymodemTransfer;
    const uint32_t copies = t.inFlight.retryCount + 1;
    WriteEOT(copies);
    t.inFlight.retryCount = copies;
    if (t.status == TRANSFER_ACTIVE && copies >= RETRY_LIMIT) {
        GiveUp(STATUS_RETRIES, FAILED_RETRIES);
    }
}

} // namespace

const ProtocolVariant& VariantOf(TransferProtocol protocol) {
    const uint32_t index = static_cast<uint32_t>(protocol);
    return VARIANTS[index < sizeof VARIANTS / sizeof VARIANTS[0] ? index : 0];
}

uint8_t CalcChecksum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += data[i];
    }
    return static_cast<uint8_t>(sum & 0xFF);
}

void FormatSizeDigits(char text[64], uint32_t size) {
    // The largest power of ten not above size; comparing size / power keeps
    // the power itself from overflowing for sizes of ten digits.
    uint32_t power = 1;
    while (size / power >= 10) {
        power *= 10;
    }
    size_t length = 0;
    for (; power > 0; power /= 10) {
        text[length++] = DIGITS[size / power];
        size %= power;
    }
    text[length] = '\0';
}

int BuildHeaderBlock(uint8_t block[SHORT_BLOCK_SIZE], const char* name, uint32_t size,
                     const FileFacts* facts) {
    char digits[64];
    FormatSizeDigits(digits, size);
    size_t nameLength = std::strlen(name);
    size_t digitsLength = std::strlen(digits);
    if (nameLength + 1 + digitsLength + 1 > SHORT_BLOCK_SIZE) {
        return 0;
    }
    // The date and the mode come together: a receiver reads the fields in
    // their order, and none may be left out before another.
    char withFacts[64];
    if (facts != nullptr && (facts->modifiedAt != 0 || facts->mode != 0)) {
        const int length = std::snprintf(withFacts, sizeof withFacts, "%s %llo %lo", digits,
                                         static_cast<unsigned long long>(facts->modifiedAt),
                                         static_cast<unsigned long>(facts->mode));
        if (length > 0 && nameLength + 1 + static_cast<size_t>(length) + 1 <= SHORT_BLOCK_SIZE) {
            std::memcpy(digits, withFacts, static_cast<size_t>(length) + 1);
            digitsLength = static_cast<size_t>(length);
        }
    }
    std::memset(block, 0, SHORT_BLOCK_SIZE);
    std::memcpy(block, name, nameLength);
    std::memcpy(block + nameLength + 1, digits, digitsLength);
    return 1;
}

namespace {

// The batch's entry for a file, when its header can be sent. 1 or 0.
int DescribeFile(BatchFile* file, const char* path, const uint8_t* data, uint32_t size,
                 const FileFacts* facts) {
    uint8_t block[SHORT_BLOCK_SIZE];
    const char* name = HeaderBaseName(path);
    // An empty name would make block 0 read as the end of the batch.
    if (Variant().headerBlocks && (name[0] == '\0' || !BuildHeaderBlock(block, name, size))) {
        return 0;
    }
    *file = BatchFile{name, data, size, facts != nullptr ? *facts : FileFacts{}, 0, 0};
    return 1;
}

} // namespace

void YmodemSetProtocol(TransferProtocol protocol) {
    ymodemTransfer.protocol.protocol = protocol;
}

int YmodemStart(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    if (!DescribeFile(&ymodemTransfer.batch.files[0], path, data, size, facts)) {
        return 0;
    }
    FormatSizeDigits(ymodemTransfer.inFlight.sizeText, size);
    ymodemTransfer.batch.count = 1;
    SetStartingState();
    return 1;
}

int YmodemAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    Batch& batch = ymodemTransfer.batch;
    if (!Variant().batchEnd || batch.count == 0 || batch.count >= BATCH_CAPACITY ||
        !DescribeFile(&batch.files[batch.count], path, data, size, facts)) {
        return 0;
    }
    batch.count += 1;
    return 1;
}

int WaitForC() {
    YmodemTransfer& t = ymodemTransfer;
    uint8_t byte = 0;
    t.startUp.pollBroughtDeviceOutput = false;
    if (ReadUART(&byte) == 1) {
        const bool cancelled = CancelledBy(byte);
        if (!t.startUp.receiverAsked && AnnouncesAnotherFamily(byte)) {
            return 0;
        }
        const bool firstNak = byte == NAK && !t.startUp.receiverAsked;
        if (byte == CRC_REQUEST || (firstNak && NakAsksForChecksum())) {
            TakeFirstRequest();
            return 1;
        }
        if (cancelled) {
            EndTransfer(TRANSFER_CANCELLED, STATUS_CANCELLED);
        } else if (!t.startUp.receiverAsked && byte != CAN && !firstNak) {
            // Not yet in receive mode: the device is still talking. Its
            // output is no silence, so it does not count towards the wait,
            // which then ends by the clock.
            TakeDeviceOutput(byte);
            if (GetTickCount64() - t.startUp.startedAt >= FIRST_REQUEST_LIMIT_MS) {
                GiveUp(STATUS_NO_ANSWER, FAILED_NO_FIRST_REQUEST);
            }
            return 0;
        }
    }
    CountFruitlessPoll();
    return 0;
}

int WaitForAck() {
    YmodemTransfer& t = ymodemTransfer;
    uint8_t byte = 0;
    t.resend.lastAnswer = 0;
    t.resend.pollResentPacket = false;
    // While a resend is due, the poll waits no longer than until then.
    uint32_t waitMs = UINT32_MAX;
    if (t.resend.pending) {
        const uint64_t now = GetTickCount64();
        waitMs = t.resend.dueAt > now ? static_cast<uint32_t>(t.resend.dueAt - now) : 0;
    }
    const bool answered = ReadUARTWithin(&byte, waitMs) == 1;
    if (answered) {
        t.resend.lastAnswer = byte;
        const bool cancelled = CancelledBy(byte);
        if (byte == ACK) {
            TimeTheAnswer();
            t.waitCounter = 0;
            t.resend.pending = false;
            return 1;
        }
        if (cancelled) {
            // After the end header the file is stored whatever the receiver
            // says, so a cancel there is ignored.
            if (t.state != WAIT_END_ACK) {
                EndTransfer(TRANSFER_CANCELLED, STATUS_CANCELLED);
            }
        } else if (AnswerAsksForPacketAgain(byte) && t.inFlight.lastPacketLength > 0) {
            if (!t.resend.pending) {
                t.resend.pending = true;
                t.resend.dueAt = ResendDueAt(byte);
            }
        }
    }
    // Only once the port has nothing more to give: an ACK that came in time
    // but is read late (a busy machine) is still the packet's answer.
    if (!answered) {
        ResendWhenDue();
    }
    CountFruitlessPoll();
    return 0;
}

void YmodemInterrupt() {
    if (ymodemTransfer.status != TRANSFER_ACTIVE) {
        return;
    }
    // A device that has not asked is not receiving: CANs would only be
    // keys to it, such as menu choices.
    if (ymodemTransfer.startUp.receiverAsked) {
        WriteCancelSequence();
    }
    ymodemTransfer.outcome.failReason = FAILED_INTERRUPTED;
    SetStatus(TRANSFER_FAILED);
}

void YmodemStartUp(const StartUpOptions* options) {
    ymodemTransfer.startUp.options = *options;
}

TransferView YmodemView() {
    const YmodemTransfer& t = ymodemTransfer;
    TransferView view{};
    view.status = t.status;
    view.failReason = t.outcome.failReason;
    view.waitingForFirstRequest = t.state == WAIT_FIRST_C;
    view.sendingData = t.state > WAIT_HEADER_ACK;
    view.receiverAsked = t.startUp.receiverAsked;
    view.lastPollWasFruitless = t.waitCounter != 0 && !t.startUp.pollBroughtDeviceOutput &&
                                !t.resend.pending && !t.resend.pollResentPacket;
    view.pollBroughtDeviceOutput = t.startUp.pollBroughtDeviceOutput;
    view.headerName = t.headerName;
    view.fileSize = t.fileSize;
    view.bytesSent = t.bytesSent;
    view.bytesAcknowledged = t.bytesAcknowledged;
    view.bytesBeforeFirstRequest = t.startUp.bytesBeforeFirstRequest;
    view.naksBeforeFirstRequest = t.startUp.naksBeforeFirstRequest;
    view.firstRequestAt = t.outcome.firstRequestAt;
    view.finishedAt = t.outcome.finishedAt;
    view.protocol = t.protocol.protocol;
    view.protocolShown = t.protocol.checksum ? Variant().shownWithChecksum : Variant().shown;
    view.announcedProtocol = t.startUp.announced;
    view.fileIndex = t.batch.current;
    view.fileCount = t.batch.count;
    view.filesStored = 0;
    for (uint32_t i = 0; i < t.batch.count; ++i) {
        view.filesStored += t.batch.files[i].storedAt != 0;
    }
    view.receiverMessage = "";
    return view;
}

FileTimes YmodemFileTimes(uint32_t index) {
    const Batch& batch = ymodemTransfer.batch;
    if (index >= batch.count) {
        return FileTimes{0, 0};
    }
    return FileTimes{batch.files[index].requestedAt, batch.files[index].storedAt};
}

void YmodemStep() {
    YmodemTransfer& t = ymodemTransfer;
    // Each pass either moves forward to a later state or returns, except
    // SEND_DATA -> WAIT_DATA_ACK, which returns after its one block; so a
    // call ends after a bounded amount of work.
    while (t.status == TRANSFER_ACTIVE) {
        switch (t.state) {
        case SEND_START:
            t.startUp.startedAt = GetTickCount64();
            t.state = WAIT_FIRST_C;
            if (t.startUp.options.requestTaken ||
                (!t.startUp.options.keepInput && DrainStartInput())) {
                TakeFirstRequest();
                t.state = FirstRequestAnswered();
            }
            break;
        case WAIT_FIRST_C:
            if (!WaitForC()) {
                return;
            }
            t.state = FirstRequestAnswered();
            break;
        case SEND_HEADER:
            BuildHeaderBlock(t.inFlight.blockScratch, t.headerName, t.fileSize,
                             &t.batch.files[t.batch.current].facts);
            WriteHeaderPacket();
            t.state = WAIT_HEADER_ACK;
            break;
        case WAIT_HEADER_ACK:
            if (!WaitForAck()) {
                return;
            }
            t.state = WAIT_DATA_C;
            break;
        case WAIT_DATA_C:
            if (!WaitForC()) {
                // Only block 1 goes unasked: an empty file waits for the
                // 'C', since a receiver that was not ready would miss an EOT.
                const uint32_t unaskedAfter =
                    t.startUp.options.blockOneAtOnce ? WAIT_STEP : UNASKED_BLOCK_POLLS * WAIT_STEP;
                if (t.status != TRANSFER_ACTIVE || t.fileSize == 0 ||
                    t.waitCounter < unaskedAfter) {
                    return;
                }
            }
            t.state = SEND_DATA;
            break;
        case SEND_DATA:
            t.inFlight.blockNumber += 1;
            if (!WriteNextDataBlock()) {
                t.state = SEND_FIRST_EOT;
                break;
            }
            t.state = WAIT_DATA_ACK;
            // One block per call: the next one follows in the next call.
            if (WaitForAck()) {
                DataBlockAcknowledged();
                t.state = SEND_DATA;
            }
            return;
        case WAIT_DATA_ACK:
            if (WaitForAck()) {
                DataBlockAcknowledged();
                t.state = SEND_DATA;
            }
            return;
        case SEND_FIRST_EOT:
            WriteEOT();
            // Without a batch end, one EOT, acknowledged, ends the transfer.
            t.state = Variant().batchEnd ? WAIT_EOT_NAK : WAIT_EOT_ACK;
            break;
        case WAIT_EOT_NAK: {
            // Receivers answer the first EOT with NAK (asking for the second)
            // or, as most bootloaders do, with ACK right away. A 'C' asks for
            // block 0: the ACK was lost on the line; unless the file is
            // empty, when the 'C' asks for the data again: the EOT that
            // followed the request was lost.
            int answer = PollForAwaitedByte(NAK, ACK, CRC_REQUEST);
            if (answer < 0) {
                return;
            }
            if (answer == NAK) {
                t.state = SEND_SECOND_EOT;
            } else if (answer == CRC_REQUEST && t.fileSize == 0) {
                ResendEmptyFilesEOT();
                return;
            } else if (EndOfFileAcknowledged(answer == CRC_REQUEST)) {
                return;
            }
            break;
        }
        case SEND_SECOND_EOT:
            WriteEOT();
            t.state = WAIT_EOT_ACK;
            break;
        case WAIT_EOT_ACK:
            if (WaitForAck()) {
                if (EndOfFileAcknowledged(false)) {
                    return;
                }
                break;
            }
            // The receiver took the EOT and asks for block 0: its ACK was
            // lost on the line.
            if (t.status == TRANSFER_ACTIVE && t.resend.lastAnswer == CRC_REQUEST &&
                Variant().batchEnd) {
                t.waitCounter = 0;
                if (EndOfFileAcknowledged(true)) {
                    return;
                }
                break;
            }
            return;
        case WAIT_NEXT_HEADER_C:
            if (!t.batch.blockZeroAsked && PollForByte(CRC_REQUEST) < 0) {
                return;
            }
            t.batch.blockZeroAsked = false;
            FileRequested();
            t.state = SEND_HEADER;
            break;
        case WAIT_END_C:
            if (!t.batch.blockZeroAsked && PollForByte(CRC_REQUEST) < 0) {
                return;
            }
            t.batch.blockZeroAsked = false;
            t.state = SEND_END_HEADER;
            break;
        case SEND_END_HEADER:
            std::memset(t.inFlight.blockScratch, 0, SHORT_BLOCK_SIZE);
            WriteHeaderPacket();
            t.state = WAIT_END_ACK;
            break;
        case WAIT_END_ACK:
            if (WaitForAck()) {
                FinishTransfer();
            }
            return;
        case WATCH_FOR_BATCH_REQUEST:
            WatchForBatchRequest();
            return;
        default:
            // A corrupted state must not loop forever.
            SetStatus(TRANSFER_FAILED);
            return;
        }
    }
}

namespace {

int StartAs(TransferProtocol protocol, const char* path, const uint8_t* data, uint32_t size,
            const FileFacts* facts) {
    YmodemSetProtocol(protocol);
    return YmodemStart(path, data, size, facts);
}

} // namespace

const ProtocolOperations XYMODEM_OPERATIONS = {
    StartAs, YmodemAddFile, YmodemStartUp, YmodemStep, YmodemInterrupt, YmodemView, YmodemFileTimes,
};
