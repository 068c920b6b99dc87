// The X/YMODEM sender driven by arbitrary receiver bytes: YMODEM batches of
// one to three files, XMODEM and XMODEM-1K (with the CRC, or the checksum
// that a first NAK asks for), each file of arbitrary size up to 64 KiB,
// started as the driver may start it. ReadUART and WriteUART are replaced by
// a receiver that plays back the input and checks every write. Besides not
// crashing:
// - every write is one well-formed packet: SOH or STX, the block number and
//   its complement, 128 or 1024 data bytes and a matching CRC-16 (or, once
//   the receiver asked for it, XMODEM's checksum on 128 bytes), or a lone
//   EOT;
// - YMODEM: each file's block 0 carries its name and size, and the batch
//   ends with an empty block 0; XMODEM sends no block 0;
// - data blocks carry each file in order (numbered 1, 2, ... modulo 256,
//   the last one padded with 0x1A), and a packet is never followed by
//   another one of the same number unless it is a resend of it; 128-byte
//   blocks stand where 1024 bytes remain only after a 1024-byte block was
//   sent again, and XMODEM and the checksum never send 1024-byte blocks;
// - a failed transfer ends with the cancel sequence (eight CANs, eight
//   backspaces) in a write of its own, unless the receiver's CAN came in
//   the very poll that timed out or the receiver never asked for the file;
//   no other transfer sends it;
// - the transfer ends (done, cancelled or failed) within a bounded number of
//   steps, and when it is done every file went out whole.
//
// Input: a mode byte (bits 0-1: YMODEM, XMODEM, XMODEM-1K, YMODEM; bits 2-3:
// one, two or three files, YMODEM only; bit 4: block 1 right after the
// header's ACK; bit 5: keep what the port holds; bit 6: the first request
// was read by the caller), then for each file two bytes of size (little
// endian) and a byte whose value modulo 140 is the length of its name (put
// after a folder, so that the name block 0 carries is the base name; 0 and
// over-long names must be refused for YMODEM), then the receiver's script:
// each byte is what one read returns, except 0xFF, a read that times out,
// and 0xFE, which makes the byte after it literal. When the script ends,
// every read times out.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "serial_port.h"
#include "ymodem.h"

namespace {

constexpr uint8_t SCRIPT_TIMEOUT = 0xFF;
constexpr uint8_t SCRIPT_ESCAPE = 0xFE;
constexpr size_t MAX_NAME_LENGTH = 140;
constexpr uint32_t MOST_FILES = 3;
// Each poll that brings no awaited byte adds 10 to a counter that fails the
// wait at 3500 and is reset only when an awaited byte is read; every call of
// YmodemStep polls at least once.
constexpr size_t POLLS_PER_BYTE = 351;

struct FileToSend {
    std::vector<uint8_t> data;
    std::string name;
};

struct Receiver {
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    size_t position = 0;

    TransferProtocol protocol = PROTOCOL_YMODEM;
    std::vector<FileToSend> files;
    uint32_t current = 0;    // the file whose packets come now
    bool headerSeen = false; // of the current file (XMODEM: there is none)
    bool eotSeen = false;    // of the current file
    bool endHeaderSeen = false;
    uint32_t dataBlocks = 0; // of the current file
    size_t fileOffset = 0;   // of the current file
    int checksum = -1;       // unknown until the first data packet: 1 checksum, 0 CRC
    std::vector<uint8_t> lastWrite;
    bool toldToCancel = false;
    int lastByteRead = -1;
    bool longBlockResent = false; // from then on 128-byte blocks may stand for 1024
    uint64_t nowMs = 1000;        // a read that times out takes its wait, others none
};

Receiver receiver;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "sender fuzz: %s (after %zu script bytes)\n", what, receiver.position);
    abort();
}

// CRC-16/XMODEM, table-free and independent of the sender's own.
uint16_t ReferenceCrc(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool Batched() {
    return receiver.protocol == PROTOCOL_YMODEM;
}

// Block 0 after an EOT starts the next file, or ends the batch after the
// last one.
void CheckHeaderBlock(const uint8_t* block) {
    if (!Batched()) {
        Fail("block 0 in XMODEM");
    }
    if (receiver.eotSeen) {
        receiver.current += 1;
        receiver.headerSeen = false;
        receiver.eotSeen = false;
        receiver.dataBlocks = 0;
        receiver.fileOffset = 0;
    } else if (receiver.headerSeen) {
        Fail("block 0 inside a file's data");
    }
    std::vector<uint8_t> expected(SHORT_BLOCK_SIZE, 0);
    if (receiver.current < receiver.files.size()) {
        const FileToSend& file = receiver.files[receiver.current];
        const std::string size = std::to_string(file.data.size());
        std::memcpy(expected.data(), file.name.data(), file.name.size());
        std::memcpy(expected.data() + file.name.size() + 1, size.data(), size.size());
        receiver.headerSeen = true;
    } else if (receiver.endHeaderSeen) {
        Fail("a second end-of-batch header");
    } else {
        receiver.endHeaderSeen = true;
    }
    if (std::memcmp(block, expected.data(), SHORT_BLOCK_SIZE) != 0) {
        Fail(receiver.endHeaderSeen ? "end-of-batch header not empty" : "wrong header block");
    }
}

void CheckDataBlock(uint8_t number, const uint8_t* block, uint32_t blockSize) {
    if ((Batched() && !receiver.headerSeen) || receiver.eotSeen ||
        receiver.current >= receiver.files.size()) {
        Fail("data block outside a file's part of the session");
    }
    receiver.dataBlocks += 1;
    if (number != static_cast<uint8_t>(receiver.dataBlocks)) {
        Fail("data block out of sequence");
    }
    const std::vector<uint8_t>& file = receiver.files[receiver.current].data;
    const size_t remaining = file.size() - receiver.fileOffset;
    const bool longAllowed = receiver.protocol != PROTOCOL_XMODEM && receiver.checksum != 1;
    if (remaining == 0 ||
        (blockSize == LONG_BLOCK_SIZE && (remaining < LONG_BLOCK_SIZE || !longAllowed)) ||
        (blockSize == SHORT_BLOCK_SIZE && remaining >= LONG_BLOCK_SIZE && longAllowed &&
         !receiver.longBlockResent)) {
        Fail("wrong block size for what remains");
    }
    const size_t carried = remaining < blockSize ? remaining : blockSize;
    if (std::memcmp(block, file.data() + receiver.fileOffset, carried) != 0) {
        Fail("data block does not carry the file");
    }
    for (size_t i = carried; i < blockSize; ++i) {
        if (block[i] != CPMEOF) {
            Fail("last block not padded with 0x1A");
        }
    }
    receiver.fileOffset += carried;
}

// A packet's check: the CRC-16, or the checksum once the receiver asked
// for it; the sender never changes it within a transfer.
void CheckPacketCheck(const uint8_t* buffer, uint32_t length) {
    const bool checksum = length == CHECKSUM_PACKET_SIZE;
    if (checksum && (Batched() || buffer[0] != SOH)) {
        Fail("a checksum where the CRC is due");
    }
    if (receiver.checksum >= 0 && receiver.checksum != (checksum ? 1 : 0)) {
        Fail("the check changed within the transfer");
    }
    receiver.checksum = checksum ? 1 : 0;
    if (checksum) {
        uint8_t sum = 0;
        for (uint32_t i = 3; i < 3 + SHORT_BLOCK_SIZE; ++i) {
            sum = static_cast<uint8_t>(sum + buffer[i]);
        }
        if (buffer[3 + SHORT_BLOCK_SIZE] != sum) {
            Fail("checksum wrong");
        }
        return;
    }
    const uint32_t blockSize = length - 5;
    const uint16_t crc = ReferenceCrc(buffer + 3, blockSize);
    if (buffer[3 + blockSize] != (crc >> 8) || buffer[4 + blockSize] != (crc & 0xFF)) {
        Fail("CRC wrong");
    }
}

} // namespace

// The console is not needed; the formats are still expanded, so that a
// wrong argument shows up under the sanitizers.
void ConsolePrint(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
}

void ConsolePrintChineseLine(const char* utf8, const char* gbk) {
    ConsolePrint("%s%s", utf8, gbk);
}

uint64_t GetTickCount64() {
    return receiver.nowMs;
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    constexpr uint32_t READ_TIMEOUT_MS = 60;
    const uint64_t waited = waitMs < READ_TIMEOUT_MS ? waitMs : READ_TIMEOUT_MS;
    if (receiver.position >= receiver.scriptLength) {
        receiver.nowMs += waited;
        return 0;
    }
    uint8_t byte = receiver.script[receiver.position++];
    if (byte == SCRIPT_TIMEOUT) {
        receiver.nowMs += waited;
        return 0;
    }
    if (byte == SCRIPT_ESCAPE && receiver.position < receiver.scriptLength) {
        byte = receiver.script[receiver.position++];
    }
    *buffer = byte;
    receiver.lastByteRead = byte;
    return 1;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, 60);
}

// The port never fails here.
SerialPort serialPort;

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    std::vector<uint8_t> bytes(buffer, buffer + length);
    if (receiver.toldToCancel) {
        Fail("a write after the cancel sequence");
    }
    std::vector<uint8_t> cancel(CANCEL_CAN_COUNT, CAN);
    cancel.resize(CANCEL_CAN_COUNT + CANCEL_BACKSPACE_COUNT, BACKSPACE);
    if (bytes == cancel) {
        receiver.toldToCancel = true;
        return length;
    }
    const bool resend = bytes == receiver.lastWrite;
    receiver.lastWrite = bytes;
    if (length == 1) {
        if (buffer[0] != EOT) {
            Fail("a single byte that is not EOT");
        }
        if ((Batched() && !receiver.headerSeen) || receiver.current >= receiver.files.size()) {
            Fail("EOT outside a file");
        }
        receiver.eotSeen = true;
        return length;
    }
    if (!((length == SHORT_PACKET_SIZE && buffer[0] == SOH) ||
          (length == CHECKSUM_PACKET_SIZE && buffer[0] == SOH) ||
          (length == LONG_PACKET_SIZE && buffer[0] == STX))) {
        Fail("not a packet: wrong length or start byte");
    }
    if (buffer[2] != static_cast<uint8_t>(~buffer[1])) {
        Fail("block number complement wrong");
    }
    CheckPacketCheck(buffer, length);
    if (resend) {
        receiver.longBlockResent = receiver.longBlockResent || length == LONG_PACKET_SIZE;
        return length;
    }
    const uint32_t blockSize = length == LONG_PACKET_SIZE ? LONG_BLOCK_SIZE : SHORT_BLOCK_SIZE;
    const bool blockZero = buffer[1] == 0 && blockSize == SHORT_BLOCK_SIZE &&
                           (!receiver.headerSeen || receiver.eotSeen);
    if (Batched() && blockZero) {
        CheckHeaderBlock(buffer + 3);
    } else {
        CheckDataBlock(buffer[1], buffer + 3, blockSize);
    }
    return length;
}

namespace {

// The file named in the input: a size and a name length, its bytes a
// pattern.
FileToSend MakeFile(const uint8_t* description) {
    FileToSend file;
    const size_t size = description[0] | description[1] << 8;
    file.data.resize(size);
    for (size_t i = 0; i < size; ++i) {
        file.data[i] = static_cast<uint8_t>(i * 7 + i / 251 + description[2]);
    }
    const size_t nameLength = description[2] % MAX_NAME_LENGTH;
    for (size_t i = 0; i < nameLength; ++i) {
        file.name += static_cast<char>('a' + (i + description[0]) % 26);
    }
    return file;
}

bool FitsBlockZero(const FileToSend& file) {
    return !file.name.empty() &&
           file.name.size() + 1 + std::to_string(file.data.size()).size() + 1 <= SHORT_BLOCK_SIZE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    constexpr TransferProtocol PROTOCOLS[] = {PROTOCOL_YMODEM, PROTOCOL_XMODEM, PROTOCOL_XMODEM_1K,
                                              PROTOCOL_YMODEM};
    const TransferProtocol protocol = PROTOCOLS[mode & 3];
    uint32_t fileCount = protocol == PROTOCOL_YMODEM ? ((mode >> 2) & 3) + 1 : 1;
    fileCount = fileCount > MOST_FILES ? 1 : fileCount;
    if (size < 1 + 3 * fileCount) {
        return 0;
    }
    receiver = Receiver{};
    receiver.protocol = protocol;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < fileCount; ++i) {
        receiver.files.push_back(MakeFile(data + 1 + 3 * i));
        paths.push_back("images/" + receiver.files.back().name);
    }
    receiver.script = data + 1 + 3 * fileCount;
    receiver.scriptLength = size - 1 - 3 * fileCount;
    ymodemTransfer = YmodemTransfer{};
    transferRunning = false;

    YmodemSetProtocol(protocol);
    for (uint32_t i = 0; i < fileCount; ++i) {
        const FileToSend& file = receiver.files[i];
        const bool fits = protocol != PROTOCOL_YMODEM || FitsBlockZero(file);
        const auto length = static_cast<uint32_t>(file.data.size());
        const int taken = i == 0 ? YmodemStart(paths[i].c_str(), file.data.data(), length)
                                 : YmodemAddFile(paths[i].c_str(), file.data.data(), length);
        if (taken != (fits ? 1 : 0)) {
            Fail(fits ? "a name that fits block 0 was refused"
                      : "a name that cannot be sent was taken");
        }
        if (!taken) {
            if (i == 0 && ymodemTransfer.status != TRANSFER_IDLE) {
                Fail("a refused start left a transfer behind");
            }
            if (i > 0 && ymodemTransfer.batch.count != i) {
                Fail("a refused file joined the batch");
            }
            return 0;
        }
    }
    StartUpOptions options = {};
    options.blockOneAtOnce = (mode & 0x10) != 0;
    options.keepInput = (mode & 0x20) != 0;
    options.requestTaken = (mode & 0x40) != 0;
    options.keepInput = options.keepInput || options.requestTaken;
    YmodemStartUp(&options);

    size_t maxSteps = POLLS_PER_BYTE * (receiver.scriptLength + 2);
    size_t steps = 0;
    while (transferRunning) {
        if (++steps > maxSteps) {
            Fail("the transfer does not end");
        }
        YmodemStep();
    }
    const TransferView view = YmodemView();
    switch (view.status) {
    case TRANSFER_DONE: {
        const FileToSend& last = receiver.files.back();
        const bool ended = Batched() ? receiver.endHeaderSeen : receiver.eotSeen;
        if (receiver.current + (Batched() ? 0 : 1) != fileCount || !ended ||
            (!Batched() && receiver.fileOffset != last.data.size()) ||
            view.filesStored != fileCount) {
            Fail("done without sending every file whole");
        }
        break;
    }
    case TRANSFER_CANCELLED:
    case TRANSFER_FAILED:
        break;
    default:
        Fail("ended without an outcome");
    }
    for (uint32_t i = 0; i < view.filesStored && i < fileCount; ++i) {
        if (YmodemFileTimes(i).storedAt == 0) {
            Fail("the files stored are not the first ones");
        }
    }
    const bool failed = view.status == TRANSFER_FAILED;
    if (receiver.toldToCancel && !failed) {
        Fail("told the receiver to cancel without failing");
    }
    if (failed && !receiver.toldToCancel && receiver.lastByteRead != CAN && view.receiverAsked) {
        Fail("failed without telling the receiver to cancel");
    }
    if (receiver.toldToCancel && !view.receiverAsked) {
        Fail("told a receiver that never asked to cancel");
    }
    // Once ended, further steps do nothing.
    const size_t position = receiver.position;
    YmodemStep();
    if (transferRunning || receiver.position != position) {
        Fail("a step after the end did something");
    }
    return 0;
}
