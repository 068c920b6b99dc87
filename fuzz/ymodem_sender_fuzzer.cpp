// The YMODEM sender driven by arbitrary receiver bytes, for files of
// arbitrary size up to 64 KiB. ReadUART and WriteUART are replaced by a
// receiver that plays back the input and checks every write. Besides not
// crashing:
// - every write is one well-formed packet: SOH or STX, the block number and
//   its complement, 128 or 1024 data bytes and a matching CRC-16, or a lone
//   EOT;
// - block 0 carries the name and the size, data blocks carry the file in
//   order (numbered 1, 2, ... modulo 256, the last one padded with 0x1A), and
//   a packet is never followed by another one of the same number unless it
//   is a resend of it; 128-byte blocks stand where 1024 bytes remain only
//   after a 1024-byte block was sent again;
// - a failed transfer ends with the cancel sequence (eight CANs, eight
//   backspaces) in a write of its own, unless the receiver's CAN came in
//   the very poll that timed out or the receiver never asked for the file;
//   no other transfer sends it;
// - the transfer ends (done, cancelled or failed) within a bounded number of
//   steps, and when it is done the whole file went out.
//
// Input: two bytes of file size (little endian), a byte whose value modulo
// 140 is the length of the file name (put after a folder, so that the name
// block 0 carries is the base name; 0 and over-long names must be refused),
// then the receiver's script: each byte is what one read returns, except
// 0xFF, a read that times out, and 0xFE, which makes the byte after it
// literal. When the script ends, every read times out.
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
// Each poll that brings no awaited byte adds 10 to a counter that fails the
// wait at 3500 and is reset only when an awaited byte is read; every call of
// YmodemStep polls at least once.
constexpr size_t POLLS_PER_BYTE = 351;

struct Receiver {
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    size_t position = 0;

    const std::vector<uint8_t>* file = nullptr;
    std::string name;
    std::vector<uint8_t> lastWrite;
    bool headerSeen = false;
    bool eotSeen = false;
    uint32_t dataBlocks = 0;
    size_t fileOffset = 0;
    bool toldToCancel = false;
    int lastByteRead = -1;
    bool longBlockResent = false; // from then on 128-byte blocks may stand for 1024
    uint64_t nowMs = 1000;        // a read that times out takes 60 ms, others none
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

void CheckHeaderBlock(const uint8_t* block) {
    std::vector<uint8_t> expected(SHORT_BLOCK_SIZE, 0);
    if (!receiver.headerSeen) {
        const std::string size = std::to_string(receiver.file->size());
        std::memcpy(expected.data(), receiver.name.data(), receiver.name.size());
        std::memcpy(expected.data() + receiver.name.size() + 1, size.data(), size.size());
    }
    if (std::memcmp(block, expected.data(), SHORT_BLOCK_SIZE) != 0) {
        Fail(receiver.headerSeen ? "end-of-batch header not empty" : "wrong header block");
    }
    receiver.headerSeen = true;
}

void CheckDataBlock(uint8_t number, const uint8_t* block, uint32_t blockSize) {
    if (!receiver.headerSeen || receiver.eotSeen) {
        Fail("data block outside the file's part of the batch");
    }
    receiver.dataBlocks += 1;
    if (number != static_cast<uint8_t>(receiver.dataBlocks)) {
        Fail("data block out of sequence");
    }
    const std::vector<uint8_t>& file = *receiver.file;
    const size_t remaining = file.size() - receiver.fileOffset;
    if (remaining == 0 || (blockSize == LONG_BLOCK_SIZE && remaining < LONG_BLOCK_SIZE) ||
        (blockSize == SHORT_BLOCK_SIZE && remaining >= LONG_BLOCK_SIZE &&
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
        if (!receiver.headerSeen) {
            Fail("EOT before the header");
        }
        receiver.eotSeen = true;
        return length;
    }
    const uint32_t blockSize = length - 5;
    if (!((length == SHORT_PACKET_SIZE && buffer[0] == SOH) ||
          (length == LONG_PACKET_SIZE && buffer[0] == STX))) {
        Fail("not a packet: wrong length or start byte");
    }
    if (buffer[2] != static_cast<uint8_t>(~buffer[1])) {
        Fail("block number complement wrong");
    }
    const uint16_t crc = ReferenceCrc(buffer + 3, blockSize);
    if (buffer[3 + blockSize] != (crc >> 8) || buffer[4 + blockSize] != (crc & 0xFF)) {
        Fail("CRC wrong");
    }
    if (resend) {
        receiver.longBlockResent = receiver.longBlockResent || length == LONG_PACKET_SIZE;
        return length;
    }
    if (buffer[1] == 0 && blockSize == SHORT_BLOCK_SIZE &&
        (!receiver.headerSeen || receiver.eotSeen)) {
        CheckHeaderBlock(buffer + 3);
    } else {
        CheckDataBlock(buffer[1], buffer + 3, blockSize);
    }
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const size_t fileSize = data[0] | data[1] << 8;
    const size_t nameLength = data[2] % MAX_NAME_LENGTH;
    std::vector<uint8_t> file(fileSize);
    for (size_t i = 0; i < fileSize; ++i) {
        file[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    std::string name;
    for (size_t i = 0; i < nameLength; ++i) {
        name += static_cast<char>('a' + i % 26);
    }
    const std::string path = "images/" + name;

    receiver = Receiver{};
    receiver.script = data + 3;
    receiver.scriptLength = size - 3;
    receiver.file = &file;
    receiver.name = name;
    ymodemTransfer = YmodemTransfer{};
    transferRunning = false;

    const bool fits =
        !name.empty() && name.size() + 1 + std::to_string(fileSize).size() + 1 <= SHORT_BLOCK_SIZE;
    const int started = YmodemStart(path.c_str(), file.data(), static_cast<uint32_t>(file.size()));
    if (started != (fits ? 1 : 0)) {
        Fail(fits ? "a name that fits block 0 was refused"
                  : "a name that cannot be sent was taken");
    }
    if (!started) {
        if (ymodemTransfer.status != TRANSFER_IDLE) {
            Fail("a refused start left a transfer behind");
        }
        return 0;
    }

    transferRunning = true;
    const size_t maxSteps = POLLS_PER_BYTE * (receiver.scriptLength + 2);
    size_t steps = 0;
    while (transferRunning) {
        if (++steps > maxSteps) {
            Fail("the transfer does not end");
        }
        YmodemStep();
    }
    switch (ymodemTransfer.status) {
    case TRANSFER_DONE:
        if (receiver.fileOffset != file.size() || ymodemTransfer.bytesSent != file.size() ||
            !receiver.eotSeen) {
            Fail("done without sending the whole file");
        }
        break;
    case TRANSFER_CANCELLED:
    case TRANSFER_FAILED:
        break;
    default:
        Fail("ended without an outcome");
    }
    const bool failed = ymodemTransfer.status == TRANSFER_FAILED;
    if (receiver.toldToCancel && !failed) {
        Fail("told the receiver to cancel without failing");
    }
    if (failed && !receiver.toldToCancel && receiver.lastByteRead != CAN && receiver.headerSeen) {
        Fail("failed without telling the receiver to cancel");
    }
    if (receiver.toldToCancel && !receiver.headerSeen) {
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
