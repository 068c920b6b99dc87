// A scripted YMODEM receiver behind fake ReadUART and WriteUART: it records
// every write, answers each one as a cooperative receiver would unless the
// test scripted another answer, and feeds the answers to the sender's reads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// What a write of the sender is, as the receiver sees it. A resend of a
// packet is of the same kind as the packet. Header: block 0 of each file of
// a batch. FirstEot and LaterEot count per file. Cancel: eight CANs and
// eight backspaces, which get no answer.
enum class Written { Header, Data, FirstEot, LaterEot, EndHeader, Cancel };

struct ScriptedReceiver {
    std::vector<std::vector<uint8_t>> writes; // every WriteUART call, in order
    std::vector<Written> kinds;               // the kind of each write
    std::vector<uint64_t> writeTimes;         // nowMs at each write
    std::deque<uint8_t> incoming;             // what the next reads return, one byte each
    // Answers replacing the cooperative one, used up one per write of a kind.
    std::map<Written, std::deque<std::string>> scripted;
    // GetTickCount64's clock: a read that finds nothing takes the port's
    // read time-out; bytes that are there take no time.
    uint64_t nowMs = 1000;
    uint64_t msPerByteRead = 0; // a busy machine: each byte is read this much later
    // A timed line: with lineBaud set, each write crosses the line at that
    // rate, after the writes before it, and its answer comes once it has
    // crossed, each byte after the first answerByteGapMs after the one
    // before. Bytes on their way wait in onTheLine.
    int32_t lineBaud = 0;
    uint64_t answerByteGapMs = 0;
    uint64_t lineFreeAt = 0;
    std::deque<std::pair<uint64_t, uint8_t>> onTheLine; // arrival time, byte
};

constexpr uint64_t READ_TIMEOUT_MS = 60;

extern ScriptedReceiver receiver;

// Clears the receiver, the port's lost flag, and the sender's record and
// transferRunning.
void ResetReceiver();

// The cooperative receiver's answer: ACK 'C' to a header, ACK to data, NAK
// to the first EOT, ACK 'C' to the second, ACK to the end header. With a
// protocol without a batch end (XMODEM), ACK to every EOT.
std::string CooperativeAnswer(Written kind);

// Starts a transfer of data under path and steps it until it ends or
// maxSteps calls were made. The receiver sends firstRequest once the sender
// has drained the port in its first step. Returns the number of calls.
int RunTransfer(const char* path, const std::vector<uint8_t>& data,
                const std::string& firstRequest = "C", int maxSteps = 100000);

// The same for a transfer that the test has started (YmodemStart, and
// YmodemAddFile for a batch).
int RunStartedTransfer(const std::string& firstRequest = "C", int maxSteps = 100000);

// The writes of one kind, in order.
std::vector<std::vector<uint8_t>> WritesOf(Written kind);
