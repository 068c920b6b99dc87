#include "run_events.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "event_stream.h"
#include "json_line.h"
#include "platform.h"
#include "transfer_run.h"
#include "version.h"

namespace {

using EventClock = std::chrono::steady_clock;

// The run begins when the process does, as the console's time stamps.
const EventClock::time_point runStart = EventClock::now();

// At most four progress events a second for a file.
constexpr int64_t PROGRESS_INTERVAL_MS = 250;
constexpr size_t WORDS_SIZE = 512;

struct RunEvents {
    bool on;
    bool resultWritten;
    // ysend's own lines as they are printed, for the result's reason: the
    // line being printed, the words of the last outcome line ("ysend:
    // ..."), and the last other line after it (a failure such as
    // "InitUART: Fail to open ..." or "Text not seen ...").
    char line[WORDS_SIZE];
    size_t lineLength;
    char outcome[WORDS_SIZE];
    char failure[WORDS_SIZE];
    // The transfer as the events told it so far.
    bool requestTold;
    uint32_t progressFile;   // the file whose progress is being told
    bool progressTold;       // any progress of that file was told
    uint32_t bytesTold;      // the last progress's bytes
    uint64_t progressToldAt; // and when, as GetTickCount64 tells
} events;

double SecondsSinceStart() {
    return std::chrono::duration<double>(EventClock::now() - runStart).count();
}

void Begin(JsonLine* line, const char* kind) {
    JsonStart(line);
    JsonString(line, "event", kind);
    JsonDecimal(line, "t", SecondsSinceStart(), 3);
}

void Write(JsonLine* line) {
    const size_t length = JsonFinish(line);
    WriteEventLine(line->text, length);
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Cut to fit: a reason is one line.
void CopyWords(char (&into)[WORDS_SIZE], const char* text) {
    const size_t length = std::strlen(text) < WORDS_SIZE - 1 ? std::strlen(text) : WORDS_SIZE - 1;
    std::memcpy(into, text, length);
    into[length] = '\0';
}

// A whole line of ysend's own: the outcome line's words are the reason;
// a failure after them says more. Hints and empty lines say nothing new.
void TakeOwnLine(char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        text[--length] = '\0';
    }
    if (length == 0 || StartsWith(text, "hint: ")) {
        return;
    }
    if (StartsWith(text, "ysend: ")) {
        CopyWords(events.outcome, text + 7);
        events.failure[0] = '\0';
        return;
    }
    CopyWords(events.failure, text);
}

void SeeOwnText(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (events.lineLength + 1 < sizeof events.line) {
            events.line[events.lineLength++] = text[i];
        }
        if (text[i] == '\n') {
            events.line[events.lineLength] = '\0';
            TakeOwnLine(events.line);
            events.lineLength = 0;
        }
    }
}

void ResultAtHalt(int code) {
    EventResult(code);
}

const char* FileName(uint32_t index, const TransferView& transfer) {
    return index < static_cast<uint32_t>(filesToSend.count) ? filesToSend.paths[index]
                                                            : transfer.headerName;
}

void TellProgress(const char* file, uint32_t bytes, uint32_t total, uint32_t index) {
    const uint64_t now = GetTickCount64();
    const FileTimes times = ViewFileTimes(index);
    const uint64_t elapsedMs =
        times.requestedAt != 0 && now > times.requestedAt
            ? (times.storedAt != 0 ? times.storedAt : now) - times.requestedAt
            : 0;
    const uint32_t went = bytes > times.resumedFrom ? bytes - times.resumedFrom : 0;
    JsonLine line;
    Begin(&line, "progress");
    JsonString(&line, "file", file);
    JsonInteger(&line, "bytes", bytes);
    JsonInteger(&line, "total", total);
    JsonDecimal(&line, "rate",
                elapsedMs > 0 ? static_cast<double>(went) * 1000.0 / static_cast<double>(elapsedMs)
                              : 0.0,
                0);
    Write(&line);
    events.progressTold = true;
    events.bytesTold = bytes;
    events.progressToldAt = now;
}

void Hex8(char (&text)[9], uint32_t value) {
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
}

} // namespace

int StartRunEvents(bool quiet, const char** reason) {
    if (!OpenEventStream(quiet, reason)) {
        return 0;
    }
    events = RunEvents{};
    events.on = true;
    ConsoleOnOwnText(SeeOwnText);
    HaltCallsFirst(ResultAtHalt);
    return 1;
}

bool RunEventsOn() {
    return events.on;
}

void EventStart(const char* portName, int32_t baudRate, bool lineSetByServer) {
    if (!events.on) {
        return;
    }
    JsonLine line;
    Begin(&line, "start");
    JsonString(&line, "version", YSEND_VERSION);
    JsonString(&line, "port", portName);
    if (lineSetByServer) {
        JsonNull(&line, "rate");
    } else {
        JsonInteger(&line, "rate", baudRate);
    }
    JsonString(&line, "protocol", ProtocolOptionName(filesToSend.protocol));
    JsonOpenArray(&line, "files");
    for (int i = 0; i < filesToSend.count; ++i) {
        const LoadedFile& file = filesToSend.files[i];
        char crc[9];
        Hex8(crc, file.crc32);
        JsonOpenObject(&line, nullptr);
        JsonString(&line, "path", filesToSend.paths[i]);
        JsonString(&line, "name", HeaderBaseName(filesToSend.paths[i]));
        JsonInteger(&line, "size", file.length);
        JsonString(&line, "crc32", crc);
        JsonClose(&line);
    }
    JsonClose(&line);
    Write(&line);
}

void EventStep(const ConversationStep& step, const ConversationStep* nudge, bool seen,
               double seconds) {
    if (!events.on) {
        return;
    }
    JsonLine line;
    switch (step.kind) {
    case STEP_WAIT:
        Begin(&line, "wait");
        JsonBytes(&line, "text", step.text, step.length);
        JsonBool(&line, "seen", seen);
        JsonDecimal(&line, "seconds", seconds, 3);
        if (nudge != nullptr) {
            JsonBytes(&line, "nudge", nudge->text, nudge->length);
        }
        break;
    case STEP_SEND:
        Begin(&line, "send");
        JsonBytes(&line, "text", step.text, step.length);
        break;
    case STEP_SET_BAUD:
        Begin(&line, "set-baud");
        JsonInteger(&line, "rate", step.baudRate);
        break;
    case STEP_PAUSE:
        Begin(&line, "pause");
        JsonDecimal(&line, "seconds", step.pauseMs / 1000.0, 3);
        break;
    case STEP_MODEM_LINE:
        Begin(&line, step.line == STEP_LINE_DTR ? "dtr" : "rts");
        JsonBool(&line, "on", step.lineOn);
        break;
    case STEP_NUDGE:       // told with the wait that writes it
    case STEP_CHECK_CRC32: // told by EventCheck, with both values
        return;
    }
    Write(&line);
}

void EventCheck(const char* address, uint32_t board, uint32_t file) {
    if (!events.on) {
        return;
    }
    char boardText[9];
    char fileText[9];
    Hex8(boardText, board);
    Hex8(fileText, file);
    JsonLine line;
    Begin(&line, "check");
    JsonBool(&line, "ok", board == file);
    JsonString(&line, "address", address);
    JsonString(&line, "board", boardText);
    JsonString(&line, "file", fileText);
    Write(&line);
}

void EventTransferView(const TransferView& transfer, bool ended) {
    if (!events.on || !transfer.receiverAsked) {
        return;
    }
    if (!events.requestTold) {
        events.requestTold = true;
        events.progressFile = transfer.fileIndex;
        JsonLine line;
        Begin(&line, "request");
        JsonString(&line, "protocol", ProtocolOptionName(transfer.protocol));
        JsonString(&line, "as",
                   transfer.protocolShown[0] != '\0' ? transfer.protocolShown
                                                     : DescribeProtocol(transfer.protocol).name);
        Write(&line);
    }
    if (transfer.fileIndex != events.progressFile) {
        // The file before is stored: its last progress is all of it.
        const uint32_t stored = events.progressFile;
        if (stored < static_cast<uint32_t>(filesToSend.count)) {
            const uint32_t size = filesToSend.files[stored].length;
            if (!events.progressTold || events.bytesTold != size) {
                TellProgress(filesToSend.paths[stored], size, size, stored);
            }
        }
        events.progressFile = transfer.fileIndex;
        events.progressTold = false;
    }
    const uint32_t bytes = transfer.bytesAcknowledged;
    const bool changed = !events.progressTold || events.bytesTold != bytes;
    const bool due = GetTickCount64() - events.progressToldAt >= PROGRESS_INTERVAL_MS;
    if (changed && (ended || (due && transfer.sendingData))) {
        TellProgress(FileName(transfer.fileIndex, transfer), bytes, transfer.fileSize,
                     transfer.fileIndex);
    }
}

void EventOutcome(const char* path, const char* result, uint32_t bytes, double seconds,
                  double rate) {
    if (!events.on) {
        return;
    }
    JsonLine line;
    Begin(&line, "outcome");
    JsonString(&line, "file", path);
    JsonString(&line, "result", result);
    JsonInteger(&line, "bytes", bytes);
    JsonDecimal(&line, "seconds", seconds, 3);
    JsonDecimal(&line, "rate", rate, 0);
    Write(&line);
}

void EventDevice(const uint8_t* bytes, size_t length) {
    if (!events.on || length == 0) {
        return;
    }
    JsonLine line;
    Begin(&line, "device");
    JsonBytes(&line, "text", bytes, length);
    Write(&line);
}

void EventResult(int exitCode) {
    if (!events.on || events.resultWritten) {
        return;
    }
    events.resultWritten = true;
    // A line printed in pieces and not ended yet counts too.
    if (events.lineLength > 0) {
        events.line[events.lineLength] = '\0';
        TakeOwnLine(events.line);
        events.lineLength = 0;
    }
    const char* reason =
        exitCode != 0 && events.failure[0] != '\0' ? events.failure : events.outcome;
    JsonLine line;
    Begin(&line, "result");
    JsonInteger(&line, "exit", exitCode);
    JsonString(&line, "reason", reason[0] != '\0' ? reason : events.failure);
    Write(&line);
}
