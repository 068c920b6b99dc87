// devsim --zmodem: the receiving side of a ZMODEM batch, as rz is, with the
// faults rz cannot show on purpose: a storm of ZRPOS for one bad subpacket,
// a small buffer (segments that end in ZCRCW, or a window with ZCRCQ), a
// file skipped with ZSKIP, a cancel in the middle of a file, silence, and no
// ZFIN at the end. Its framing is its own, written from the protocol's
// description apart from ysend's, so that the two ends check each other.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devsim.h"

namespace {

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t BACKSPACE = 0x08;
enum : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
};
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANFC32 = 0x20;
constexpr size_t SUBPACKET_LIMIT = 1024;
// After a ZRPOS, a receiver that hears nothing useful asks again this often.
constexpr long REQUEST_AGAIN_MS = 2000;
// How long "OO" may take after our ZFIN.
constexpr long OVER_AND_OUT_MS = 1000;

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t crc = 0) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The zlib CRC-32, continued from crc (0 to start).
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? crc >> 1 ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

enum Frame { FRAME_NONE, FRAME_HEADER, FRAME_BAD_HEADER, FRAME_DATA, FRAME_BAD_DATA, FRAME_CANCEL };

// The decoding of the sender's bytes into headers and subpackets.
struct Decoder {
    enum { HUNT, PAD, STYLE, HEX, BINARY, DATA, CHECK } state = HUNT;
    bool escaped = false;
    int cans = 0;
    uint8_t style = 0;
    std::vector<uint8_t> raw;
    uint8_t type = 0;
    uint8_t bytes[4] = {};
    bool crc32 = false; // of the last header, and so of its subpackets
    std::vector<uint8_t> data;
    uint8_t end = 0;
};

struct File {
    std::string name;
    uint64_t declaredSize = 0;
    std::string stored;
    uint32_t subpackets = 0;
    uint32_t frames = 0;
    bool skipped = false;
    int exitCode = EXIT_TRANSFER_FAILED;
    std::string reason = "not complete";
};

struct Session {
    Decoder decoder;
    std::vector<File> files;
    bool inFile = false;
    bool inSync = false;     // data are taken (after a ZDATA at our position)
    uint32_t subpackets = 0; // of the session: the faults count these
    uint64_t sinceAck = 0;   // data bytes taken since our last ZACK
    uint32_t rejected = 0;   // subpackets rejected on purpose or for their check
    bool silent = false;
    bool complete = false;
    int exitCode = -1; // a failure decided before the end
    std::string reason;
    Deadline lastProgress;
    Deadline nextRequest;
} gSession;

uint64_t Position() {
    return gSession.inFile ? gSession.files.back().stored.size() : 0;
}

void Fail(int exitCode, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(int exitCode, const char* format, ...) {
    if (gSession.exitCode >= 0) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gSession.exitCode = exitCode;
    gSession.reason = text;
    Trace("failed: %s", text);
}

void Say(uint8_t type, const uint8_t bytes[4]) {
    if (gSession.silent) {
        return;
    }
    uint8_t header[5] = {type, bytes[0], bytes[1], bytes[2], bytes[3]};
    const uint16_t crc = Crc16(header, 5);
    char text[32];
    snprintf(text, sizeof text,
             "**\x18"
             "B%02x%02x%02x%02x%02x%02x%02x\r\x8a",
             header[0], header[1], header[2], header[3], header[4], crc >> 8, crc & 0xFF);
    std::string frame = text;
    if (type != ZACK && type != ZFIN) {
        frame += '\x11';
    }
    WriteLine(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

void SayPosition(uint8_t type, uint64_t position) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
                              static_cast<uint8_t>(position >> 16),
                              static_cast<uint8_t>(position >> 24)};
    Trace("%s %llu",
          type == ZRPOS  ? "ZRPOS"
          : type == ZACK ? "ZACK"
                         : "header",
          static_cast<unsigned long long>(position));
    Say(type, bytes);
}

void SayInit() {
    const long buffer = gOptions.zmodemBuffer;
    const uint8_t flags = buffer > 0 ? CANFDX | CANFC32 : CANFDX | CANOVIO | CANFC32;
    const uint8_t bytes[4] = {static_cast<uint8_t>(buffer), static_cast<uint8_t>(buffer >> 8), 0,
                              flags};
    Trace("ZRINIT, buffer %ld", buffer);
    Say(ZRINIT, bytes);
}

// Asks for the data from our position, as many times as --zrpos-storm says.
void RequestPosition() {
    const long times = gOptions.zrposStorm > 0 ? gOptions.zrposStorm : 1;
    for (long i = 0; i < times; ++i) {
        SayPosition(ZRPOS, Position());
    }
    gSession.inSync = false;
    gSession.nextRequest = Clock::now() + std::chrono::milliseconds(REQUEST_AGAIN_MS);
}

void SendCancel() {
    uint8_t sequence[20];
    memset(sequence, CAN, 10);
    memset(sequence + 10, BACKSPACE, 10);
    WriteLine(sequence, sizeof sequence);
}

uint64_t Position32(const uint8_t bytes[4]) {
    return static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[1]) << 8 |
           static_cast<uint64_t>(bytes[2]) << 16 | static_cast<uint64_t>(bytes[3]) << 24;
}

// ZFILE's subpacket: the name, NUL, the size in decimal and the rest.
void BeginFile(const std::vector<uint8_t>& info) {
    File file;
    const size_t nameEnd = std::find(info.begin(), info.end(), 0) - info.begin();
    file.name.assign(info.begin(), info.begin() + static_cast<long>(nameEnd));
    if (nameEnd + 1 < info.size()) {
        file.declaredSize =
            strtoull(reinterpret_cast<const char*>(info.data()) + nameEnd + 1, nullptr, 10);
    }
    gSession.files.push_back(file);
    const size_t number = gSession.files.size();
    Trace("ZFILE \"%s\", size %llu", file.name.c_str(),
          static_cast<unsigned long long>(file.declaredSize));
    if (gOptions.zskipFile == static_cast<long>(number)) {
        gSession.files.back().skipped = true;
        gSession.files.back().exitCode = EXIT_TRANSFER_OK;
        gSession.files.back().reason = "skipped";
        const uint8_t none[4] = {};
        Trace("ZSKIP");
        Say(ZSKIP, none);
        return;
    }
    gSession.inFile = true;
    gSession.inSync = false;
    gSession.sinceAck = 0;
    SayPosition(ZRPOS, 0);
}

void JudgeFile(File* file) {
    const size_t number = static_cast<size_t>(file - gSession.files.data());
    if (file->stored.size() != file->declaredSize) {
        file->exitCode = EXIT_TRANSFER_FAILED;
        file->reason = "stored " + std::to_string(file->stored.size()) + " of " +
                       std::to_string(file->declaredSize);
        return;
    }
    file->exitCode = EXIT_TRANSFER_OK;
    file->reason = "complete";
    std::string path = gOptions.outputFile;
    if (!gOptions.outputDir.empty()) {
        path = gOptions.outputDir + "/" + file->name;
    } else if (number > 0) {
        path += "." + std::to_string(number + 1);
    }
    FILE* output = fopen(path.c_str(), "wb");
    if (output == nullptr ||
        fwrite(file->stored.data(), 1, file->stored.size(), output) != file->stored.size()) {
        file->exitCode = EXIT_TRANSFER_FAILED;
        file->reason = "cannot write " + path;
    }
    if (output != nullptr) {
        fclose(output);
    }
    if (number < gOptions.expectFiles.size()) {
        FILE* expected = fopen(gOptions.expectFiles[number].c_str(), "rb");
        std::string content;
        char chunk[4096];
        size_t count = 0;
        while (expected != nullptr && (count = fread(chunk, 1, sizeof chunk, expected)) > 0) {
            content.append(chunk, count);
        }
        if (expected != nullptr) {
            fclose(expected);
        }
        if (content != file->stored) {
            file->exitCode = EXIT_CONTENT_MISMATCH;
            file->reason = "differs from " + gOptions.expectFiles[number];
        }
    }
}

void TakeSubpacket() {
    Decoder& d = gSession.decoder;
    Session& s = gSession;
    if (s.files.empty() || !s.inFile || !s.inSync) {
        return; // out of step until a ZDATA at our position
    }
    s.subpackets += 1;
    File& file = s.files.back();
    const uint32_t index = s.subpackets;
    if (gOptions.cancelAtBlock == index) {
        Trace("subpacket %u: cancelled on purpose", index);
        SendCancel();
        Fail(EXIT_TRANSFER_FAILED, "cancelled at subpacket %u", index);
        return;
    }
    auto fault = std::find(gOptions.badCrcBlocks.begin(), gOptions.badCrcBlocks.end(), index);
    if (fault != gOptions.badCrcBlocks.end()) {
        gOptions.badCrcBlocks.erase(fault);
        Trace("subpacket %u: taken as damaged on purpose", index);
        s.rejected += 1;
        RequestPosition();
        return;
    }
    file.stored.append(d.data.begin(), d.data.end());
    file.subpackets += 1;
    s.sinceAck += d.data.size();
    s.lastProgress = Clock::now();
    if (gOptions.zmodemBuffer > 0 && s.sinceAck > static_cast<uint64_t>(gOptions.zmodemBuffer)) {
        Fail(EXIT_TRANSFER_FAILED, "buffer of %ld bytes overrun: %llu bytes without an answer",
             gOptions.zmodemBuffer, static_cast<unsigned long long>(s.sinceAck));
    }
    if (gOptions.silentAfterBlock == index) {
        Trace("subpacket %u: silent from now on", index);
        s.silent = true;
    }
    if (d.end == ZCRCQ || d.end == ZCRCW) {
        SayPosition(ZACK, Position());
        s.sinceAck = 0;
    }
}

void TakeHeader() {
    Decoder& d = gSession.decoder;
    Session& s = gSession;
    const uint64_t position = Position32(d.bytes);
    switch (d.type) {
    case ZRQINIT:
        SayInit();
        break;
    case ZDATA:
        if (!s.inFile) {
            break;
        }
        s.files.back().frames += 1;
        if (position != Position()) {
            Trace("ZDATA at %llu, not at %llu", static_cast<unsigned long long>(position),
                  static_cast<unsigned long long>(Position()));
            RequestPosition();
        } else {
            s.inSync = true;
        }
        break;
    case ZEOF:
        if (!s.inFile || position != Position()) {
            break; // data of ours are still to come
        }
        Trace("ZEOF at %llu", static_cast<unsigned long long>(position));
        JudgeFile(&s.files.back());
        s.inFile = false;
        SayInit();
        break;
    case ZFIN:
        if (gOptions.noZfin) {
            Trace("ZFIN not answered, on purpose");
            s.silent = true;
            break;
        }
        Trace("ZFIN");
        {
            const uint8_t none[4] = {};
            Say(ZFIN, none);
        }
        s.complete = true;
        break;
    default:
        break;
    }
}

// The sender's byte; returns what it completed.
Frame Decode(uint8_t byte) {
    Decoder& d = gSession.decoder;
    d.cans = byte == CAN ? d.cans + 1 : 0;
    if (d.cans >= 5) {
        d.state = Decoder::HUNT;
        return FRAME_CANCEL;
    }
    switch (d.state) {
    case Decoder::HUNT:
        if (byte == ZPAD) {
            d.state = Decoder::PAD;
        }
        return FRAME_NONE;
    case Decoder::PAD:
        d.state = byte == ZDLE ? Decoder::STYLE : byte == ZPAD ? Decoder::PAD : Decoder::HUNT;
        return FRAME_NONE;
    case Decoder::STYLE:
        d.style = byte;
        d.raw.clear();
        d.escaped = false;
        d.state = byte == 'B'                    ? Decoder::HEX
                  : (byte == 'A' || byte == 'C') ? Decoder::BINARY
                                                 : Decoder::HUNT;
        return FRAME_NONE;
    case Decoder::HEX: {
        const char* digits = "0123456789abcdef";
        const char* found = strchr(digits, byte);
        if (byte == 0 || found == nullptr) {
            d.state = Decoder::HUNT;
            return FRAME_BAD_HEADER;
        }
        d.raw.push_back(static_cast<uint8_t>(found - digits));
        if (d.raw.size() < 14) {
            return FRAME_NONE;
        }
        uint8_t header[7];
        for (int i = 0; i < 7; ++i) {
            header[i] = static_cast<uint8_t>(d.raw[2 * i] << 4 | d.raw[2 * i + 1]);
        }
        d.state = Decoder::HUNT;
        if (Crc16(header, 5) != (header[5] << 8 | header[6])) {
            return FRAME_BAD_HEADER;
        }
        d.type = header[0];
        memcpy(d.bytes, header + 1, 4);
        d.crc32 = false;
        return FRAME_HEADER;
    }
    default:
        break;
    }
    // Binary: ZDLE escapes; XON and XOFF are flow control, never data.
    if (!d.escaped && ((byte & 0x7F) == 0x11 || (byte & 0x7F) == 0x13)) {
        return FRAME_NONE;
    }
    if (!d.escaped && byte == ZDLE) {
        d.escaped = true;
        return FRAME_NONE;
    }
    int value = byte;
    if (d.escaped) {
        d.escaped = false;
        if (d.state == Decoder::DATA &&
            (byte == ZCRCE || byte == ZCRCG || byte == ZCRCQ || byte == ZCRCW)) {
            d.end = byte;
            d.raw.clear();
            d.state = Decoder::CHECK;
            return FRAME_NONE;
        }
        value = byte == 'l' ? 0x7F : byte == 'm' ? 0xFF : (byte & 0x60) == 0x40 ? byte ^ 0x40 : -1;
        if (value < 0) {
            const bool header = d.state == Decoder::BINARY;
            d.state = Decoder::HUNT;
            return header ? FRAME_BAD_HEADER : FRAME_BAD_DATA;
        }
    }
    if (d.state == Decoder::DATA) {
        if (d.data.size() >= SUBPACKET_LIMIT) {
            d.state = Decoder::HUNT;
            return FRAME_BAD_DATA;
        }
        d.data.push_back(static_cast<uint8_t>(value));
        return FRAME_NONE;
    }
    d.raw.push_back(static_cast<uint8_t>(value));
    const bool crc32 = d.state == Decoder::BINARY ? d.style == 'C' : d.crc32;
    const size_t checkLength = crc32 ? 4 : 2;
    if (d.state == Decoder::BINARY) {
        if (d.raw.size() < 5 + checkLength) {
            return FRAME_NONE;
        }
        const bool good =
            crc32 ? Crc32(d.raw.data(), 5) == (d.raw[5] | d.raw[6] << 8 | d.raw[7] << 16 |
                                               static_cast<uint32_t>(d.raw[8]) << 24)
                  : Crc16(d.raw.data(), 5) == (d.raw[5] << 8 | d.raw[6]);
        d.state = Decoder::HUNT;
        if (!good) {
            return FRAME_BAD_HEADER;
        }
        d.type = d.raw[0];
        memcpy(d.bytes, d.raw.data() + 1, 4);
        d.crc32 = crc32;
        if (d.type == ZFILE || d.type == ZDATA) {
            d.state = Decoder::DATA;
            d.data.clear();
        }
        return FRAME_HEADER;
    }
    if (d.raw.size() < checkLength) { // CHECK
        return FRAME_NONE;
    }
    const uint8_t end = d.end;
    bool good = false;
    if (crc32) {
        const uint32_t crc = Crc32(&end, 1, Crc32(d.data.data(), d.data.size()));
        good = crc ==
               (d.raw[0] | d.raw[1] << 8 | d.raw[2] << 16 | static_cast<uint32_t>(d.raw[3]) << 24);
    } else {
        good = Crc16(&end, 1, Crc16(d.data.data(), d.data.size())) == (d.raw[0] << 8 | d.raw[1]);
    }
    d.state = good && (end == ZCRCG || end == ZCRCQ) ? Decoder::DATA : Decoder::HUNT;
    return good ? FRAME_DATA : FRAME_BAD_DATA;
}

void TakeByte(uint8_t byte) {
    Session& s = gSession;
    switch (Decode(byte)) {
    case FRAME_HEADER:
        TakeHeader();
        break;
    case FRAME_DATA: {
        Decoder& d = s.decoder;
        const bool fileInfo = d.type == ZFILE;
        if (fileInfo) {
            BeginFile(d.data);
        } else {
            TakeSubpacket();
        }
        d.data.clear();
        break;
    }
    case FRAME_BAD_HEADER:
        Trace("header with a bad check");
        if (s.inFile) {
            RequestPosition();
        } else {
            const uint8_t none[4] = {};
            Say(ZNAK, none);
        }
        break;
    case FRAME_BAD_DATA:
        Trace("subpacket with a bad check");
        s.rejected += 1;
        if (s.inFile) {
            RequestPosition();
        }
        break;
    case FRAME_CANCEL:
        Fail(EXIT_TRANSFER_FAILED, "the sender cancelled");
        break;
    default:
        break;
    }
}

// "OO" ends the session; it may not come, and nothing else matters now.
void TakeOverAndOut() {
    const Deadline end = Clock::now() + std::chrono::milliseconds(OVER_AND_OUT_MS);
    int oes = 0;
    uint8_t byte = 0;
    while (oes < 2 && ReadLine(&byte, 1, end) == 1) {
        oes = byte == 'O' ? oes + 1 : 0;
    }
    Trace(oes == 2 ? "OO" : "no OO");
}

void Receive() {
    Session& s = gSession;
    SayInit();
    s.lastProgress = Clock::now();
    s.nextRequest = Clock::now() + std::chrono::milliseconds(gOptions.cIntervalMs);
    while (s.exitCode < 0 && !s.complete) {
        uint8_t buffer[4096];
        const Deadline giveUp = s.lastProgress + std::chrono::milliseconds(gOptions.timeoutMs);
        const Deadline wake = s.nextRequest < giveUp ? s.nextRequest : giveUp;
        const int count = ReadLine(buffer, sizeof buffer, wake);
        if (count == LINE_STOP || count == LINE_GONE) {
            Fail(EXIT_TRANSFER_FAILED, "%s", count == LINE_STOP ? "stopped" : "the line is gone");
            return;
        }
        for (int i = 0; i < count && s.exitCode < 0 && !s.complete; ++i) {
            TakeByte(buffer[i]);
        }
        const Deadline now = Clock::now();
        if (now >= giveUp) {
            Fail(EXIT_TRANSFER_FAILED, "timed out");
        } else if (now >= s.nextRequest && !s.silent) {
            // Nothing useful meanwhile: ask again, as rz does.
            if (s.files.empty()) {
                SayInit();
            } else if (s.inFile && !s.inSync) {
                RequestPosition();
            }
            s.nextRequest = now + std::chrono::milliseconds(REQUEST_AGAIN_MS);
        }
        if (count > 0 && s.files.empty()) {
            s.nextRequest = now + std::chrono::milliseconds(gOptions.cIntervalMs);
        }
    }
    if (s.complete) {
        TakeOverAndOut();
    }
}

void PrintSummary() {
    const Session& s = gSession;
    std::string text;
    char line[1024];
    size_t ok = 0;
    for (const File& file : s.files) {
        ok += file.exitCode == EXIT_TRANSFER_OK ? 1 : 0;
        snprintf(line, sizeof line,
                 "devsim: result %s (%s): ZMODEM, name \"%s\", size %llu, stored %llu, "
                 "subpackets %u, frames %u, rejected %u\n",
                 file.exitCode == EXIT_TRANSFER_OK        ? "ok"
                 : file.exitCode == EXIT_CONTENT_MISMATCH ? "mismatch"
                                                          : "failed",
                 file.reason.c_str(), file.name.c_str(),
                 static_cast<unsigned long long>(file.declaredSize),
                 static_cast<unsigned long long>(file.stored.size()), file.subpackets, file.frames,
                 s.rejected);
        text += line;
    }
    snprintf(line, sizeof line, "devsim: batch %s: files %zu, ok %zu%s%s\n",
             s.exitCode == EXIT_TRANSFER_OK ? "ok" : "failed", s.files.size(), ok,
             s.reason.empty() ? "" : ", ", s.reason.c_str());
    text += line;
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

} // namespace

int RunZmodem() {
    Receive();
    Session& s = gSession;
    if (s.exitCode < 0) {
        s.exitCode = EXIT_TRANSFER_OK;
        for (File& file : s.files) {
            if (file.exitCode != EXIT_TRANSFER_OK) {
                s.exitCode = file.exitCode;
                s.reason = file.reason;
            }
        }
        if (s.files.size() < gOptions.expectFiles.size()) {
            s.exitCode = EXIT_CONTENT_MISMATCH;
            s.reason = "fewer files than --expect";
        }
    }
    ReportLineNoise();
    PrintSummary();
    if (s.exitCode == EXIT_TRANSFER_OK) {
        WriteLine(reinterpret_cast<const uint8_t*>(gOptions.bootLog.data()),
                  gOptions.bootLog.size());
    }
    const Deadline end = gOptions.lingerMs >= 0
                             ? Clock::now() + std::chrono::milliseconds(gOptions.lingerMs)
                             : Deadline::max();
    uint8_t buffer[256];
    for (;;) {
        const int count = ReadLine(buffer, sizeof buffer, end);
        if (count == LINE_STOP || count == LINE_GONE || Clock::now() >= end) {
            return s.exitCode;
        }
    }
}
