#include "scripted_port.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "line_time.h"
#include "serial_port.h"
#include "ymodem.h"

ScriptedReceiver receiver;
// Stands in for the serial link's record; only portLost is used.
SerialPort serialPort;

namespace {

// What a write is, as the receiver sees it, from what was written before:
// each file's first packet is its header (YMODEM), the packets after it its
// data until its first EOT; after a file's EOTs, block 0 is the next file's
// header or, all NULs, the end of the batch.
Written Classify(const std::vector<uint8_t>& bytes) {
    size_t eotsOfFile = 0;
    bool headerSeen = false;
    for (Written kind : receiver.kinds) {
        if (kind == Written::Header) {
            headerSeen = true;
            eotsOfFile = 0;
        }
        eotsOfFile += kind == Written::FirstEot || kind == Written::LaterEot;
    }
    const std::vector<uint8_t> cancel = {
        CAN,       CAN,       CAN,       CAN,       CAN,       CAN,       CAN,       CAN,
        BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE};
    if (bytes == cancel) {
        return Written::Cancel;
    }
    if (bytes.size() == 1 && bytes[0] == EOT) {
        return eotsOfFile == 0 ? Written::FirstEot : Written::LaterEot;
    }
    if (!receiver.writes.empty() && receiver.writes.back() == bytes) {
        return receiver.kinds.back();
    }
    if (!VariantOf(ymodemTransfer.protocol.protocol).headerBlocks) {
        return Written::Data;
    }
    if (!headerSeen) {
        return Written::Header;
    }
    if (eotsOfFile == 0) {
        return Written::Data;
    }
    const bool allNul =
        bytes.size() == SHORT_PACKET_SIZE &&
        std::all_of(bytes.begin() + 3, bytes.begin() + 131, [](uint8_t byte) { return byte == 0; });
    return allNul ? Written::EndHeader : Written::Header;
}

} // namespace

uint64_t GetTickCount64() {
    return receiver.nowMs;
}

void UnreadUART(const uint8_t* bytes, uint32_t count) {
    receiver.incoming.insert(receiver.incoming.begin(), bytes, bytes + count);
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, READ_TIMEOUT_MS);
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    if (receiver.incoming.empty()) {
        const uint64_t until = receiver.nowMs + std::min<uint64_t>(waitMs, READ_TIMEOUT_MS);
        if (receiver.onTheLine.empty() || receiver.onTheLine.front().first > until) {
            receiver.nowMs = until;
            return 0;
        }
        receiver.nowMs = std::max(receiver.nowMs, receiver.onTheLine.front().first);
        receiver.incoming.push_back(receiver.onTheLine.front().second);
        receiver.onTheLine.pop_front();
    }
    *buffer = receiver.incoming.front();
    receiver.incoming.pop_front();
    receiver.nowMs += receiver.msPerByteRead;
    return 1;
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    std::vector<uint8_t> bytes(buffer, buffer + length);
    Written kind = Classify(bytes);
    receiver.writes.push_back(bytes);
    receiver.kinds.push_back(kind);
    receiver.writeTimes.push_back(receiver.nowMs);

    std::string answer = CooperativeAnswer(kind);
    std::deque<std::string>& scripted = receiver.scripted[kind];
    if (!scripted.empty()) {
        answer = scripted.front();
        scripted.pop_front();
    }
    if (receiver.lineBaud == 0) {
        receiver.incoming.insert(receiver.incoming.end(), answer.begin(), answer.end());
        return length;
    }
    receiver.lineFreeAt =
        std::max(receiver.lineFreeAt, receiver.nowMs) + LineTimeMs(length, receiver.lineBaud);
    uint64_t arrival = receiver.lineFreeAt;
    for (char byte : answer) {
        receiver.onTheLine.emplace_back(arrival, static_cast<uint8_t>(byte));
        arrival += receiver.answerByteGapMs;
    }
    return length;
}

void ResetReceiver() {
    receiver = ScriptedReceiver{};
    serialPort = SerialPort{};
    ymodemTransfer = YmodemTransfer{};
    transferRunning = false;
}

std::string CooperativeAnswer(Written kind) {
    // An XMODEM receiver acknowledges the one EOT, and asks for nothing more.
    const bool batchEnd = VariantOf(ymodemTransfer.protocol.protocol).batchEnd;
    if (!batchEnd && (kind == Written::FirstEot || kind == Written::LaterEot)) {
        return {char(ACK)};
    }
    switch (kind) {
    case Written::Header:
        return {char(ACK), char(CRC_REQUEST)};
    case Written::Data:
        return {char(ACK)};
    case Written::FirstEot:
        return {char(NAK)};
    case Written::LaterEot:
        return {char(ACK), char(CRC_REQUEST)};
    case Written::EndHeader:
        return {char(ACK)};
    case Written::Cancel:
        return {};
    }
    return {};
}

int RunTransfer(const char* path, const std::vector<uint8_t>& data, const std::string& firstRequest,
                int maxSteps) {
    EXPECT_EQ(YmodemStart(path, data.data(), static_cast<uint32_t>(data.size())), 1);
    return RunStartedTransfer(firstRequest, maxSteps);
}

int RunStartedTransfer(const std::string& firstRequest, int maxSteps) {
    transferRunning = true;
    int steps = 0;
    while (transferRunning && steps < maxSteps) {
        YmodemStep();
        if (++steps == 1) {
            receiver.incoming.insert(receiver.incoming.end(), firstRequest.begin(),
                                     firstRequest.end());
        }
    }
    return steps;
}

std::vector<std::vector<uint8_t>> WritesOf(Written kind) {
    std::vector<std::vector<uint8_t>> result;
    for (size_t i = 0; i < receiver.writes.size(); ++i) {
        if (receiver.kinds[i] == kind) {
            result.push_back(receiver.writes[i]);
        }
    }
    return result;
}
