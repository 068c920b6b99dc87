// The ZMODEM codec and sender driven by arbitrary receiver bytes, for files
// up to 64 KiB. ReadUART and WriteUART are replaced by a receiver that plays
// back the input and decodes every write. Besides not crashing:
// - the codec takes any bytes, and what it encodes (a subpacket of the
//   input, with and without every control byte escaped, CRC-16 and CRC-32)
//   decodes to the same bytes, with no raw control byte where escaping was
//   asked for;
// - every data subpacket the sender writes carries the file's bytes at the
//   position its ZDATA header named, and ZEOF names the file's size;
// - the transfer ends (done, cancelled or failed) within a bounded number
//   of steps; done only after the receiver's ZFIN, with "OO" after it;
// - the abort sequence goes out only when the sender gives up on a receiver
//   that had announced itself.
//
// Input: two bytes of file size (little endian), then the receiver's
// script: each byte is what one read returns, except 0xFF, a read that
// times out; 0xFE, which makes the byte after it literal; and 0xFD, which
// with the five bytes after it (type and four bytes) becomes a well-formed
// hex header, so that the fuzzer reaches every state. When the script ends,
// every read times out.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "console.h"
#include "serial_port.h"
#include "zmodem.h"

namespace {

constexpr uint8_t SCRIPT_TIMEOUT = 0xFF;
constexpr uint8_t SCRIPT_ESCAPE = 0xFE;
constexpr uint8_t SCRIPT_HEADER = 0xFD;

struct Receiver {
    const uint8_t* script = nullptr;
    size_t scriptLength = 0;
    size_t position = 0;
    std::deque<uint8_t> pending; // a header of the script being read out
    const std::vector<uint8_t>* file = nullptr;
    ZmodemDecoder decoder; // of the sender's writes
    bool inData = false;
    uint64_t dataPosition = 0;
    bool eofSeen = false;
    bool finAnswered = false; // the script gave a ZFIN header
    bool overAndOut = false;
    bool aborted = false;
    uint64_t nowMs = 1000;
};

Receiver receiver;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "zmodem fuzz: %s (after %zu script bytes)\n", what, receiver.position);
    abort();
}

void CheckCodec(const uint8_t* data, size_t size) {
    ZmodemDecoder decoder;
    StartZmodemDecoder(&decoder);
    for (size_t i = 0; i < size; ++i) {
        ZmodemDecodeByte(&decoder, data[i]);
    }
    const uint32_t length = size < ZMODEM_SUBPACKET_MAX ? static_cast<uint32_t>(size) : 1024;
    for (int variant = 0; variant < 4; ++variant) {
        const bool escapeControl = (variant & 1) != 0;
        const bool crc32 = (variant & 2) != 0;
        ZmodemEncoder encoder;
        StartZmodemEncoder(&encoder, escapeControl);
        std::vector<uint8_t> frame(ZMODEM_HEADER_MAX + ZmodemEncodedSubpacketMax(length));
        uint32_t written = EncodeZmodemBinaryHeader(&encoder, ZmodemPositionHeader(ZDATA, length),
                                                    crc32, frame.data());
        written +=
            EncodeZmodemSubpacket(&encoder, data, length, ZCRCW, crc32, frame.data() + written);
        StartZmodemDecoder(&decoder);
        int subpackets = 0;
        for (uint32_t i = 0; i < written; ++i) {
            const bool escaped = i > 0 && frame[i - 1] == ZDLE;
            if (escapeControl && i >= 3 && (frame[i] & 0x60) == 0 && frame[i] != ZDLE && !escaped) {
                Fail("a raw control byte where every one is escaped");
            }
            const ZmodemEvent event = ZmodemDecodeByte(&decoder, frame[i]);
            if (event == ZMODEM_SUBPACKET) {
                subpackets += 1;
                if (decoder.dataLength != length ||
                    (length > 0 && std::memcmp(decoder.data, data, length) != 0)) {
                    Fail("a subpacket decodes to other bytes");
                }
            } else if (event != ZMODEM_NOTHING && event != ZMODEM_HEADER) {
                Fail("an encoded frame does not decode");
            }
        }
        if (subpackets != 1) {
            Fail("an encoded subpacket was not found");
        }
    }
}

// The sender's bytes, as a receiver reads them.
void DecodeWrite(const uint8_t* buffer, uint32_t length) {
    Receiver& r = receiver;
    for (uint32_t i = 0; i < length; ++i) {
        switch (ZmodemDecodeByte(&r.decoder, buffer[i])) {
        case ZMODEM_HEADER: {
            const ZmodemHeader& header = r.decoder.header;
            const uint32_t position = ZmodemHeaderPosition(header);
            r.inData = header.type == ZDATA;
            if (header.type == ZDATA) {
                if (position > r.file->size()) {
                    Fail("ZDATA beyond the file");
                }
                r.dataPosition = position;
            } else if (header.type == ZEOF && position != r.file->size()) {
                Fail("ZEOF does not name the file's size");
            }
            r.eofSeen = r.eofSeen || header.type == ZEOF;
            break;
        }
        case ZMODEM_SUBPACKET:
            if (r.inData) {
                const size_t n = r.decoder.dataLength;
                if (r.dataPosition + n > r.file->size() ||
                    (n > 0 &&
                     std::memcmp(r.decoder.data, r.file->data() + r.dataPosition, n) != 0)) {
                    Fail("a subpacket does not carry the file's bytes at its position");
                }
                r.dataPosition += n;
            }
            break;
        case ZMODEM_BAD_HEADER:
        case ZMODEM_BAD_SUBPACKET:
            Fail("the sender wrote a frame that does not decode");
        default:
            break;
        }
    }
}

} // namespace

void ConsolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
}

void ConsolePrintChineseLine(const char* utf8, const char* gbk) {
    ConsolePrint("%s%s", utf8, gbk);
}

uint64_t GetTickCount64() {
    return receiver.nowMs;
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    Receiver& r = receiver;
    if (r.pending.empty()) {
        if (r.position >= r.scriptLength || r.script[r.position] == SCRIPT_TIMEOUT) {
            r.position += r.position < r.scriptLength ? 1 : 0;
            r.nowMs += waitMs < 60 ? waitMs : 60;
            return 0;
        }
        uint8_t byte = r.script[r.position++];
        if (byte == SCRIPT_HEADER && r.position + 5 <= r.scriptLength) {
            ZmodemHeader header = {r.script[r.position],
                                   {r.script[r.position + 1], r.script[r.position + 2],
                                    r.script[r.position + 3], r.script[r.position + 4]}};
            r.position += 5;
            r.finAnswered = r.finAnswered || header.type == ZFIN;
            ZmodemEncoder encoder;
            StartZmodemEncoder(&encoder, false);
            uint8_t out[ZMODEM_HEADER_MAX];
            const uint32_t length = EncodeZmodemHexHeader(&encoder, header, out);
            r.pending.insert(r.pending.end(), out, out + length);
        } else {
            if (byte == SCRIPT_ESCAPE && r.position < r.scriptLength) {
                byte = r.script[r.position++];
            }
            r.pending.push_back(byte);
        }
    }
    *buffer = r.pending.front();
    r.pending.pop_front();
    return 1;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, 60);
}

SerialPort serialPort;

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    Receiver& r = receiver;
    if (length > ZMODEM_WRITE_MAX) {
        Fail("a write longer than the sender's buffer");
    }
    if (length == ZMODEM_ABORT_CANS + ZMODEM_ABORT_BACKSPACES && buffer[0] == ZDLE &&
        buffer[ZMODEM_ABORT_CANS] == 0x08) {
        r.aborted = true;
        return length;
    }
    if (length == 2 && buffer[0] == 'O' && buffer[1] == 'O') {
        r.overAndOut = true;
        return length;
    }
    DecodeWrite(buffer, length);
    r.nowMs += length / 12; // about 115200 baud
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    CheckCodec(data, size);
    const size_t fileSize = data[0] | data[1] << 8;
    std::vector<uint8_t> file(fileSize);
    for (size_t i = 0; i < fileSize; ++i) {
        file[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    receiver = Receiver{};
    receiver.script = data + 2;
    receiver.scriptLength = size - 2;
    receiver.file = &file;
    StartZmodemDecoder(&receiver.decoder);
    serialPort = SerialPort{};
    serialPort.baudRate = 115200;
    zmodemTransfer = ZmodemTransfer{};
    transferRunning = false;
    if (ZmodemStart("images/fw.bin", file.data(), static_cast<uint32_t>(file.size())) != 1) {
        Fail("a file was refused");
    }
    StartUpOptions options = {};
    ZmodemStartUp(&options);
    transferRunning = true;
    // Every wait ends after 350 fruitless polls; every script byte may
    // rewind the stream, which then sends the file (in subpackets of at
    // least 128 bytes) once more.
    const size_t maxSteps = (400 + fileSize / 64) * (receiver.scriptLength + 2);
    size_t steps = 0;
    while (transferRunning) {
        if (++steps > maxSteps) {
            Fail("the transfer does not end");
        }
        ZmodemStep();
    }
    const TransferStatus status = zmodemTransfer.status;
    if (status == TRANSFER_DONE && (!receiver.finAnswered || !receiver.overAndOut)) {
        Fail("done without the receiver's ZFIN");
    }
    if (status != TRANSFER_DONE && status != TRANSFER_FAILED && status != TRANSFER_CANCELLED) {
        Fail("ended without an outcome");
    }
    if (receiver.aborted && status != TRANSFER_FAILED) {
        Fail("aborted without failing");
    }
    if (receiver.aborted && !ZmodemView().receiverAsked) {
        Fail("aborted a receiver that never announced itself");
    }
    const size_t position = receiver.position;
    ZmodemStep();
    if (transferRunning || receiver.position != position) {
        Fail("a step after the end did something");
    }
    return 0;
}
