// The bootloader's side of a YMODEM batch in CRC-16 mode, or of an XMODEM
// transfer with CRC-16 or the arithmetic checksum: asks for the data, checks
// every packet, stores the files, answers the end of each file and of the
// batch, then prints a boot log and lingers on the line.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <iterator>
#include <vector>

#include "devsim.h"

namespace {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t BACKSPACE = 0x08;
constexpr uint8_t CRC_REQUEST = 'C';
constexpr uint8_t PADDING = 0x1A;

// Silence inside a packet longer than this cuts the packet short.
constexpr long kPacketSilenceMs = 1000;
// Silence while a data block or the second EOT is due: NAK to ask again
// (the sender may have missed our last answer).
constexpr long kDataSilenceNakMs = 5000;
// After stray bytes, the line must be quiet this long before we answer.
constexpr long kStrayQuietMs = 200;
// After the sender's second CAN, the rest of its cancel sequence is taken
// until the line was quiet this long.
constexpr long kCancelTailQuietMs = 200;
// --menu: after '1' the device reads nothing until the line was quiet this
// long.
constexpr long kMenuDeafMs = 200;
// A hung-up device lingers this long before devsim exits.
constexpr long kHangupExitDelayMs = 1000;
// Gives the sender time to read the ACK before the line disappears.
constexpr long kHangupAfterAckMs = 100;
constexpr size_t kCancelLength = 5;
// U-Boot's loady cancels with four CAN bytes and four backspaces.
constexpr size_t kUbootCancelLength = 4;
// --nak-storm: after the NAK for a rejected packet, two more this far apart.
constexpr long kStormNakSpacingMs = 50;
constexpr int kStormExtraNaks = 2;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned value = index << 8;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x8000) ? (value << 1) ^ 0x1021 : value << 1;
        }
        table[index] = static_cast<uint16_t>(value);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

// Longest file name taken from a header.
constexpr size_t kNameCapacity = 1024;

// XMODEM carries no name: under --output-dir the file gets this one.
const char kXmodemFileName[] = "xmodem.bin";

enum Phase { PHASE_HEADER, PHASE_DATA, PHASE_END_HEADER, PHASE_FINISHED };

// One file of the session, as its result line reports it.
struct FileRecord {
    std::string name;
    std::string path;
    uint64_t declaredSize = 0;
    uint64_t storedBytes = 0;
    uint64_t padding = 0;      // XMODEM: bytes stored after the data
    uint32_t dataBlocks = 0;   // accepted data blocks of this file
    uint32_t longBlocks = 0;   // of which 1024-byte ones
    size_t lastBlockSize = 0;  // XMODEM: the padding must be shorter
    bool inputCleared = false; // --clear-after-request did its one clearing
    uint32_t canBytes = 0;     // the session's counts when the file ended
    uint32_t backspaces = 0;
    int exitCode = -1; // EXIT_*, decided when the file ends
    std::string reason;
};

struct Reception {
    ReceiveProtocol protocol = RECEIVE_YMODEM;
    Phase phase = PHASE_HEADER;
    FileRecord file;               // the file being received, or the last one
    bool fileBegun = false;        // `file` was offered and has not ended
    std::vector<FileRecord> files; // the files that ended, in order
    uint32_t sessionBlocks = 0;    // data blocks accepted in all files: the faults count these
    int eotCount = 0;
    int canRun = 0;          // consecutive CAN bytes from the sender
    uint32_t canBytes = 0;   // every CAN byte from the sender
    uint32_t backspaces = 0; // backspaces that followed the sender's CANs
    bool batchComplete = false;
    bool timedOut = false;
    bool hungUp = false;
    Deadline hungUpAt;
    bool askedForData = false; // a 'C' went out since the header's ACK
    Deadline headerAckedAt;
    FILE* output = nullptr;
    int exitCode = -1; // set as soon as the outcome is a failure
    char reason[256] = "";
    Deadline lastProgress;
    Deadline nextRequest;
    int stormNaksDue = 0; // --nak-storm: NAKs still to send for a rejected packet
    Deadline nextStormNak;
};

Reception gReception;

bool IsXmodem() {
    return gReception.protocol != RECEIVE_YMODEM;
}

bool UsesChecksum() {
    return gReception.protocol == RECEIVE_XMODEM_CHECKSUM;
}

// --menu: '1' came again after a transfer; the device receives once more.
bool gReceiveAgain = false;

const char* PhaseName(Phase phase) {
    switch (phase) {
    case PHASE_HEADER:
        return "the header";
    case PHASE_DATA:
        return "data";
    case PHASE_END_HEADER:
        return "the end-of-batch header";
    case PHASE_FINISHED:
        break;
    }
    return "nothing";
}

void Fail(int exitCode, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Fail(int exitCode, const char* format, ...) {
    if (gReception.exitCode < 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(gReception.reason, sizeof gReception.reason, format, args);
        va_end(args);
        gReception.exitCode = exitCode;
        Trace("outcome: %s", gReception.reason);
    }
    gReception.phase = PHASE_FINISHED;
}

// Nothing of the session has come yet: the header, or XMODEM's first block.
bool WaitingForFirstPacket() {
    const Reception& r = gReception;
    if (!IsXmodem()) {
        return r.phase == PHASE_HEADER;
    }
    return r.phase == PHASE_DATA && r.file.dataBlocks == 0 && r.eotCount == 0;
}

// A request that starts something, repeated every --c-interval-ms: while the
// next thing we want is a header or the first data block. Otherwise a NAK
// asks for the pending block or EOT again after a longer silence. U-Boot
// asks this way for every data block.
bool AskingToStart() {
    const Reception& r = gReception;
    return r.phase == PHASE_HEADER || r.phase == PHASE_END_HEADER ||
           (r.phase == PHASE_DATA &&
            (gOptions.likeUboot || (r.file.dataBlocks == 0 && r.eotCount == 0)));
}

// 'C' asks for CRC-16; a checksum receiver asks with NAK.
uint8_t StartRequest() {
    return UsesChecksum() ? NAK : CRC_REQUEST;
}

void ScheduleRequest() {
    const long ms = AskingToStart() ? gOptions.cIntervalMs : kDataSilenceNakMs;
    gReception.nextRequest = Clock::now() + std::chrono::milliseconds(ms);
}

const char* ByteName(uint8_t byte) {
    switch (byte) {
    case ACK:
        return "ACK";
    case NAK:
        return "NAK";
    case CRC_REQUEST:
        return "'C'";
    case CAN:
        return "CAN";
    default:
        return "byte";
    }
}

void Answer(uint8_t byte) {
    if (byte == CRC_REQUEST && gOptions.noC) {
        return;
    }
    Trace("tx %s", ByteName(byte));
    WriteLine(&byte, 1);
    if (byte == CRC_REQUEST && gReception.phase == PHASE_DATA) {
        gReception.askedForData = true;
        if (gOptions.clearAfterRequestMs >= 0 && !gReception.file.inputCleared) {
            gReception.file.inputCleared = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.clearAfterRequestMs));
            Trace("clearing the input %ld ms after the request", gOptions.clearAfterRequestMs);
            PurgeLine(0);
        }
    }
    ScheduleRequest();
}

// The same answer byte `count` times in one write.
void AnswerRepeated(uint8_t byte, long count) {
    const std::vector<uint8_t> run(static_cast<size_t>(count), byte);
    Trace("tx %s x%ld", ByteName(byte), count);
    WriteLine(run.data(), run.size());
    ScheduleRequest();
}

// --double-ack: a receiver that acknowledges every data block twice.
void AckDataBlock() {
    if (gOptions.doubleAck) {
        AnswerRepeated(ACK, 2);
    } else {
        Answer(ACK);
    }
}

void SendRequest() {
    if (WaitingForFirstPacket() && !gOptions.chatter.empty()) {
        Trace("chatter, %zu bytes", gOptions.chatter.size());
        WriteLine(reinterpret_cast<const uint8_t*>(gOptions.chatter.data()),
                  gOptions.chatter.size());
    }
    if (AskingToStart()) {
        if (!gOptions.noC) {
            Answer(StartRequest());
        }
        ScheduleRequest(); // also when --no-c suppressed the byte
    } else {
        Trace("silence while waiting for %s", PhaseName(gReception.phase));
        Answer(NAK);
    }
}

void Reject(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The answer to a packet that was not taken: NAK, or 'C' where U-Boot asks
// with 'C' (it never NAKs); --nak-burst makes it a run of NAKs, as one boot
// ROM answers; with --nak-storm two more NAKs follow, as a receiver whose
// timer fires while it resynchronises sends them.
void Reject(const char* format, ...) {
    char why[256];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof why, format, args);
    va_end(args);
    Trace("rejected: %s", why);
    if (gOptions.likeUboot && AskingToStart()) {
        Answer(StartRequest());
        return;
    }
    if (gOptions.nakBurst > 1) {
        AnswerRepeated(NAK, gOptions.nakBurst);
    } else {
        Answer(NAK);
    }
    if (gOptions.nakStorm) {
        gReception.stormNaksDue = kStormExtraNaks;
        gReception.nextStormNak = Clock::now() + std::chrono::milliseconds(kStormNakSpacingMs);
    }
}

void SendStormNak() {
    Reception& r = gReception;
    Trace("storm NAK");
    Answer(NAK);
    if (--r.stormNaksDue > 0) {
        r.nextStormNak = Clock::now() + std::chrono::milliseconds(kStormNakSpacingMs);
    }
}

void SendCancel() {
    if (gOptions.likeUboot) {
        uint8_t cancel[2 * kUbootCancelLength];
        memset(cancel, CAN, kUbootCancelLength);
        memset(cancel + kUbootCancelLength, BACKSPACE, kUbootCancelLength);
        Trace("tx CAN x%zu, backspace x%zu", kUbootCancelLength, kUbootCancelLength);
        WriteLine(cancel, sizeof cancel);
        return;
    }
    uint8_t cancel[kCancelLength];
    memset(cancel, CAN, sizeof cancel);
    Trace("tx CAN x%zu", sizeof cancel);
    WriteLine(cancel, sizeof cancel);
}

// The answer to a header that opens a file: U-Boot asks for block 1 only
// after its own time-out.
void AcceptHeader() {
    Reception& r = gReception;
    r.askedForData = false;
    r.headerAckedAt = Clock::now();
    Answer(ACK);
    if (!gOptions.likeUboot) {
        Answer(CRC_REQUEST);
    }
}

void MarkProgress() {
    gReception.lastProgress = Clock::now();
}

// Block 0: the name up to a NUL, then the size in decimal, ended by NUL or a
// space (senders may add a date and mode after it). An empty name ends the
// batch. Returns 1 when the block is well formed.
int ParseHeader(const uint8_t* data, size_t length, char* name, size_t nameCapacity,
                uint64_t* size) {
    const auto* nameEnd = static_cast<const uint8_t*>(memchr(data, 0, length));
    if (nameEnd == nullptr) {
        return 0;
    }
    const size_t nameLength = static_cast<size_t>(nameEnd - data);
    if (nameLength >= nameCapacity) {
        return 0;
    }
    memcpy(name, data, nameLength);
    name[nameLength] = '\0';
    *size = 0;
    if (nameLength == 0) {
        return 1;
    }
    const uint8_t* digit = nameEnd + 1;
    const uint8_t* end = data + length;
    int digits = 0;
    for (; digit < end && *digit >= '0' && *digit <= '9'; ++digit, ++digits) {
        if (*size > (UINT64_MAX - 9) / 10) {
            return 0;
        }
        *size = *size * 10 + static_cast<uint64_t>(*digit - '0');
    }
    return digits > 0 && digit < end && (*digit == 0 || *digit == ' ') ? 1 : 0;
}

// What a header carries after the size (a date and a mode), into the
// trace; a header with the name and the size alone says nothing.
void TraceHeaderFacts(const uint8_t* data, size_t length) {
    const auto* nameEnd = static_cast<const uint8_t*>(memchr(data, 0, length));
    const auto* space = static_cast<const uint8_t*>(
        memchr(nameEnd + 1, ' ', length - static_cast<size_t>(nameEnd + 1 - data)));
    const auto* end = static_cast<const uint8_t*>(
        memchr(nameEnd + 1, 0, length - static_cast<size_t>(nameEnd + 1 - data)));
    if (space != nullptr && (end == nullptr || space < end)) {
        const size_t factsLength =
            static_cast<size_t>((end != nullptr ? end : data + length) - (space + 1));
        Trace("header facts after the size: \"%.*s\"", static_cast<int>(factsLength),
              reinterpret_cast<const char*>(space + 1));
    }
}

// Names go under --output-dir as they are: anything that could leave the
// folder, or that another system would split into folders, is refused.
bool NameIsSafe(const char* name) {
    return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
           strstr(name, "..") == nullptr && strcmp(name, ".") != 0;
}

// Where the next file goes: under its own name in --output-dir, or at
// --output, the files after the first of a batch beside it as FILE.2, ...
std::string OutputPathFor(const std::string& name) {
    if (!gOptions.outputDir.empty()) {
        return gOptions.outputDir + "/" + (IsXmodem() ? kXmodemFileName : name);
    }
    const size_t number = gReception.files.size() + 1;
    return number == 1 ? gOptions.outputFile : gOptions.outputFile + "." + std::to_string(number);
}

// Opens the next file of the session; 1 on success, else the session failed.
int BeginFile(const char* name, uint64_t size) {
    Reception& r = gReception;
    r.file = FileRecord();
    r.file.name = name;
    r.fileBegun = true;
    r.eotCount = 0;
    if (!gOptions.outputDir.empty() && !IsXmodem() && !NameIsSafe(name)) {
        SendCancel();
        Fail(EXIT_TRANSFER_FAILED, "refused the file name \"%s\"", name);
        return 0;
    }
    r.file.path = OutputPathFor(r.file.name);
    r.output = fopen(r.file.path.c_str(), "wb");
    if (r.output == nullptr) {
        SendCancel();
        Fail(EXIT_SYSTEM_ERROR, "cannot create %s: %s", r.file.path.c_str(), strerror(errno));
        return 0;
    }
    r.file.declaredSize = size;
    return 1;
}

// A header with a name: the file it announces begins.
void StartFile(const char* name, uint64_t size) {
    Reception& r = gReception;
    Trace("header: name \"%s\", size %llu", name, static_cast<unsigned long long>(size));
    if (!BeginFile(name, size)) {
        return;
    }
    r.phase = PHASE_DATA;
    MarkProgress();
    AcceptHeader();
}

void HandleHeader(uint8_t block, const uint8_t* data, size_t length) {
    if (block != 0) {
        Reject("block %u before the header", block);
        return;
    }
    char name[kNameCapacity];
    uint64_t size = 0;
    if (!ParseHeader(data, length, name, sizeof name, &size)) {
        Reject("malformed header");
        return;
    }
    if (name[0] == '\0') {
        Answer(ACK);
        Fail(EXIT_TRANSFER_FAILED, "empty batch: the sender offered no file");
        return;
    }
    TraceHeaderFacts(data, length);
    StartFile(name, size);
}

uint32_t* NakFaultFor(uint32_t index) {
    for (NakFault& fault : gOptions.nakFaults) {
        if (fault.block == index && fault.remaining > 0) {
            return &fault.remaining;
        }
    }
    return nullptr;
}

// --bad-crc-block: each listed block fails its CRC check once.
bool TakeBadCrcFault(uint32_t index) {
    auto& blocks = gOptions.badCrcBlocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == index) {
            blocks.erase(blocks.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// YMODEM stores up to the header's size; XMODEM, which knows no size,
// every byte, padding included.
void StoreBlock(const uint8_t* data, size_t length) {
    Reception& r = gReception;
    FileRecord& file = r.file;
    size_t take = length;
    if (!IsXmodem()) {
        const uint64_t room = file.declaredSize - file.storedBytes;
        take = room < length ? static_cast<size_t>(room) : length;
    }
    if (take == 0) {
        Trace("block %u carries no byte of the file (size %llu already stored)",
              file.dataBlocks + 1, static_cast<unsigned long long>(file.declaredSize));
        return;
    }
    if (fwrite(data, 1, take, r.output) != take) {
        SendCancel();
        Fail(EXIT_SYSTEM_ERROR, "cannot write %s: %s", file.path.c_str(), strerror(errno));
        return;
    }
    file.storedBytes += take;
}

void HandleDataBlock(uint8_t block, const uint8_t* data, size_t length) {
    Reception& r = gReception;
    FileRecord& file = r.file;
    const auto expected = static_cast<uint8_t>(file.dataBlocks + 1);
    const auto previous = static_cast<uint8_t>(file.dataBlocks);
    if (block == previous && file.dataBlocks == 0 && !IsXmodem()) {
        // Our ACK was lost and the sender repeats the header.
        Trace("header repeated");
        AcceptHeader();
        return;
    }
    if (block == previous && file.dataBlocks > 0) {
        // Our ACK was lost and the sender repeats: acknowledge, store nothing.
        Trace("block %u repeated, not stored again", file.dataBlocks);
        AckDataBlock();
        return;
    }
    if (block != expected) {
        Reject("unexpected block number %u (expected %u)", block, expected);
        return;
    }
    const uint32_t index = r.sessionBlocks + 1;
    if (gOptions.cancelAtBlock == index) {
        SendCancel();
        Fail(EXIT_TRANSFER_FAILED, "cancelled at block %u as asked", index);
        return;
    }
    if (uint32_t* remaining = NakFaultFor(index)) {
        --*remaining;
        Reject("block %u refused on purpose, %u more to refuse", index, *remaining);
        return;
    }
    StoreBlock(data, length);
    if (r.phase == PHASE_FINISHED) {
        return;
    }
    r.sessionBlocks = index;
    ++file.dataBlocks;
    file.longBlocks += length == 1024 ? 1 : 0;
    file.lastBlockSize = length;
    r.eotCount = 0;
    MarkProgress();
    if (file.dataBlocks == 1 && !IsXmodem()) {
        const auto sinceAck =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.headerAckedAt);
        Trace("block 1 came %lld ms after the header's ACK, %s",
              static_cast<long long>(sinceAck.count()), r.askedForData ? "asked for" : "unasked");
    }
    if (IsXmodem()) {
        Trace("block %u stored (%zu bytes in the packet, %llu stored)", file.dataBlocks, length,
              static_cast<unsigned long long>(file.storedBytes));
    } else {
        Trace("block %u stored (%zu bytes in the packet, %llu of %llu stored)", file.dataBlocks,
              length, static_cast<unsigned long long>(file.storedBytes),
              static_cast<unsigned long long>(file.declaredSize));
    }
    AckDataBlock();
    if (gOptions.silentAfterBlock == index) {
        SilenceLine();
        Fail(EXIT_TRANSFER_FAILED, "went silent after block %u as asked", index);
    } else if (gOptions.hangupAfterBlock == index) {
        SleepUntil(Clock::now() + std::chrono::milliseconds(kHangupAfterAckMs));
        HangUpLine();
        r.hungUp = true;
        r.hungUpAt = Clock::now();
        Fail(EXIT_TRANSFER_FAILED, "hung up after block %u as asked", index);
    }
}

void HandleEndHeader(uint8_t block, const uint8_t* data, size_t length) {
    Reception& r = gReception;
    if (block != 0) {
        if (r.file.dataBlocks > 0 && block == static_cast<uint8_t>(r.file.dataBlocks)) {
            Trace("block %u repeated after the end of file", r.file.dataBlocks);
            AckDataBlock();
        } else {
            Reject("block %u where the end-of-batch header was due", block);
        }
        return;
    }
    char name[kNameCapacity];
    uint64_t size = 0;
    if (!ParseHeader(data, length, name, sizeof name, &size)) {
        Reject("malformed end-of-batch header");
        return;
    }
    if (name[0] != '\0' && gOptions.likeUboot) {
        // U-Boot's loady keeps the first file of a batch only.
        r.file = FileRecord();
        r.file.name = name;
        r.file.declaredSize = size;
        r.fileBegun = true;
        SendCancel();
        Fail(EXIT_TRANSFER_FAILED, "refused a second file, as U-Boot takes one");
        return;
    }
    if (name[0] != '\0') {
        TraceHeaderFacts(data, length);
        StartFile(name, size); // the next file of the batch
        return;
    }
    if (gOptions.refuseEndHeader) {
        Reject("the end-of-batch header (--refuse-end-header)");
        return;
    }
    Trace("end-of-batch header");
    Answer(ACK);
    r.batchComplete = true;
    r.phase = PHASE_FINISHED;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void SetVerdict(FileRecord* file, int exitCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void SetVerdict(FileRecord* file, int exitCode, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    file->exitCode = exitCode;
    file->reason = text;
}

// XMODEM knows no length: what a correct sender leaves is the file followed
// by 0x1A padding that fits in the last block. Without --expect the padding
// is taken to be the 0x1A bytes at the end of the last block.
void JudgeXmodemData(FileRecord* file, const std::string* expectPath) {
    std::string stored;
    if (!ReadWholeFile(file->path, &stored)) {
        SetVerdict(file, EXIT_SYSTEM_ERROR, "cannot read back %s", file->path.c_str());
        return;
    }
    if (expectPath == nullptr) {
        const size_t lastBlock = std::min(stored.size(), file->lastBlockSize);
        const auto tail =
            std::find_if(stored.rbegin(), stored.rbegin() + static_cast<long>(lastBlock),
                         [](char byte) { return byte != static_cast<char>(PADDING); });
        file->padding = static_cast<uint64_t>(tail - stored.rbegin());
        SetVerdict(file, EXIT_TRANSFER_OK, "file complete");
        return;
    }
    const char* expect = expectPath->c_str();
    std::string expected;
    if (!ReadWholeFile(*expectPath, &expected)) {
        SetVerdict(file, EXIT_CONTENT_MISMATCH, "cannot read %s", expect);
        return;
    }
    if (stored.size() < expected.size() || stored.compare(0, expected.size(), expected) != 0) {
        SetVerdict(file, EXIT_CONTENT_MISMATCH, "the stored data differ from %s", expect);
        return;
    }
    file->padding = stored.size() - expected.size();
    if (stored.find_first_not_of(static_cast<char>(PADDING), expected.size()) !=
        std::string::npos) {
        SetVerdict(file, EXIT_CONTENT_MISMATCH, "%s is followed by bytes other than 0x1A", expect);
        return;
    }
    if (file->padding > 0 && file->padding >= file->lastBlockSize) {
        SetVerdict(file, EXIT_CONTENT_MISMATCH,
                   "%s is followed by %llu bytes of padding, not fewer than the last block's %zu",
                   expect, static_cast<unsigned long long>(file->padding), file->lastBlockSize);
        return;
    }
    SetVerdict(file, EXIT_TRANSFER_OK, "file complete");
}

// The verdict on a file whose end was acknowledged; `number` counts from 1.
void JudgeFile(FileRecord* file, size_t number) {
    const std::vector<std::string>& expects = gOptions.expectFiles;
    const std::string* expect = number <= expects.size() ? &expects[number - 1] : nullptr;
    if (IsXmodem()) {
        JudgeXmodemData(file, expect);
    } else if (file->storedBytes != file->declaredSize) {
        SetVerdict(file, EXIT_TRANSFER_FAILED, "incomplete: %llu of %llu bytes stored",
                   static_cast<unsigned long long>(file->storedBytes),
                   static_cast<unsigned long long>(file->declaredSize));
    } else if (expect != nullptr) {
        std::string stored;
        std::string expected;
        if (!ReadWholeFile(file->path, &stored) || !ReadWholeFile(*expect, &expected) ||
            stored != expected) {
            SetVerdict(file, EXIT_CONTENT_MISMATCH, "the stored file differs from %s",
                       expect->c_str());
        } else {
            SetVerdict(file, EXIT_TRANSFER_OK, "file complete");
        }
    } else {
        SetVerdict(file, EXIT_TRANSFER_OK, "file complete");
    }
    if (file->exitCode == EXIT_TRANSFER_OK && !expects.empty() && expect == nullptr) {
        SetVerdict(file, EXIT_CONTENT_MISMATCH, "no --expect for file %zu", number);
    }
    Trace("file %zu: %s", number, file->reason.c_str());
}

// Closes the current file and adds it to the session's list.
void EndFile() {
    Reception& r = gReception;
    FileRecord& file = r.file;
    bool written = true;
    if (r.output != nullptr) {
        written = fclose(r.output) == 0;
        r.output = nullptr;
    }
    r.fileBegun = false;
    file.canBytes = r.canBytes;
    file.backspaces = r.backspaces;
    if (!written) {
        SetVerdict(&file, EXIT_SYSTEM_ERROR, "cannot write %s: %s", file.path.c_str(),
                   strerror(errno));
    } else {
        JudgeFile(&file, r.files.size() + 1);
    }
    r.files.push_back(file);
}

// The first EOT gets NAK by YMODEM's rule, where a damaged byte could have
// looked like one; XMODEM receivers ACK it at once.
bool NakFirstEot() {
    if (gOptions.doubleAck || gOptions.nakFirstEot) {
        return true;
    }
    return !IsXmodem() && !gOptions.ackFirstEot;
}

void HandleEot() {
    Reception& r = gReception;
    if (r.phase == PHASE_END_HEADER) {
        Trace("EOT repeated after the end of file");
        Answer(ACK);
        Answer(CRC_REQUEST);
        return;
    }
    if (r.phase != PHASE_DATA) {
        Trace("EOT ignored while waiting for %s", PhaseName(r.phase));
        return;
    }
    ++r.eotCount;
    MarkProgress();
    if (r.eotCount == 1 && NakFirstEot()) {
        Trace("first EOT");
        Answer(NAK);
        return;
    }
    if (IsXmodem()) {
        Trace("end of transfer: %llu bytes stored",
              static_cast<unsigned long long>(r.file.storedBytes));
        r.batchComplete = true;
        r.phase = PHASE_FINISHED;
        Answer(ACK);
        EndFile(); // after the answer: reading the file back takes time
        return;
    }
    Trace("end of file: %llu of %llu bytes stored",
          static_cast<unsigned long long>(r.file.storedBytes),
          static_cast<unsigned long long>(r.file.declaredSize));
    r.phase = PHASE_END_HEADER;
    Answer(ACK);
    if (gOptions.likeUboot) {
        Answer(ACK); // U-Boot acknowledges the EOT twice
    }
    Answer(CRC_REQUEST);
    EndFile();
}

// Reads the rest of a packet after its first byte. Returns 1 when complete,
// LINE_TIMEOUT when the sender fell silent in the middle, or LINE_STOP/GONE.
int ReadPacketBody(uint8_t* body, size_t need) {
    size_t got = 0;
    while (got < need) {
        const int count = ReadLine(body + got, need - got,
                                   Clock::now() + std::chrono::milliseconds(kPacketSilenceMs));
        if (count <= 0) {
            if (count == LINE_TIMEOUT) {
                Trace("packet cut short after %zu of %zu bytes", got + 1, need + 1);
            }
            return count;
        }
        got += static_cast<size_t>(count);
    }
    return 1;
}

void HandleLineLost(int result) {
    if (result == LINE_GONE) {
        Fail(EXIT_TRANSFER_FAILED, "the line failed while waiting for %s",
             PhaseName(gReception.phase));
    } else if (result == LINE_STOP) {
        Fail(EXIT_TRANSFER_FAILED, "stopped by a signal while waiting for %s",
             PhaseName(gReception.phase));
    }
}

// XMODEM's one-byte check: the sum of the data bytes, modulo 256.
uint8_t ArithmeticChecksum(const uint8_t* data, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += data[i];
    }
    return static_cast<uint8_t>(sum);
}

void HandlePacket(uint8_t first) {
    Reception& r = gReception;
    const size_t length = first == STX ? 1024 : 128;
    const size_t checkLength = UsesChecksum() ? 1 : 2;
    uint8_t body[2 + 1024 + 2];
    const int result = ReadPacketBody(body, 2 + length + checkLength);
    if (result == LINE_TIMEOUT) {
        PurgeLine(0);
        Reject("packet cut short");
        return;
    }
    if (result != 1) {
        HandleLineLost(result);
        return;
    }
    const uint8_t block = body[0];
    const uint8_t* data = body + 2;
    if (static_cast<uint8_t>(block ^ body[1]) != 0xFF) {
        Reject("block number %u with a bad complement %u", block, body[1]);
        return;
    }
    if (UsesChecksum()) {
        const uint8_t computed = ArithmeticChecksum(data, length);
        if (body[2 + length] != computed) {
            Reject("block %u: bad checksum 0x%02X, computed 0x%02X", block, body[2 + length],
                   computed);
            return;
        }
    } else {
        const uint16_t carried = static_cast<uint16_t>(body[2 + length] << 8 | body[3 + length]);
        const uint16_t computed = Crc16(data, length);
        if (carried != computed) {
            Reject("block %u: bad CRC 0x%04X, computed 0x%04X", block, carried, computed);
            return;
        }
    }
    const bool nextDataBlock =
        r.phase == PHASE_DATA && block == static_cast<uint8_t>(r.file.dataBlocks + 1);
    if (nextDataBlock && TakeBadCrcFault(r.sessionBlocks + 1)) {
        Reject("block %u: %s treated as bad on purpose", r.sessionBlocks + 1,
               UsesChecksum() ? "checksum" : "CRC");
        return;
    }
    switch (r.phase) {
    case PHASE_HEADER:
        HandleHeader(block, data, length);
        break;
    case PHASE_DATA:
        HandleDataBlock(block, data, length);
        break;
    case PHASE_END_HEADER:
        HandleEndHeader(block, data, length);
        break;
    case PHASE_FINISHED:
        break;
    }
}

void HandleStray(uint8_t byte) {
    Trace("stray byte 0x%02X while waiting for %s", byte, PhaseName(gReception.phase));
    if (gReception.phase == PHASE_HEADER) {
        return; // the periodic 'C' asks again anyway
    }
    // Perhaps the start of a damaged packet: wait for the rest to pass, then
    // ask again.
    PurgeLine(kStrayQuietMs);
    SendRequest();
}

// A classic checksum receiver knows only SOH: a 1024-byte block is noise to
// it, which it lets pass before it asks again.
void RefuseLongBlock() {
    Trace("a 1024-byte block, which a checksum receiver does not take");
    PurgeLine(kStrayQuietMs);
    Reject("1024-byte block in checksum mode");
}

// Counts a byte of a sender's cancel sequence (CANs, then backspaces that
// erase them on a terminal); 1 when it was one.
int CountCancelByte(uint8_t byte) {
    Reception& r = gReception;
    if (byte == CAN) {
        ++r.canBytes;
        Trace("rx CAN (%u in all)", r.canBytes);
        return 1;
    }
    if (byte == BACKSPACE && r.canBytes > 0) {
        ++r.backspaces;
        Trace("rx backspace after CAN (%u in all)", r.backspaces);
        return 1;
    }
    return 0;
}

// The rest of a cancel sequence, so that the summary counts all of it.
void TakeCancelTail() {
    for (;;) {
        uint8_t byte = 0;
        const int count =
            ReadLine(&byte, 1, Clock::now() + std::chrono::milliseconds(kCancelTailQuietMs));
        if (count != 1) {
            return;
        }
        if (!CountCancelByte(byte)) {
            Trace("after the cancel: byte 0x%02X ignored", byte);
        }
    }
}

void HandleByte(uint8_t byte) {
    Reception& r = gReception;
    if (byte == CAN) {
        CountCancelByte(byte);
        if (++r.canRun >= 2) {
            Fail(EXIT_TRANSFER_FAILED, "the sender cancelled while waiting for %s",
                 PhaseName(r.phase));
            TakeCancelTail();
        }
        return;
    }
    if (r.canRun > 0) {
        Trace("a lone CAN ignored");
        r.canRun = 0;
    }
    switch (byte) {
    case STX:
        if (UsesChecksum()) {
            RefuseLongBlock();
            break;
        }
        HandlePacket(byte);
        break;
    case SOH:
        HandlePacket(byte);
        break;
    case EOT:
        HandleEot();
        break;
    default:
        HandleStray(byte);
        break;
    }
}

void Receive() {
    Reception& r = gReception;
    MarkProgress();
    r.nextRequest = Clock::now(); // ask for the file at once
    while (r.phase != PHASE_FINISHED) {
        const Deadline giveUpAt = r.lastProgress + std::chrono::milliseconds(gOptions.timeoutMs);
        const Deadline now = Clock::now();
        if (StopRequested()) {
            HandleLineLost(LINE_STOP);
            break;
        }
        if (now >= giveUpAt) {
            r.timedOut = true;
            Fail(EXIT_TRANSFER_FAILED, "timed out after %ld ms without progress waiting for %s",
                 gOptions.timeoutMs, PhaseName(r.phase));
            break;
        }
        if (now >= r.nextRequest) {
            SendRequest();
            continue;
        }
        if (r.stormNaksDue > 0 && now >= r.nextStormNak) {
            SendStormNak();
            continue;
        }
        Deadline wakeAt = std::min(giveUpAt, r.nextRequest);
        if (r.stormNaksDue > 0) {
            wakeAt = std::min(wakeAt, r.nextStormNak);
        }
        uint8_t byte = 0;
        const int count = ReadLine(&byte, 1, wakeAt);
        if (count == 1) {
            HandleByte(byte);
        } else if (count == LINE_GONE) {
            HandleLineLost(count);
        }
    }
}

// The end of a session: a file that did not end gets its line, which carries
// the session's failure, as does the last line when no file was begun. A
// completed batch's last file says so, and a batch shorter than the --expect
// list does not match.
void JudgeOutcome() {
    Reception& r = gReception;
    if (r.fileBegun) {
        if (r.output != nullptr) {
            fclose(r.output);
            r.output = nullptr;
        }
        r.fileBegun = false;
        r.files.push_back(r.file);
    } else if (r.files.empty()) {
        r.files.push_back(r.file);
    }
    FileRecord& last = r.files.back();
    last.canBytes = r.canBytes;
    last.backspaces = r.backspaces;
    if (r.exitCode >= 0) {
        last.exitCode = r.exitCode;
        last.reason = r.reason;
        return;
    }
    const size_t expected = gOptions.expectFiles.size();
    if (last.exitCode == EXIT_TRANSFER_OK) {
        last.reason = IsXmodem() ? "transfer complete" : "batch complete";
        if (expected > r.files.size()) {
            SetVerdict(&last, EXIT_CONTENT_MISMATCH, "batch complete with %zu of %zu files",
                       r.files.size(), expected);
        }
    }
    r.exitCode = EXIT_TRANSFER_OK;
    for (const FileRecord& file : r.files) {
        if (file.exitCode != EXIT_TRANSFER_OK && file.exitCode != EXIT_CONTENT_MISMATCH) {
            r.exitCode = file.exitCode;
            break;
        }
        if (file.exitCode == EXIT_CONTENT_MISMATCH) {
            r.exitCode = EXIT_CONTENT_MISMATCH;
        }
    }
}

const char* ResultWord(int exitCode) {
    return exitCode == EXIT_TRANSFER_OK        ? "ok"
           : exitCode == EXIT_CONTENT_MISMATCH ? "mismatch"
                                               : "failed";
}

// Every line in one write, so that a reader who sees the first has all.
void PrintSummary() {
    const Reception& r = gReception;
    std::string text;
    char line[2048];
    size_t ok = 0;
    for (const FileRecord& file : r.files) {
        ok += file.exitCode == EXIT_TRANSFER_OK ? 1 : 0;
        if (IsXmodem()) {
            snprintf(line, sizeof line,
                     "devsim: result %s (%s): XMODEM, %s, stored %llu, padding %llu, data blocks "
                     "%u, 1K blocks %u, CAN bytes %u, backspaces %u\n",
                     ResultWord(file.exitCode), file.reason.c_str(),
                     UsesChecksum() ? "checksum" : "CRC-16",
                     static_cast<unsigned long long>(file.storedBytes),
                     static_cast<unsigned long long>(file.padding), file.dataBlocks,
                     file.longBlocks, file.canBytes, file.backspaces);
        } else {
            snprintf(line, sizeof line,
                     "devsim: result %s (%s): name \"%s\", size %llu, stored %llu, data blocks %u, "
                     "CAN bytes %u, backspaces %u\n",
                     ResultWord(file.exitCode), file.reason.c_str(), file.name.c_str(),
                     static_cast<unsigned long long>(file.declaredSize),
                     static_cast<unsigned long long>(file.storedBytes), file.dataBlocks,
                     file.canBytes, file.backspaces);
        }
        text += line;
    }
    if (r.files.size() > 1) {
        snprintf(line, sizeof line, "devsim: batch %s: files %zu, ok %zu\n", ResultWord(r.exitCode),
                 r.files.size(), ok);
        text += line;
    }
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// Judges and reports the reception that just ended.
void FinishReception(TransferReport* report) {
    ReportLineNoise();
    JudgeOutcome();
    PrintSummary();
    const Reception& r = gReception;
    const FileRecord& last = r.files.back();
    report->exitCode = r.exitCode;
    report->cancelled = r.canRun >= 2 || strstr(r.reason, "cancelled") != nullptr;
    report->timedOut = r.timedOut;
    report->stopped = StopRequested() || strstr(r.reason, "the line failed") != nullptr;
    report->hungUp = r.hungUp;
    report->hungUpAt = r.hungUpAt;
    report->storedBytes = last.storedBytes;
    report->path = last.path;
    report->reason = last.reason;
}

// After the outcome: keep the line open until `end`, answering only a
// repeated end-of-batch header or XMODEM's repeated EOT (the sender did not
// get our ACK).
void ExecuteMenuKey(uint8_t key);

void Linger(Deadline end) {
    uint8_t body[2 + 1024 + 2];
    for (;;) {
        uint8_t byte = 0;
        const int count = ReadLine(&byte, 1, end);
        if (count != 1) {
            if (count == LINE_TIMEOUT && Clock::now() < end) {
                continue;
            }
            return;
        }
        if (CountCancelByte(byte)) {
            continue;
        }
        if (byte == EOT && IsXmodem() && gReception.batchComplete) {
            Trace("EOT repeated after the end of the transfer");
            Answer(ACK);
            continue;
        }
        if (gOptions.menu && byte != SOH) {
            ExecuteMenuKey(byte);
            if (gReceiveAgain) {
                return;
            }
            continue;
        }
        if (byte != SOH) {
            Trace("after the transfer: byte 0x%02X ignored", byte);
            continue;
        }
        if (ReadPacketBody(body, 128 + 4) != 1) {
            continue;
        }
        const bool emptyHeader = body[0] == 0 && body[1] == 0xFF && body[2] == 0 &&
                                 Crc16(body + 2, 128) == (body[130] << 8 | body[131]);
        if (gReception.batchComplete && emptyHeader) {
            Trace("end-of-batch header repeated");
            Answer(ACK);
        } else {
            Trace("after the transfer: packet ignored");
        }
    }
}

void WriteText(const std::string& text) {
    WriteLine(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void WriteBootLog();

// --menu after the transfer: '3' starts the program, '1' receives again,
// other keys are echoed.
void ExecuteMenuKey(uint8_t key) {
    Trace("menu: key 0x%02X", key);
    if (key == '1') {
        WriteText("1\r\nWaiting for the image...\r\n");
        PurgeLine(kMenuDeafMs);
        gReceiveAgain = true;
        return;
    }
    if (key != '3') {
        WriteLine(&key, 1);
        return;
    }
    WriteText("3\r\nStart program\r\n");
    WriteBootLog();
}

// --menu before the transfer: shows the menu and takes keys until '1'.
// Returns 1 when the receive is to start, 0 when the device gave up or was
// stopped.
int RunMenu() {
    const Deadline giveUpAt = Clock::now() + std::chrono::milliseconds(gOptions.timeoutMs);
    Deadline redrawAt = Clock::now();
    for (;;) {
        if (Clock::now() >= redrawAt) {
            // Drawn again and again until a key comes, so that a sender that
            // opens the port late still sees it.
            Trace("menu");
            WriteText(gOptions.menuText);
            redrawAt = Clock::now() + std::chrono::milliseconds(gOptions.cIntervalMs);
        }
        uint8_t key = 0;
        const int count = ReadLine(&key, 1, std::min(giveUpAt, redrawAt));
        if (count == LINE_TIMEOUT && Clock::now() < giveUpAt) {
            continue;
        }
        if (count == LINE_TIMEOUT || StopRequested()) {
            Fail(EXIT_TRANSFER_FAILED, "nobody chose from the menu");
            return 0;
        }
        if (count != 1) {
            HandleLineLost(count);
            return 0;
        }
        Trace("menu: key 0x%02X", key);
        if (key == '1') {
            WriteText("1\r\nWaiting for the image...\r\n");
            // Busy printing: what comes meanwhile is not read.
            PurgeLine(kMenuDeafMs);
            return 1;
        }
        WriteLine(&key, 1);
        redrawAt = Clock::now();
    }
}

void WriteBootLog() {
    if (gOptions.bootLog.empty()) {
        return;
    }
    Trace("boot log, %zu bytes", gOptions.bootLog.size());
    WriteLine(reinterpret_cast<const uint8_t*>(gOptions.bootLog.data()), gOptions.bootLog.size());
}

// --reappear-after-ms: the port vanished a moment ago, as a board's USB
// serial port does when the board resets. It comes back as a new
// pseudo-terminal at the link, where the device boots again; bytes written
// before anyone opens it wait in its input queue. Then stay until a signal.
int Reappear(Deadline vanishedAt) {
    SleepUntil(vanishedAt + std::chrono::milliseconds(gOptions.reappearAfterMs));
    if (StopRequested()) {
        return gReception.exitCode;
    }
    if (!ReappearDeviceLine()) {
        return EXIT_SYSTEM_ERROR;
    }
    WriteBootLog();
    Linger(Deadline::max());
    return gReception.exitCode;
}

} // namespace

void ReceiveOneTransfer(ReceiveProtocol protocol, TransferReport* report) {
    gReception = Reception();
    Reception& r = gReception;
    r.protocol = protocol;
    if (IsXmodem()) {
        // No header: the one file begins with the reception.
        r.phase = PHASE_DATA;
        BeginFile("", 0);
    }
    if (r.phase != PHASE_FINISHED) {
        Receive();
    }
    FinishReception(report);
}

void ReportNoTransfer(const char* reason) {
    gReception = Reception();
    Fail(EXIT_TRANSFER_FAILED, "%s", reason);
    TransferReport report;
    FinishReception(&report);
}

int RunDevice() {
    const ReceiveProtocol protocol = !gOptions.xmodem    ? RECEIVE_YMODEM
                                     : gOptions.checksum ? RECEIVE_XMODEM_CHECKSUM
                                                         : RECEIVE_XMODEM_CRC;
    gReception.protocol = protocol; // for the line of a menu nobody chose from
    bool receive = !gOptions.menu || RunMenu();
    for (;;) {
        TransferReport report;
        if (receive) {
            ReceiveOneTransfer(protocol, &report);
        } else {
            FinishReception(&report);
        }
        if (report.hungUp) {
            if (gOptions.reappearAfterMs >= 0) {
                return Reappear(report.hungUpAt);
            }
            SleepUntil(Clock::now() + std::chrono::milliseconds(kHangupExitDelayMs));
            return report.exitCode;
        }
        if (report.timedOut) {
            return report.exitCode;
        }
        if (report.exitCode == EXIT_TRANSFER_OK && gOptions.menu) {
            WriteText("\r\nImage received\r\n" + gOptions.menuText);
        } else if (report.exitCode == EXIT_TRANSFER_OK) {
            WriteBootLog();
        } else if (!gOptions.abortLog.empty()) {
            Trace("abort log, %zu bytes", gOptions.abortLog.size());
            WriteLine(reinterpret_cast<const uint8_t*>(gOptions.abortLog.data()),
                      gOptions.abortLog.size());
        }
        const Deadline end = gOptions.lingerMs >= 0
                                 ? Clock::now() + std::chrono::milliseconds(gOptions.lingerMs)
                                 : Deadline::max();
        Linger(end);
        if (gReceiveAgain) {
            // The next image, as a bootloader takes one after the other.
            gReceiveAgain = false;
            receive = true;
            continue;
        }
        if (gOptions.reappearAfterMs >= 0 && !StopRequested()) {
            // The lingering ends in a hang-up instead of the exit.
            HangUpLine();
            return Reappear(Clock::now());
        }
        return report.exitCode;
    }
}
