#include "kermit.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"
#include "serial_port.h"
#include "status_report.h"

KermitTransfer kermitTransfer;

namespace {

using namespace kermit;

// The tenth copy of one packet is the last; then the sender gives up.
constexpr uint32_t RETRY_LIMIT = 10;
// Until the receiver answers, the Send-Init goes out again this often: a
// receiver started after the sender (or a loadb typed late) gets it soon.
constexpr uint64_t INIT_REPEAT_MS = 2000;
// The receiver's first answer must come within this long.
constexpr uint64_t FIRST_ANSWER_LIMIT_MS = 25000;
// What the port holds at the start came before the receiver could listen:
// it is shown as the device's output, for at most this long.
constexpr uint64_t START_DRAIN_MS = 100;
constexpr uint32_t START_DRAIN_BYTES = 4096;
// Bytes read in one step at most, so that a step ends.
constexpr uint32_t READ_BYTES_PER_STEP = 2048;
// A broken answer to a packet that has crossed the line asks for it again,
// once this margin has passed without a good answer.
constexpr uint64_t BROKEN_ANSWER_MARGIN_MS = 20;
// The data packets start at this length and grow: a packet that was damaged
// goes again whole (the receiver may have stored it), so one too long for a
// noisy line would fail every copy. After a data packet had to be sent
// again, the next ones are half as long (down to a normal packet's length);
// this many clean ones in a row double it again, up to what the receiver
// takes.
constexpr uint32_t FIRST_DATA_ROOM = 1024;
constexpr uint32_t CLEAN_PACKETS_TO_GROW = 2;
constexpr uint32_t SHORTEST_DATA_ROOM = 90;
// The receiver's time-out when it names none that fits.
constexpr uint32_t SHORTEST_TIMEOUT_MS = 1000;

// The sender's offer: everything it can do. It takes packets of any
// length and asks for the 16-bit CRC; the 8th bit goes as it is unless the
// receiver asks for its prefix (a 7-bit line).
constexpr uint32_t OFFERED_TIMEOUT_SECONDS = 10;
constexpr uint8_t CONTROL_PREFIX = '#';
constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t REPEAT_PREFIX = '~';

// Length of the data room and where it stands now.
struct DataRoom {
    uint32_t now;
    uint32_t cleanPackets;
};

DataRoom dataRoom;
uint64_t lineBusyUntil; // when what was written last has crossed the line
// How much slower than its baud rate the line has shown itself (an
// emulated UART, a slow adapter): the most that a long packet's answer,
// sent once, took over its time on the line. The next packets are given
// the time they take.
uint32_t lineSlowdown;
constexpr uint32_t LINE_SLOWDOWN_MAX = 16;
// Packets shorter than this on the line say nothing of its speed: the
// answer's own delay outweighs it.
constexpr uint64_t SLOWDOWN_SAMPLE_MS = 20;

uint64_t LineTimeMs(uint32_t length) {
    const int32_t baudRate = serialPort.baudRate;
    if (baudRate <= 0) {
        return 0;
    }
    return (static_cast<uint64_t>(length) * 10 * 1000 + static_cast<uint64_t>(baudRate) - 1) /
           static_cast<uint64_t>(baudRate);
}

void SetStatus(TransferStatus status) {
    kermitTransfer.status = status;
    transferRunning = status == TRANSFER_ACTIVE;
}

SendInit Offer() {
    SendInit offer = DefaultSendInit();
    offer.maxLength = NORMAL_PACKET_MAX;
    offer.timeoutSeconds = OFFERED_TIMEOUT_SECONDS;
    offer.padCount = 0;
    offer.padCharacter = 0;
    offer.endOfLine = CR;
    offer.controlPrefix = CONTROL_PREFIX;
    offer.eighthBit = 'Y';
    offer.checkType = '3';
    offer.repeatPrefix = REPEAT_PREFIX;
    offer.longPackets = true;
    offer.slidingWindows = true;
    offer.attributes = true;
    offer.windowSize = KERMIT_WINDOW_MAX;
    offer.longMaxLength = LONG_PACKET_MAX;
    return offer;
}

// The largest data field the receiver takes, as agreed.
uint32_t LargestDataRoom() {
    const Agreement& a = kermitTransfer.agreement;
    const uint32_t header = a.maxLength > NORMAL_PACKET_MAX ? 6 : 2;
    return a.maxLength - header - a.checkType;
}

// Writes a framed packet, with the padding the receiver asked for before
// it, and notes when it will have crossed the line.
void WriteFramed(const uint8_t* bytes, uint32_t length) {
    const Agreement& a = kermitTransfer.agreement;
    if (kermitTransfer.receiverAnswered && a.padCount > 0) {
        uint8_t padding[94];
        std::memset(padding, a.padCharacter, a.padCount);
        WriteUART(padding, a.padCount);
    }
    WriteUART(bytes, length);
    const uint64_t now = GetTickCount64();
    lineBusyUntil = (lineBusyUntil > now ? lineBusyUntil : now) +
                    LineTimeMs(length + a.padCount) * lineSlowdown;
    kermitTransfer.pollWrote = true;
}

uint64_t AnswerDueAt() {
    const uint32_t timeoutMs = kermitTransfer.receiverAnswered
                                   ? kermitTransfer.agreement.timeoutMs
                                   : static_cast<uint32_t>(INIT_REPEAT_MS);
    return lineBusyUntil + timeoutMs;
}

KermitSlot& SlotAt(uint32_t position) {
    KermitWindow& w = kermitTransfer.window;
    return w.slots[(w.oldest + position) % KERMIT_WINDOW_MAX];
}

// Frames and writes a new packet, kept in the window until its answer.
void SendPacket(uint8_t type, const uint8_t* data, uint32_t length, uint32_t fileEnd) {
    KermitTransfer& t = kermitTransfer;
    KermitSlot& slot = SlotAt(t.window.count);
    const uint32_t checkType = type == KERMIT_SEND_INIT ? 1 : t.agreement.checkType;
    const uint8_t eol = t.receiverAnswered ? t.agreement.endOfLine : CR;
    slot.length =
        FramePacket(type, t.window.nextSequence, data, length, checkType, eol, slot.bytes);
    slot.sequence = t.window.nextSequence;
    slot.type = type;
    slot.acknowledged = false;
    slot.retries = 0;
    slot.fileEnd = fileEnd;
    t.window.nextSequence = (t.window.nextSequence + 1) % 64;
    t.window.count += 1;
    const uint64_t now = GetTickCount64();
    slot.lineStartAt = lineBusyUntil > now ? lineBusyUntil : now;
    WriteFramed(slot.bytes, slot.length);
    slot.answerDueAt = AnswerDueAt();
}

// Tells the receiver that the transfer is over: an error packet, which the
// protocol's receivers end on, and a Ctrl-C after it, which is what U-Boot's
// loadb ends on (it ignores the packet); between packets, a receiver that
// has ended takes the Ctrl-C for noise on the line.
void SendErrorPacket(const char* text) {
    KermitTransfer& t = kermitTransfer;
    uint8_t data[96];
    uint32_t consumed = 0;
    const DataEncoding plain = {CONTROL_PREFIX, 0, 0};
    const uint32_t length =
        EncodeData(plain, reinterpret_cast<const uint8_t*>(text),
                   static_cast<uint32_t>(std::strlen(text)), sizeof data, data, &consumed);
    uint8_t packet[PACKET_BYTES_MAX];
    const uint32_t checkType = t.receiverAnswered ? t.agreement.checkType : 1;
    const uint8_t eol = t.receiverAnswered ? t.agreement.endOfLine : CR;
    const uint32_t packetLength =
        FramePacket(KERMIT_ERROR, t.window.nextSequence, data, length, checkType, eol, packet);
    packet[packetLength] = CTRL_C;
    WriteFramed(packet, packetLength + 1);
}

void GiveUp(StatusLine line, FailReason reason, const char* told) {
    KermitTransfer& t = kermitTransfer;
    if (t.receiverAnswered) {
        SendErrorPacket(told);
    }
    t.failReason = reason;
    SetStatus(TRANSFER_FAILED);
    PrintStatusLine(line);
}

void Resend(KermitSlot& slot, bool askedByNak) {
    KermitTransfer& t = kermitTransfer;
    t.lastFailureWasNak = askedByNak;
    if (slot.retries + 1 >= RETRY_LIMIT) {
        if (askedByNak) {
            GiveUp(STATUS_RETRIES, FAILED_RETRIES, "ysend: too many retries");
        } else {
            GiveUp(STATUS_NO_ANSWER, FAILED_NO_ANSWER, "ysend: no answer");
        }
        return;
    }
    slot.retries += 1;
    WriteFramed(slot.bytes, slot.length);
    slot.answerDueAt = AnswerDueAt();
    if (slot.type == KERMIT_DATA) {
        // A bad line: shorter packets lose less to each hit.
        const uint32_t half = dataRoom.now / 2;
        const uint32_t largest = LargestDataRoom();
        const uint32_t floor = SHORTEST_DATA_ROOM < largest ? SHORTEST_DATA_ROOM : largest;
        dataRoom.now = half > floor ? half : floor;
        dataRoom.cleanPackets = 0;
    }
}

void TakeDeviceOutput(uint8_t byte) {
    KermitTransfer& t = kermitTransfer;
    t.bytesBeforeFirstAnswer += 1;
    t.pollBroughtDeviceOutput = true;
    if (t.options.deviceOutput != nullptr) {
        t.options.deviceOutput(byte);
    }
}

// The receiver answered the Send-Init: what both sides use from now on.
void TakeSendInitAnswer(const Packet& packet) {
    KermitTransfer& t = kermitTransfer;
    const SendInit answer = DecodeSendInit(packet.data, packet.length);
    t.agreement = Agree(t.offer, answer);
    if (t.agreement.timeoutMs < SHORTEST_TIMEOUT_MS) {
        t.agreement.timeoutMs = SHORTEST_TIMEOUT_MS;
    }
    t.receiverAnswered = true;
    t.firstAnswerAt = GetTickCount64();
    t.files[0].requestedAt = t.firstAnswerAt;
    t.reader.checkType = t.agreement.checkType;
    dataRoom.now = LargestDataRoom() < FIRST_DATA_ROOM ? LargestDataRoom() : FIRST_DATA_ROOM;
    dataRoom.cleanPackets = 0;
}

void FileStored() {
    KermitTransfer& t = kermitTransfer;
    t.files[t.current].storedAt = GetTickCount64();
    PrintAmountSent(t.bytesSent, 100);
    PrintStatusLine(STATUS_DONE);
}

void Finish() {
    KermitTransfer& t = kermitTransfer;
    t.finishedAt = GetTickCount64();
    if (t.receiverStopped) {
        SetStatus(TRANSFER_CANCELLED);
        PrintStatusLine(STATUS_CANCELLED);
        return;
    }
    SetStatus(TRANSFER_DONE);
}

// What an acknowledgement of slot means, beyond the slot itself.
void Acknowledged(KermitSlot& slot, const Packet& packet) {
    KermitTransfer& t = kermitTransfer;
    slot.acknowledged = true;
    const uint64_t lineMs = LineTimeMs(slot.length);
    if (slot.retries == 0 && lineMs >= SLOWDOWN_SAMPLE_MS) {
        const uint64_t tookMs = GetTickCount64() - slot.lineStartAt;
        const uint64_t ratio = (tookMs + lineMs - 1) / lineMs;
        if (ratio > lineSlowdown) {
            lineSlowdown =
                static_cast<uint32_t>(ratio < LINE_SLOWDOWN_MAX ? ratio : LINE_SLOWDOWN_MAX);
        }
    }
    switch (slot.type) {
    case KERMIT_SEND_INIT:
        TakeSendInitAnswer(packet);
        break;
    case KERMIT_FILE_HEADER:
        if (t.current > 0) {
            t.files[t.current].requestedAt = GetTickCount64();
        }
        break;
    case KERMIT_ATTRIBUTES:
        // 'N' first: the receiver refuses the file (too large, say).
        if (packet.length > 0 && packet.data[0] == 'N') {
            t.discard = true;
            t.receiverStopped = true;
        }
        break;
    case KERMIT_DATA:
        // 'X' stops this file, 'Z' the whole batch.
        if (packet.length > 0 && (packet.data[0] == 'X' || packet.data[0] == 'Z')) {
            t.discard = true;
            t.receiverStopped = true;
        }
        if (slot.retries == 0 && ++dataRoom.cleanPackets >= CLEAN_PACKETS_TO_GROW) {
            const uint32_t largest = LargestDataRoom();
            dataRoom.now = dataRoom.now * 2 < largest ? dataRoom.now * 2 : largest;
            dataRoom.cleanPackets = 0;
        }
        break;
    case KERMIT_END_OF_FILE:
        if (!t.discard) {
            FileStored();
        }
        break;
    case KERMIT_BREAK:
        Finish();
        break;
    default:
        break;
    }
    // The window moves past what is acknowledged at its start.
    KermitWindow& w = t.window;
    while (w.count > 0 && SlotAt(0).acknowledged) {
        if (SlotAt(0).type == KERMIT_DATA) {
            t.bytesAcknowledged = SlotAt(0).fileEnd;
        }
        w.oldest = (w.oldest + 1) % KERMIT_WINDOW_MAX;
        w.count -= 1;
    }
}

// The packet in flight with sequence, or nullptr.
KermitSlot* InFlight(uint32_t sequence) {
    KermitWindow& w = kermitTransfer.window;
    for (uint32_t i = 0; i < w.count; ++i) {
        if (SlotAt(i).sequence == sequence && !SlotAt(i).acknowledged) {
            return &SlotAt(i);
        }
    }
    return nullptr;
}

void TakeErrorPacket(const Packet& packet) {
    KermitTransfer& t = kermitTransfer;
    const DataEncoding plain = {CONTROL_PREFIX, 0, 0};
    uint8_t text[PACKET_DATA_MAX];
    int32_t length = DecodeData(plain, packet.data, packet.length, text, sizeof text);
    if (length < 0) {
        length = 0;
    }
    const uint32_t kept = static_cast<uint32_t>(length) < sizeof t.receiverMessage - 1
                              ? static_cast<uint32_t>(length)
                              : sizeof t.receiverMessage - 1;
    for (uint32_t i = 0; i < kept; ++i) {
        // Only printable text reaches the console.
        t.receiverMessage[i] = text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?';
    }
    t.receiverMessage[kept] = '\0';
    SetStatus(TRANSFER_CANCELLED);
    PrintStatusLine(STATUS_CANCELLED);
}

void TakePacket(const Packet& packet) {
    KermitTransfer& t = kermitTransfer;
    switch (packet.type) {
    case KERMIT_ACK:
        if (KermitSlot* slot = InFlight(packet.sequence)) {
            Acknowledged(*slot, packet);
        } else if (KermitSlot* next = InFlight((packet.sequence + 1) % 64)) {
            // The receiver acknowledges again the packet before the one in
            // flight (as gkermit does for a packet that arrived damaged): it
            // answers only once a packet has come, so that one did not
            // arrive whole.
            if (t.receiverAnswered && next == &SlotAt(0)) {
                Resend(*next, true);
            }
        }
        break;
    case KERMIT_NAK:
        if (KermitSlot* slot = InFlight(packet.sequence)) {
            if (!t.receiverAnswered) {
                // A receiver that waits for the Send-Init asks with a NAK.
                WriteFramed(slot->bytes, slot->length);
                slot->answerDueAt = AnswerDueAt();
            } else {
                Resend(*slot, true);
            }
        } else if (t.receiverAnswered && t.window.count > 0 &&
                   packet.sequence == t.window.nextSequence) {
            // A NAK for the packet after the last one: all before it arrived.
            Packet empty = {};
            empty.type = KERMIT_ACK;
            while (t.status == TRANSFER_ACTIVE && t.window.count > 0) {
                KermitSlot* oldest = nullptr;
                for (uint32_t i = 0; i < t.window.count && oldest == nullptr; ++i) {
                    if (!SlotAt(i).acknowledged) {
                        oldest = &SlotAt(i);
                    }
                }
                if (oldest == nullptr) {
                    break;
                }
                Acknowledged(*oldest, empty);
            }
        }
        break;
    case KERMIT_ERROR:
        TakeErrorPacket(packet);
        break;
    default:
        break;
    }
}

// A packet arrived broken: the receiver answers only once a packet has
// come, so this was most likely the oldest one's answer, and that packet
// goes again soon (unless a good answer comes first).
void TakeBrokenAnswer() {
    KermitTransfer& t = kermitTransfer;
    if (!t.receiverAnswered || t.window.count == 0) {
        return;
    }
    const uint64_t now = GetTickCount64();
    for (uint32_t i = 0; i < t.window.count; ++i) {
        KermitSlot& slot = SlotAt(i);
        if (!slot.acknowledged) {
            const uint64_t soon = now + BROKEN_ANSWER_MARGIN_MS;
            slot.answerDueAt = slot.answerDueAt < soon ? slot.answerDueAt : soon;
            return;
        }
    }
}

void TakeByte(uint8_t byte) {
    KermitTransfer& t = kermitTransfer;
    t.pollRead = true;
    switch (ReaderTake(&t.reader, byte)) {
    case READER_PACKET:
        TakePacket(t.reader.packet);
        break;
    case READER_BAD:
        TakeBrokenAnswer();
        break;
    case READER_STRAY:
        if (!t.receiverAnswered) {
            TakeDeviceOutput(byte);
        }
        break;
    default:
        break;
    }
}

// Whether a new packet may go out now.
bool MaySendNew() {
    const KermitTransfer& t = kermitTransfer;
    if (!t.receiverAnswered) {
        return false;
    }
    if (t.window.count == 0) {
        return true;
    }
    // Only data packets share the window; the others go one at a time.
    const KermitSlot& newest = SlotAt(t.window.count - 1);
    return newest.type == KERMIT_DATA && t.phase == KERMIT_DATA_SENT && !t.discard &&
           t.bytesSent < t.files[t.current].size && t.window.count < t.agreement.windowSize;
}

// Reads the answers that have come; waits for the first byte only when
// nothing can be sent meanwhile, and no longer than until a packet is due
// again.
void ReadAnswers() {
    KermitTransfer& t = kermitTransfer;
    uint32_t waitMs = 0;
    if (!MaySendNew()) {
        waitMs = UINT32_MAX;
    }
    for (uint32_t count = 0; count < READ_BYTES_PER_STEP && t.status == TRANSFER_ACTIVE; ++count) {
        uint8_t byte = 0;
        if (ReadUARTWithin(&byte, count == 0 ? waitMs : 0) != 1) {
            return;
        }
        TakeByte(byte);
    }
}

void SendFileHeader() {
    KermitTransfer& t = kermitTransfer;
    const KermitFile& file = t.files[t.current];
    uint8_t data[NORMAL_PACKET_MAX];
    uint32_t consumed = 0;
    const uint32_t room = t.agreement.maxLength > NORMAL_PACKET_MAX
                              ? NORMAL_PACKET_MAX - 2 - t.agreement.checkType
                              : LargestDataRoom();
    const DataEncoding plain = {CONTROL_PREFIX, t.agreement.encoding.eighthBitPrefix, 0};
    const uint32_t length =
        EncodeData(plain, reinterpret_cast<const uint8_t*>(file.name),
                   static_cast<uint32_t>(std::strlen(file.name)), room, data, &consumed);
    t.bytesSent = 0;
    t.bytesAcknowledged = 0;
    t.phase = KERMIT_FILE;
    SendPacket(KERMIT_FILE_HEADER, data, length, 0);
}

// The attributes the receiver can use: the length in bytes and that the
// file is binary (bytes as they are, no line ends to convert).
void SendAttributes() {
    KermitTransfer& t = kermitTransfer;
    char digits[16];
    const int digitCount = std::snprintf(digits, sizeof digits, "%lu",
                                         static_cast<unsigned long>(t.files[t.current].size));
    uint8_t data[64];
    uint32_t length = 0;
    data[length++] = '"';
    data[length++] = ToChar(2);
    data[length++] = 'B';
    data[length++] = '8';
    data[length++] = '1';
    data[length++] = ToChar(static_cast<uint32_t>(digitCount));
    std::memcpy(data + length, digits, static_cast<size_t>(digitCount));
    length += static_cast<uint32_t>(digitCount);
    const char* date = t.files[t.current].date;
    const size_t dateLength = std::strlen(date);
    if (dateLength > 0) {
        data[length++] = '#';
        data[length++] = ToChar(static_cast<uint32_t>(dateLength));
        std::memcpy(data + length, date, dateLength);
        length += static_cast<uint32_t>(dateLength);
    }
    t.phase = KERMIT_ATTRIBUTES_SENT;
    SendPacket(KERMIT_ATTRIBUTES, data, length, 0);
}

void SendData() {
    KermitTransfer& t = kermitTransfer;
    const KermitFile& file = t.files[t.current];
    static uint8_t data[PACKET_DATA_MAX];
    uint32_t consumed = 0;
    const uint32_t length = EncodeData(t.agreement.encoding, file.data + t.bytesSent,
                                       file.size - t.bytesSent, dataRoom.now, data, &consumed);
    t.bytesSent += consumed;
    SendPacket(KERMIT_DATA, data, length, t.bytesSent);
}

void SendEndOfFile() {
    KermitTransfer& t = kermitTransfer;
    t.phase = KERMIT_EOF;
    // "D": discard what arrived of the file.
    const uint8_t discard = 'D';
    SendPacket(KERMIT_END_OF_FILE, &discard, t.discard ? 1 : 0, 0);
}

// Sends the next packet when the window has room for it.
void SendNext() {
    KermitTransfer& t = kermitTransfer;
    if (!MaySendNew()) {
        return;
    }
    switch (t.phase) {
    case KERMIT_INIT:
        SendFileHeader();
        break;
    case KERMIT_FILE:
        if (t.agreement.attributes) {
            SendAttributes();
            break;
        }
        t.phase = KERMIT_DATA_SENT;
        SendNext();
        break;
    case KERMIT_ATTRIBUTES_SENT:
        t.phase = KERMIT_DATA_SENT;
        SendNext();
        break;
    case KERMIT_DATA_SENT:
        if (!t.discard && t.bytesSent < t.files[t.current].size) {
            SendData();
        } else if (t.window.count == 0) {
            SendEndOfFile();
        }
        break;
    case KERMIT_EOF:
        if (!t.receiverStopped && t.current + 1 < t.fileCount) {
            t.current += 1;
            SendFileHeader();
        } else {
            t.phase = KERMIT_BREAK_SENT;
            SendPacket(KERMIT_BREAK, nullptr, 0, 0);
        }
        break;
    default:
        break;
    }
}

// Sends again the oldest packet whose answer is overdue; before the
// receiver's first answer, the Send-Init, until the wait for it ends.
void ResendOverdue() {
    KermitTransfer& t = kermitTransfer;
    const uint64_t now = GetTickCount64();
    if (!t.receiverAnswered) {
        if (now - t.startedAt >= FIRST_ANSWER_LIMIT_MS) {
            GiveUp(STATUS_NO_ANSWER, FAILED_NO_FIRST_REQUEST, "");
            return;
        }
        KermitSlot& init = SlotAt(0);
        if (now >= init.answerDueAt) {
            WriteFramed(init.bytes, init.length);
            init.answerDueAt = AnswerDueAt();
        }
        return;
    }
    for (uint32_t i = 0; i < t.window.count; ++i) {
        KermitSlot& slot = SlotAt(i);
        if (!slot.acknowledged) {
            if (now >= slot.answerDueAt) {
                Resend(slot, false);
            }
            return;
        }
    }
}

// Shows what the port holds at the start as the device's output.
void DrainStartInput() {
    const uint64_t until = GetTickCount64() + START_DRAIN_MS;
    for (uint32_t count = 0; count < START_DRAIN_BYTES; ++count) {
        const uint64_t now = GetTickCount64();
        uint8_t byte = 0;
        if (now >= until || ReadUARTWithin(&byte, static_cast<uint32_t>(until - now)) != 1) {
            return;
        }
        TakeDeviceOutput(byte);
    }
}

void Begin() {
    KermitTransfer& t = kermitTransfer;
    t.startedAt = GetTickCount64();
    if (!t.options.keepInput && !t.options.requestTaken) {
        DrainStartInput();
    }
    uint8_t init[16];
    const uint32_t length = EncodeSendInit(t.offer, init);
    t.phase = KERMIT_INIT;
    SendPacket(KERMIT_SEND_INIT, init, length, 0);
}

// The file's modification time in local time, as the A packet carries it:
// "yyyymmdd hh:mm:ss", or "" when it is not to be told.
void FileDate(const FileFacts* facts, char date[KERMIT_DATE_SIZE]) {
    date[0] = '\0';
    if (facts == nullptr || facts->modifiedAt == 0) {
        return;
    }
    const std::time_t seconds = static_cast<std::time_t>(facts->modifiedAt);
    const std::tm* local = std::localtime(&seconds);
    if (local == nullptr ||
        std::strftime(date, KERMIT_DATE_SIZE, "%Y%m%d %H:%M:%S", local) != KERMIT_DATE_SIZE - 1) {
        date[0] = '\0';
    }
}

// The file's entry, when it can be described to the receiver.
int DescribeFile(KermitFile* file, const char* path, const uint8_t* data, uint32_t size,
                 const FileFacts* facts) {
    const char* name = HeaderBaseName(path);
    if (name[0] == '\0') {
        return 0;
    }
    *file = KermitFile{name, data, size, "", 0, 0};
    FileDate(facts, file->date);
    return 1;
}

} // namespace

int KermitStart(TransferProtocol, const char* path, const uint8_t* data, uint32_t size,
                const FileFacts* facts) {
    KermitTransfer& t = kermitTransfer;
    if (!DescribeFile(&t.files[0], path, data, size, facts)) {
        return 0;
    }
    const auto deviceOutput = t.options.deviceOutput;
    t.options = StartUpOptions{};
    t.options.deviceOutput = deviceOutput;
    t.fileCount = 1;
    t.current = 0;
    t.phase = KERMIT_START;
    t.failReason = FAILED_NOTHING;
    t.offer = Offer();
    t.agreement = Agree(t.offer, DefaultSendInit());
    t.receiverAnswered = false;
    StartPacketReader(&t.reader, 1);
    t.window.oldest = 0;
    t.window.count = 0;
    t.window.nextSequence = 0;
    t.bytesSent = 0;
    t.bytesAcknowledged = 0;
    t.discard = false;
    t.receiverStopped = false;
    t.pollRead = false;
    t.pollWrote = false;
    t.pollBroughtDeviceOutput = false;
    t.startedAt = 0;
    t.firstAnswerAt = 0;
    t.finishedAt = 0;
    t.bytesBeforeFirstAnswer = 0;
    t.lastFailureWasNak = false;
    t.receiverMessage[0] = '\0';
    lineBusyUntil = 0;
    lineSlowdown = 1;
    SetStatus(TRANSFER_ACTIVE);
    return 1;
}

int KermitAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    KermitTransfer& t = kermitTransfer;
    if (t.fileCount == 0 || t.fileCount >= BATCH_CAPACITY ||
        !DescribeFile(&t.files[t.fileCount], path, data, size, facts)) {
        return 0;
    }
    t.fileCount += 1;
    return 1;
}

void KermitStartUp(const StartUpOptions* options) {
    kermitTransfer.options = *options;
}

void KermitStep() {
    KermitTransfer& t = kermitTransfer;
    t.pollRead = false;
    t.pollWrote = false;
    t.pollBroughtDeviceOutput = false;
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    if (t.phase == KERMIT_START) {
        Begin();
        return;
    }
    if (serialPort.portLost) {
        SetStatus(TRANSFER_PORT_LOST);
        PrintPortLost();
        return;
    }
    ReadAnswers();
    if (t.status == TRANSFER_ACTIVE) {
        SendNext();
    }
    if (t.status == TRANSFER_ACTIVE) {
        ResendOverdue();
    }
}

void KermitInterrupt() {
    KermitTransfer& t = kermitTransfer;
    if (t.status != TRANSFER_ACTIVE) {
        return;
    }
    // Before its first answer the device may not be receiving at all: an
    // error packet would only be keys to it.
    if (t.receiverAnswered) {
        SendErrorPacket("ysend: interrupted");
    }
    t.failReason = FAILED_INTERRUPTED;
    SetStatus(TRANSFER_FAILED);
}

TransferView KermitView() {
    const KermitTransfer& t = kermitTransfer;
    TransferView view{};
    view.status = t.status;
    view.failReason = t.failReason;
    view.waitingForFirstRequest = !t.receiverAnswered && t.phase <= KERMIT_INIT;
    view.sendingData = t.phase >= KERMIT_DATA_SENT;
    view.receiverAsked = t.receiverAnswered;
    view.lastPollWasFruitless = !t.pollRead && !t.pollWrote && !t.pollBroughtDeviceOutput;
    view.pollBroughtDeviceOutput = t.pollBroughtDeviceOutput;
    view.headerName = t.fileCount > 0 ? t.files[t.current].name : "";
    view.fileSize = t.fileCount > 0 ? t.files[t.current].size : 0;
    view.bytesSent = t.bytesSent;
    view.bytesAcknowledged = t.bytesAcknowledged;
    view.bytesBeforeFirstRequest = t.bytesBeforeFirstAnswer;
    view.naksBeforeFirstRequest = 0;
    view.announcedProtocol = PROTOCOL_KERMIT;
    view.firstRequestAt = t.firstAnswerAt;
    view.finishedAt = t.finishedAt;
    view.protocol = PROTOCOL_KERMIT;
    view.protocolShown = "";
    view.fileIndex = t.current;
    view.fileCount = t.fileCount;
    view.filesStored = 0;
    for (uint32_t i = 0; i < t.fileCount; ++i) {
        view.filesStored += t.files[i].storedAt != 0;
    }
    view.receiverMessage = t.receiverMessage;
    return view;
}

FileTimes KermitFileTimes(uint32_t index) {
    const KermitTransfer& t = kermitTransfer;
    if (index >= t.fileCount) {
        return FileTimes{0, 0};
    }
    return FileTimes{t.files[index].requestedAt, t.files[index].storedAt};
}

const ProtocolOperations KERMIT_OPERATIONS = {
    KermitStart,     KermitAddFile, KermitStartUp,   KermitStep,
    KermitInterrupt, KermitView,    KermitFileTimes,
};
