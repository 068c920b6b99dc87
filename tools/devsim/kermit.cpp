// The receiver's side of a Kermit session (--kermit): answers the sender's
// Send-Init with its own (window, long packets, block check as the options
// say), takes F, A, D, Z and B packets, stores the files and judges them,
// and NAKs or ignores data packets on purpose. Its packet code is its own,
// written from the protocol's description: it is the other end.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devsim.h"

namespace {

constexpr uint8_t MARK = 0x01;
constexpr uint8_t CR = 0x0D;
// Silence inside a packet longer than this cuts it short.
constexpr long kPacketSilenceMs = 1000;
// The receiver's own time-out, announced in its Send-Init: after this long
// without a packet it NAKs the one it expects.
constexpr long kReceiveTimeoutS = 5;
constexpr size_t kLongestPacket = 9024;
// What ReadPacket returns for a packet cut short or with a bad check.
constexpr int kBroken = 2;

uint8_t ToChar(uint32_t value) {
    return static_cast<uint8_t>(value + 32);
}
uint32_t UnChar(uint8_t character) {
    return static_cast<uint8_t>(character - 32);
}

// The block check of type 1, 2 or 3 over the characters from LEN to the
// data's end.
std::string Check(uint32_t type, const std::string& covered) {
    uint32_t sum = 0;
    for (unsigned char c : covered) {
        sum += c;
    }
    std::string check;
    if (type == 3) {
        uint32_t crc = 0;
        for (unsigned char c : covered) {
            crc ^= c;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
            }
        }
        check += static_cast<char>(ToChar((crc >> 12) & 0x0F));
        check += static_cast<char>(ToChar((crc >> 6) & 0x3F));
        check += static_cast<char>(ToChar(crc & 0x3F));
    } else if (type == 2) {
        check += static_cast<char>(ToChar((sum >> 6) & 0x3F));
        check += static_cast<char>(ToChar(sum & 0x3F));
    } else {
        check += static_cast<char>(ToChar((sum + ((sum & 0xC0) >> 6)) & 0x3F));
    }
    return check;
}

struct KPacket {
    uint8_t type = 0;
    uint32_t sequence = 0;
    std::string data;
};

struct KermitFile {
    std::string name;
    std::string path;
    long long declaredSize = -1; // from the A packet, -1 when none came
    unsigned long long stored = 0;
    int exitCode = EXIT_TRANSFER_FAILED;
    std::string reason = "incomplete";
};

struct Session {
    uint32_t checkType = 1; // of the packets now: 1 until the Send-Init is answered
    uint8_t controlPrefix = '#';
    uint8_t eighthBitPrefix = 0;
    uint8_t repeatPrefix = 0;
    uint32_t window = 1;
    bool longPackets = false;
    bool started = false;
    uint32_t expected = 0;
    std::map<uint32_t, KPacket> early; // data packets ahead of a missing one
    FILE* output = nullptr;
    KermitFile file;
    bool fileOpen = false;
    std::vector<KermitFile> files;
    uint32_t dataPackets = 0; // accepted in the session: the faults count these
    uint32_t naks = 0;
    uint32_t timeouts = 0;
    size_t longestPacket = 0;
    std::map<uint32_t, bool> ignoredOnce;
    bool complete = false;
    int exitCode = -1;
    std::string reason;
    Deadline lastProgress;
};

Session gSession;

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
    if (gSession.exitCode >= 0) {
        return;
    }
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    gSession.exitCode = EXIT_TRANSFER_FAILED;
    gSession.reason = text;
    Trace("failed: %s", text);
}

void SendPacket(uint8_t type, uint32_t sequence, const std::string& data) {
    std::string covered;
    const uint32_t checkLength = gSession.checkType;
    if (2 + data.size() + checkLength <= 94) {
        covered += static_cast<char>(ToChar(static_cast<uint32_t>(2 + data.size() + checkLength)));
        covered += static_cast<char>(ToChar(sequence % 64));
        covered += static_cast<char>(type);
    } else {
        const uint32_t extended = static_cast<uint32_t>(data.size() + checkLength);
        covered += ' ';
        covered += static_cast<char>(ToChar(sequence % 64));
        covered += static_cast<char>(type);
        covered += static_cast<char>(ToChar(extended / 95));
        covered += static_cast<char>(ToChar(extended % 95));
        covered += Check(1, covered);
    }
    covered += data;
    const std::string packet = std::string(1, static_cast<char>(MARK)) + covered +
                               Check(checkLength, covered) + std::string(1, static_cast<char>(CR));
    WriteLine(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

void Nak(uint32_t sequence) {
    gSession.naks += 1;
    Trace("NAK %u", sequence % 64);
    SendPacket('N', sequence, "");
}

// Reads one packet until deadline: 1 with a good packet, kBroken for a
// broken one, or LINE_TIMEOUT, LINE_STOP, LINE_GONE.
int ReadPacket(KPacket* packet, Deadline deadline) {
    uint8_t byte = 0;
    do {
        const int count = ReadLine(&byte, 1, deadline);
        if (count != 1) {
            return count;
        }
    } while (byte != MARK);
    std::string covered;
    const auto next = [&](uint8_t* into) {
        const int count =
            ReadLine(into, 1, Clock::now() + std::chrono::milliseconds(kPacketSilenceMs));
        return count == 1 && *into != MARK;
    };
    for (int i = 0; i < 3; ++i) {
        if (!next(&byte)) {
            return kBroken;
        }
        covered += static_cast<char>(byte);
    }
    size_t rest = 0;
    if (UnChar(covered[0]) == 0) {
        for (int i = 0; i < 3; ++i) {
            if (!next(&byte)) {
                return kBroken;
            }
            covered += static_cast<char>(byte);
        }
        if (Check(1, covered.substr(0, 5))[0] != covered[5]) {
            return kBroken;
        }
        rest = UnChar(covered[3]) * 95 + UnChar(covered[4]);
    } else {
        if (UnChar(covered[0]) < 2) {
            return kBroken;
        }
        rest = UnChar(covered[0]) - 2;
    }
    const size_t checkLength = gSession.checkType;
    if (rest < checkLength || rest > kLongestPacket + 3) {
        return kBroken;
    }
    std::string body;
    for (size_t i = 0; i < rest; ++i) {
        if (!next(&byte)) {
            return kBroken;
        }
        body += static_cast<char>(byte);
    }
    const std::string data = body.substr(0, rest - checkLength);
    if (Check(static_cast<uint32_t>(checkLength), covered + data) !=
        body.substr(rest - checkLength)) {
        Trace("packet with a bad check");
        return kBroken;
    }
    packet->type = static_cast<uint8_t>(covered[2]);
    packet->sequence = UnChar(covered[1]) % 64;
    packet->data = data;
    gSession.longestPacket = std::max(gSession.longestPacket, covered.size() + body.size() + 1);
    return 1;
}

// Decodes a data field as the sender's prefixes say; false when malformed.
bool Decode(const std::string& field, std::string* out) {
    const Session& s = gSession;
    size_t i = 0;
    while (i < field.size()) {
        uint8_t c = static_cast<uint8_t>(field[i++]);
        size_t count = 1;
        if (s.repeatPrefix != 0 && c == s.repeatPrefix) {
            if (i + 1 >= field.size()) {
                return false;
            }
            count = UnChar(static_cast<uint8_t>(field[i++]));
            c = static_cast<uint8_t>(field[i++]);
        }
        uint8_t high = 0;
        if (s.eighthBitPrefix != 0 && c == s.eighthBitPrefix) {
            if (i >= field.size()) {
                return false;
            }
            high = 0x80;
            c = static_cast<uint8_t>(field[i++]);
        }
        if (c == s.controlPrefix) {
            if (i >= field.size()) {
                return false;
            }
            c = static_cast<uint8_t>(field[i++]);
            const uint8_t low = c & 0x7F;
            if (low >= 0x3F && low <= 0x5F) {
                c ^= 0x40;
            }
        }
        out->append(count, static_cast<char>(c | high));
    }
    return true;
}

// The sender's Send-Init: what both sides use; the answer is ours.
void TakeSendInit(const KPacket& packet) {
    Session& s = gSession;
    const std::string& d = packet.data;
    const auto field = [&](size_t i) -> int {
        return i < d.size() ? static_cast<uint8_t>(d[i]) : -1;
    };
    const uint32_t ownCheck = static_cast<uint32_t>(gOptions.kermitCheck);
    const int theirCheck = field(7);
    const int theirRepeat = field(8);
    uint32_t capas = field(9) >= 0 ? UnChar(static_cast<uint8_t>(d[9])) : 0;
    size_t index = 9;
    while (index < d.size() && (UnChar(static_cast<uint8_t>(d[index])) & 1) != 0) {
        ++index;
    }
    ++index;
    const uint32_t theirWindow = field(index) >= 0 ? UnChar(static_cast<uint8_t>(d[index])) : 1;
    if (field(5) > 32) {
        s.controlPrefix = static_cast<uint8_t>(d[5]);
    }
    const bool sevenBit = gOptions.kermitSevenBit;
    s.eighthBitPrefix = 0;
    if (sevenBit && (field(6) == 'Y' || field(6) == '&')) {
        s.eighthBitPrefix = '&';
    }
    s.repeatPrefix = theirRepeat == '~' ? '~' : 0;
    s.longPackets = gOptions.kermitLong > 0 && (capas & 2) != 0;
    s.window = (capas & 4) != 0 && gOptions.kermitWindow > 1
                   ? std::min<uint32_t>(static_cast<uint32_t>(gOptions.kermitWindow),
                                        std::max<uint32_t>(theirWindow, 1))
                   : 1;
    std::string answer;
    answer += static_cast<char>(ToChar(94));
    answer += static_cast<char>(ToChar(kReceiveTimeoutS));
    answer += static_cast<char>(ToChar(0));
    answer += '@';
    answer += static_cast<char>(ToChar(CR));
    answer += '#';
    answer += sevenBit ? '&' : 'N';
    answer += static_cast<char>('0' + ownCheck);
    answer += '~';
    answer += static_cast<char>(
        ToChar((gOptions.kermitLong > 0 ? 2 : 0) | (gOptions.kermitWindow > 1 ? 4 : 0) | 8));
    answer += static_cast<char>(ToChar(static_cast<uint32_t>(gOptions.kermitWindow)));
    answer += static_cast<char>(ToChar(static_cast<uint32_t>(gOptions.kermitLong) / 95));
    answer += static_cast<char>(ToChar(static_cast<uint32_t>(gOptions.kermitLong) % 95));
    s.checkType = 1;
    SendPacket('Y', packet.sequence, answer);
    s.checkType = theirCheck == static_cast<int>('0' + ownCheck) ? ownCheck : 1;
    s.started = true;
    Trace("Send-Init agreed: check %u, window %u, long packets %s, repeats %s, 8th-bit prefix %s",
          s.checkType, s.window, s.longPackets ? "yes" : "no", s.repeatPrefix ? "yes" : "no",
          s.eighthBitPrefix ? "yes" : "no");
}

bool OpenFile(const std::string& name) {
    Session& s = gSession;
    s.file = KermitFile();
    s.file.name = name;
    s.file.path =
        gOptions.outputFile.empty() ? gOptions.outputDir + "/" + name : gOptions.outputFile;
    if (name.empty() || name.find('/') != std::string::npos) {
        Fail("a file name devsim does not take: \"%s\"", name.c_str());
        return false;
    }
    s.output = fopen(s.file.path.c_str(), "wb");
    if (s.output == nullptr) {
        Fail("cannot write %s", s.file.path.c_str());
        return false;
    }
    s.fileOpen = true;
    return true;
}

void CloseFile(bool discard) {
    Session& s = gSession;
    if (!s.fileOpen) {
        return;
    }
    fclose(s.output);
    s.output = nullptr;
    s.fileOpen = false;
    KermitFile& f = s.file;
    if (discard) {
        f.exitCode = EXIT_TRANSFER_FAILED;
        f.reason = "the sender discarded the file";
    } else if (f.declaredSize >= 0 && static_cast<unsigned long long>(f.declaredSize) != f.stored) {
        f.exitCode = EXIT_TRANSFER_FAILED;
        f.reason = "stored size differs from the A packet's";
    } else {
        f.exitCode = EXIT_TRANSFER_OK;
        f.reason = "file complete";
        const size_t index = s.files.size();
        if (index < gOptions.expectFiles.size()) {
            FILE* expected = fopen(gOptions.expectFiles[index].c_str(), "rb");
            FILE* got = fopen(f.path.c_str(), "rb");
            bool same = expected != nullptr && got != nullptr;
            while (same) {
                const int a = fgetc(expected);
                const int b = fgetc(got);
                same = a == b;
                if (a == EOF || b == EOF) {
                    break;
                }
            }
            if (expected != nullptr) {
                fclose(expected);
            }
            if (got != nullptr) {
                fclose(got);
            }
            if (!same) {
                f.exitCode = EXIT_CONTENT_MISMATCH;
                f.reason = "differs from --expect";
            }
        }
    }
    s.files.push_back(f);
}

// A data packet's faults on purpose; true when the packet is not taken.
bool Refused(const KPacket& packet) {
    Session& s = gSession;
    const uint32_t number = s.dataPackets + 1;
    for (NakFault& fault : gOptions.nakFaults) {
        if (fault.block == number && fault.remaining > 0) {
            fault.remaining -= 1;
            Nak(packet.sequence);
            return true;
        }
    }
    for (uint32_t ignored : gOptions.ignoreBlocks) {
        if (ignored == number && !s.ignoredOnce[number]) {
            s.ignoredOnce[number] = true;
            Trace("data packet %u ignored on purpose", number);
            return true;
        }
    }
    if (gOptions.cancelAtBlock == number) {
        SendPacket('E', packet.sequence, "devsim: cancelled on purpose");
        Fail("cancelled at data packet %u", number);
        return true;
    }
    return false;
}

void TakeData(const KPacket& packet) {
    Session& s = gSession;
    std::string bytes;
    if (!Decode(packet.data, &bytes)) {
        Fail("a data field that does not decode");
        return;
    }
    if (s.fileOpen && !bytes.empty()) {
        fwrite(bytes.data(), 1, bytes.size(), s.output);
    }
    s.file.stored += bytes.size();
    s.dataPackets += 1;
}

// A packet in order: what it does, and its ACK. False once the session ended.
bool TakeInOrder(const KPacket& packet) {
    Session& s = gSession;
    switch (packet.type) {
    case 'F': {
        std::string name;
        if (!Decode(packet.data, &name) || !OpenFile(name)) {
            return false;
        }
        SendPacket('Y', packet.sequence, packet.data);
        break;
    }
    case 'A': {
        const std::string& d = packet.data;
        for (size_t i = 0; i + 1 < d.size();) {
            const size_t length = UnChar(static_cast<uint8_t>(d[i + 1]));
            if (d[i] == '1') {
                s.file.declaredSize = atoll(d.substr(i + 2, length).c_str());
            }
            i += 2 + length;
        }
        SendPacket('Y', packet.sequence, "Y");
        break;
    }
    case 'D':
        TakeData(packet);
        if (s.exitCode >= 0) {
            return false;
        }
        SendPacket('Y', packet.sequence, "");
        if (gOptions.silentAfterBlock != 0 && s.dataPackets == gOptions.silentAfterBlock) {
            Trace("silent from now on");
            SilenceLine();
        }
        break;
    case 'Z':
        CloseFile(packet.data == "D");
        SendPacket('Y', packet.sequence, "");
        break;
    case 'B':
        SendPacket('Y', packet.sequence, "");
        s.complete = true;
        return false;
    default:
        SendPacket('E', packet.sequence, "devsim: unexpected packet");
        Fail("unexpected packet type %c", packet.type);
        return false;
    }
    s.expected = (packet.sequence + 1) % 64;
    return true;
}

void Receive() {
    Session& s = gSession;
    s.lastProgress = Clock::now();
    for (;;) {
        const Deadline giveUpAt = s.lastProgress + std::chrono::milliseconds(gOptions.timeoutMs);
        const Deadline nakAt = Clock::now() + std::chrono::seconds(kReceiveTimeoutS);
        KPacket packet;
        const int result = ReadPacket(&packet, std::min(giveUpAt, nakAt));
        if (result == LINE_STOP || result == LINE_GONE) {
            Fail("%s", result == LINE_STOP ? "stopped" : "the line failed");
            return;
        }
        if (result == LINE_TIMEOUT) {
            if (Clock::now() >= giveUpAt) {
                Fail("timed out");
                return;
            }
            if (s.started) {
                s.timeouts += 1;
                Nak(s.expected);
            }
            continue;
        }
        if (result == kBroken) {
            if (s.started) {
                Nak(s.expected);
            }
            continue;
        }
        if (packet.type == 'E') {
            std::string text;
            Decode(packet.data, &text);
            Fail("cancelled by the sender: %s", text.c_str());
            return;
        }
        if (!s.started) {
            if (packet.type == 'S') {
                TakeSendInit(packet);
                s.expected = (packet.sequence + 1) % 64;
                s.lastProgress = Clock::now();
            }
            continue;
        }
        const uint32_t ahead = (packet.sequence + 64 - s.expected) % 64;
        if (ahead >= 32) {
            // Already taken: its ACK was lost.
            Trace("packet %u again", packet.sequence);
            SendPacket('Y', packet.sequence, "");
            continue;
        }
        if (ahead > 0) {
            if (ahead < s.window && packet.type == 'D') {
                s.early[packet.sequence] = packet;
                SendPacket('Y', packet.sequence, "");
            } else {
                Nak(s.expected);
            }
            continue;
        }
        if (packet.type == 'D' && Refused(packet)) {
            if (s.exitCode >= 0) {
                return;
            }
            continue;
        }
        s.lastProgress = Clock::now();
        if (!TakeInOrder(packet)) {
            return;
        }
        while (s.early.count(s.expected) != 0) {
            KPacket held = s.early[s.expected];
            s.early.erase(s.expected);
            TakeData(held);
            s.expected = (s.expected + 1) % 64;
        }
    }
}

void PrintSummary() {
    Session& s = gSession;
    if (s.fileOpen) {
        fclose(s.output);
        s.output = nullptr;
        s.fileOpen = false;
        s.files.push_back(s.file);
    }
    if (s.files.empty()) {
        s.files.push_back(s.file);
    }
    if (s.exitCode >= 0) {
        s.files.back().exitCode = s.exitCode;
        s.files.back().reason = s.reason;
    } else if (!s.complete) {
        s.exitCode = EXIT_TRANSFER_FAILED;
        s.files.back().exitCode = EXIT_TRANSFER_FAILED;
    }
    if (s.exitCode < 0) {
        s.exitCode = EXIT_TRANSFER_OK;
        for (const KermitFile& f : s.files) {
            if (f.exitCode != EXIT_TRANSFER_OK) {
                s.exitCode = f.exitCode;
            }
        }
        if (gOptions.expectFiles.size() > s.files.size()) {
            s.exitCode = EXIT_CONTENT_MISMATCH;
        }
    }
    std::string text;
    char line[1024];
    for (const KermitFile& f : s.files) {
        snprintf(line, sizeof line,
                 "devsim: result %s (%s): Kermit, name \"%s\", size %lld, stored %llu, check %u, "
                 "window %u, longest packet %zu, NAKs %u, time-outs %u\n",
                 f.exitCode == EXIT_TRANSFER_OK        ? "ok"
                 : f.exitCode == EXIT_CONTENT_MISMATCH ? "mismatch"
                                                       : "failed",
                 f.reason.c_str(), f.name.c_str(), f.declaredSize, f.stored, s.checkType, s.window,
                 s.longestPacket, s.naks, s.timeouts);
        text += line;
    }
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

} // namespace

int RunKermitDevice() {
    gSession = Session();
    Receive();
    ReportLineNoise();
    PrintSummary();
    if (gSession.exitCode == EXIT_TRANSFER_OK && !gOptions.bootLog.empty()) {
        WriteLine(reinterpret_cast<const uint8_t*>(gOptions.bootLog.data()),
                  gOptions.bootLog.size());
    }
    // Linger: a B packet sent again (our ACK was lost) is answered again.
    const Deadline end = gOptions.lingerMs >= 0
                             ? Clock::now() + std::chrono::milliseconds(gOptions.lingerMs)
                             : Deadline::max();
    while (Clock::now() < end && !StopRequested()) {
        KPacket packet;
        const int result = ReadPacket(&packet, end);
        if (result == LINE_STOP || result == LINE_GONE) {
            break;
        }
        if (result == 1 && packet.type == 'B' && gSession.complete) {
            SendPacket('Y', packet.sequence, "");
        }
    }
    return gSession.exitCode;
}
