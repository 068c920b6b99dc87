#include "driver.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "console.h"
#include "crc32.h"
#include "hints.h"
#include "interrupt.h"
#include "monitor.h"
#include "platform.h"
#include "progress_line.h"
#include "serial_port.h"
#include "terminal.h"
#include "ymodem.h"

TransferSettings transferSettings;

namespace {

constexpr DWORD STEP_PAUSE_MS = 10;
constexpr uint32_t PASSES_PER_PROGRESS_LINE = 10;
constexpr uint64_t NO_PERCENTAGE_YET = 101;
// A device that has not asked for the file by then is probably not in
// receive mode yet; the user is told so once.
constexpr std::chrono::seconds FIRST_REQUEST_HINT_DELAY(2);
constexpr uint64_t MAX_SENDABLE_SIZE = UINT32_MAX; // the header's size field is 32-bit

// An answer that does not fit a 128-byte setting (127 bytes and the NUL).
constexpr size_t MAX_ANSWER_LENGTH = SETTINGS_TEXT_SIZE - 1;

// The prompts read whitespace-delimited words, as "%s" and "%d" would, but
// bounded. What a baud answer leaves unread (all of it when it is not a
// number, or the text after the digits) stays pending and is where the next
// answer starts, so several answers can stand on one line.
char pendingText[SETTINGS_TEXT_SIZE];
size_t pendingLength;

enum WordResult { WORD_READ, WORD_TOO_LONG, WORD_END_OF_INPUT };

bool IsAnswerSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

WordResult ReadWord(FILE* input, char word[SETTINGS_TEXT_SIZE]) {
    if (pendingLength > 0) {
        std::memcpy(word, pendingText, pendingLength + 1);
        pendingLength = 0;
        return WORD_READ;
    }
    int c = std::fgetc(input);
    while (c != EOF && IsAnswerSpace(c)) {
        c = std::fgetc(input);
    }
    if (c == EOF) {
        return WORD_END_OF_INPUT;
    }
    size_t length = 0;
    bool tooLong = false;
    for (; c != EOF && !IsAnswerSpace(c); c = std::fgetc(input)) {
        if (length < MAX_ANSWER_LENGTH) {
            word[length++] = static_cast<char>(c);
        } else {
            tooLong = true; // read on to the word's end, without storing it
        }
    }
    if (c != EOF) {
        std::ungetc(c, input);
    }
    word[length] = '\0';
    return tooLong ? WORD_TOO_LONG : WORD_READ;
}

// Reads a decimal number from the start of word as "%d" would: an optional
// sign and at least one digit. Returns 1 and sets *digitsEnd past the digits;
// 0 when the word does not start with a number; -1 when the number does not
// fit in a signed 32-bit integer.
int ParseBaudAnswer(const char* word, int32_t* value, const char** digitsEnd) {
    const char* p = word;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return 0;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    bool outOfRange = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            outOfRange = true;
            magnitude = limit; // keep reading the digits without overflowing
        }
    }
    if (outOfRange) {
        return -1;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    *digitsEnd = p;
    return 1;
}

void PromptForWord(FILE* input, const char* prompt, const char* endOfInputMessage,
                   const char* tooLongMessage, char answer[SETTINGS_TEXT_SIZE]) {
    ConsolePrint("%s", prompt);
    switch (ReadWord(input, answer)) {
    case WORD_END_OF_INPUT:
        ConsolePrint("%s", endOfInputMessage);
        Halt(EXIT_USAGE);
    case WORD_TOO_LONG:
        ConsolePrint(tooLongMessage, static_cast<int>(MAX_ANSWER_LENGTH));
        Halt(EXIT_USAGE);
    case WORD_READ:
        break;
    }
}

void PromptForBaudRate(FILE* input, int32_t* baudRate) {
    char answer[SETTINGS_TEXT_SIZE];
    PromptForWord(input, "Please input baud(such as:115200):", "Fail to get port baud\r\n",
                  "Fail to get port baud: the answer is longer than %d characters\r\n", answer);
    const char* rest = answer;
    switch (ParseBaudAnswer(answer, baudRate, &rest)) {
    case -1:
        ConsolePrint("Fail to get port baud: %s is outside the range %" PRId32 " to %" PRId32
                     "\r\n",
                     answer, INT32_MIN, INT32_MAX);
        Halt(EXIT_USAGE);
    case 0: // not a number: the baud rate stays as it was
    default:
        break;
    }
    // Whatever follows the number, or the whole answer when it was none,
    // answers the next prompt.
    pendingLength = std::strlen(rest);
    std::memmove(pendingText, rest, pendingLength + 1);
}

} // namespace

void ReadSettingsFromConsole(TransferSettings* settings, FILE* input) {
    pendingLength = 0;
    PromptForWord(input, "Please input com name(such as:COM1):", "Fail to get port name\r\n",
                  "Fail to get port name: the answer is longer than %d characters\r\n",
                  settings->portName);
    SavePortName(settings->portName);

    PromptForBaudRate(input, &settings->baudRate);
    SaveBaudRate(settings->baudRate);

    PromptForWord(input, "Please input file name(such as:xxx.bin):", "Fail to get file name\r\n",
                  "Fail to get file name: the answer is longer than %d characters\r\n",
                  settings->filePath);
    SaveFilePath(settings->filePath);
}

uint8_t* LoadSourceFile(const char* path, uint32_t* length) {
    // Only a regular file is sent: a directory has no bytes to send, and
    // opening a FIFO or a device could block start-up with no word.
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Not a regular file: %s\r\n", path);
        return nullptr;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Fail to open source file: %s\r\n", path);
        PrintHint(FAILURE_FILE_OPEN);
        return nullptr;
    }
    uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Fail to get the size of source file: %s\r\n",
                     path);
        std::fclose(file);
        return nullptr;
    }
    if (size > MAX_SENDABLE_SIZE) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Source file is 4 GiB or larger, which YMODEM "
                     "cannot send: %s\r\n",
                     path);
        std::fclose(file);
        return nullptr;
    }
    // One byte more than needed, so that an empty file still gets a block.
    auto* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
    if (image == nullptr) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Fail to malloc for source file\r\n");
        std::fclose(file);
        return nullptr;
    }
    const bool whole = std::fread(image, 1, static_cast<size_t>(size), file) == size;
    std::fclose(file);
    if (!whole) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Fail to read the whole source file: %s\r\n",
                     path);
        std::free(image);
        return nullptr;
    }
    *length = static_cast<uint32_t>(size);
    return image;
}

uint8_t* ReadSourceFileToMemoryByByte(const char* path, uint32_t* length) {
    uint8_t* image = LoadSourceFile(path, length);
    if (image == nullptr) {
        Halt(EXIT_FILE_ERROR);
    }
    return image;
}

namespace {

// True when the step's last poll did not bring the byte it waited for (or
// brought a NAK): the sender then leaves its wait counter above zero, while
// an awaited byte or a freshly written packet sets it back to zero. The
// device's own output before it asks for the file is no fruitless poll, and
// neither is a poll while a resend is due, which waits for it, or the poll
// that resent the packet.
bool LastPollWasFruitless() {
    const YmodemTransfer& t = ymodemTransfer;
    return t.waitCounter != 0 && !t.pollBroughtDeviceOutput && !t.resendPending &&
           !t.pollResentPacket;
}

int64_t MillisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The in-place line, from the header's acknowledgement on: before it, the
// device's text and the line about waiting for it are what the user needs.
void ShowProgressInPlace(ProgressMeter* meter) {
    const YmodemTransfer& transfer = ymodemTransfer;
    const int64_t now = MillisecondsNow();
    AddProgressSample(meter, now, transfer.bytesAcknowledged);
    if (!transferRunning || transfer.state <= WAIT_HEADER_ACK || !ProgressLineDue(meter, now)) {
        return;
    }
    char line[PROGRESS_LINE_SIZE];
    FormatProgressLine(line, sizeof line, transfer.headerName, transfer.bytesAcknowledged,
                       transfer.fileSize, ProgressRate(meter), ConsoleColumns());
    ConsoleShowStatus(line);
    ProgressShown(meter, now);
}

} // namespace

bool progressInPlace = false;

void PrintSendingLine(const TransferSettings& settings, uint32_t length, uint32_t crc32) {
    // A raw network port runs at whatever rate its server was set up with.
    char line[40] = "(line set by the server)";
    if (!LineSetByServer()) {
        std::snprintf(line, sizeof line, "at %" PRId32 " baud", settings.baudRate);
    }
    ConsolePrint("Sending %s (%" PRIu32 " bytes, CRC-32 %08" PRIx32 ") on %s %s\r\n",
                 settings.filePath, length, crc32, settings.portName, line);
}

namespace {

// What the device writes before it asks for the file: a bootloader's menu,
// its "ready" line, or an error that explains why it does not ask.
DeviceOutputRun outputBeforeTheRequest;

void ShowOutputBeforeTheRequest(uint8_t byte) {
    AddDeviceByte(&outputBeforeTheRequest, byte);
}

// Before a line of ysend's own: the device's output so far, on lines of
// its own.
void EndOutputBeforeTheRequest() {
    FlushDeviceOutput(&outputBeforeTheRequest);
    EndDeviceOutputLine();
}

} // namespace

int RunTransferLoop(bool watchKeys) {
    uint32_t pass = 0;
    outputBeforeTheRequest.length = 0;
    ymodemTransfer.deviceOutput = ShowOutputBeforeTheRequest;
    uint64_t lastPercentage = NO_PERCENTAGE_YET;
    const auto started = std::chrono::steady_clock::now();
    bool waitingLineShown = false;
    ProgressMeter meter;
    StartProgressMeter(&meter);
    do {
        YmodemStep();
        if (outputBeforeTheRequest.length > 0 &&
            (LastPollWasFruitless() || ymodemTransfer.state != WAIT_FIRST_C)) {
            FlushDeviceOutput(&outputBeforeTheRequest); // a pause in the device's output
        }
        int interrupt = transferRunning ? PendingInterrupt() : 0;
        if (transferRunning && interrupt == 0 && watchKeys) {
            interrupt = TerminalKeysDuringTransfer();
        }
        if (interrupt != 0) {
            FlushDeviceOutput(&outputBeforeTheRequest);
            const bool asked = ymodemTransfer.receiverAsked;
            YmodemInterrupt();
            ConsoleClearStatus();
            EndDeviceOutputLine();
            ConsolePrint(asked ? "Transfer interrupted: the receiver was told to cancel\r\n"
                               : "Transfer interrupted before the device asked for the file\r\n");
            return interrupt;
        }
        // The answer is what allows the next block: after a poll that brought
        // it, the next step follows at once. Only a fruitless poll is followed
        // by the pause, so a silent device still times out after 350 polls of
        // a read time-out and a pause each.
        if (LastPollWasFruitless()) {
            Sleep(STEP_PAUSE_MS);
        }
        if (!waitingLineShown && transferRunning && ymodemTransfer.state == WAIT_FIRST_C &&
            std::chrono::steady_clock::now() - started >= FIRST_REQUEST_HINT_DELAY) {
            EndOutputBeforeTheRequest();
            ConsolePrint("Waiting for the device to ask for the file (put its bootloader into "
                         "YMODEM receive mode)...\r\n");
            waitingLineShown = true;
        }
        if (ymodemTransfer.pollBroughtDeviceOutput) {
            // The device is in the middle of its own output: no line of
            // ours in between.
        } else if (progressInPlace) {
            EndOutputBeforeTheRequest();
            ShowProgressInPlace(&meter);
        } else if ((pass = (pass + 1) % PASSES_PER_PROGRESS_LINE) == 0) {
            const YmodemTransfer& transfer = ymodemTransfer;
            // An empty file is all sent from the start.
            uint64_t percentage =
                transfer.fileSize == 0
                    ? 100
                    : static_cast<uint64_t>(transfer.bytesSent) * 100 / transfer.fileSize;
            if (percentage != lastPercentage) {
                lastPercentage = percentage;
                EndOutputBeforeTheRequest();
                PrintAmountSent(transfer.bytesSent, percentage);
            }
        }
    } while (transferRunning);
    FlushDeviceOutput(&outputBeforeTheRequest);
    ConsoleClearStatus();
    EndDeviceOutputLine();
    return 0;
}

void PrintTransferHint() {
    // A device that never asked is most likely not in receive mode at all;
    // one that wrote meanwhile may have said why.
    if (ymodemTransfer.status == TRANSFER_FAILED &&
        ymodemTransfer.failReason == FAILED_NO_FIRST_REQUEST) {
        PrintHint(ymodemTransfer.bytesBeforeFirstRequest > 0 ? FAILURE_NO_FIRST_REQUEST_AFTER_OUTPUT
                                                             : FAILURE_NO_FIRST_REQUEST);
    }
}

void PrintOutcomeLine(const char* filePath, int interrupt) {
    const YmodemTransfer& t = ymodemTransfer;
    if (interrupt != 0) {
        ConsolePrint("ysend: interrupted\r\n");
        return;
    }
    switch (t.status) {
    case TRANSFER_DONE: {
        // From the receiver's first request to its last ACK.
        const uint64_t milliseconds = t.finishedAt - t.firstRequestAt;
        const double seconds = static_cast<double>(milliseconds) / 1000.0;
        const double rate =
            static_cast<double>(t.fileSize) / 1024.0 / (milliseconds > 0 ? seconds : 0.001);
        ConsolePrint("ysend: sent %s, %" PRIu32 " bytes in %.1f s (%.1f KB/s)\r\n", filePath,
                     t.fileSize, seconds, rate);
        return;
    }
    case TRANSFER_CANCELLED:
        ConsolePrint("ysend: the receiver cancelled\r\n");
        return;
    case TRANSFER_PORT_LOST:
        ConsolePrint("ysend: failed: the port was lost\r\n");
        return;
    default:
        break;
    }
    switch (t.failReason) {
    case FAILED_NO_FIRST_REQUEST:
        ConsolePrint("ysend: failed: the device never asked for the file\r\n");
        break;
    case FAILED_RETRIES:
        ConsolePrint("ysend: failed: one block was refused ten times\r\n");
        break;
    case FAILED_INTERRUPTED:
        ConsolePrint("ysend: interrupted\r\n");
        break;
    default:
        ConsolePrint("ysend: failed: the device stopped answering\r\n");
        break;
    }
}

void AddDeviceByte(DeviceOutputRun* run, uint8_t byte) {
    run->bytes[run->length++] = byte;
    if (byte == '\n' || run->length == sizeof run->bytes) {
        FlushDeviceOutput(run);
    }
}

namespace {

// The device's output so far ended in the middle of a line.
bool deviceLineOpen = false;

} // namespace

void FlushDeviceOutput(DeviceOutputRun* run) {
    if (run->length > 0) {
        ConsoleWrite(run->bytes, run->length);
        deviceLineOpen = run->bytes[run->length - 1] != '\n';
        run->length = 0;
    }
}

void EndDeviceOutputLine() {
    if (deviceLineOpen) {
        ConsolePrint("\r\n");
        deviceLineOpen = false;
    }
}

int TransferExitCode(TransferStatus status) {
    switch (status) {
    case TRANSFER_DONE:
        return EXIT_SENT;
    case TRANSFER_CANCELLED:
        return EXIT_RECEIVER_CANCELLED;
    case TRANSFER_PORT_LOST:
        return EXIT_PORT_ERROR;
    default:
        return EXIT_TRANSFER_FAILED;
    }
}

void PrepareTransfer(const TransferSettings* settings) {
    InitUART(settings->portName, settings->baudRate);

    // Block 0 carries the name after the last folder; a path that ends in a
    // separator names a folder, not a file. An empty path names nothing and
    // fails to open as any missing file does.
    if (settings->filePath[0] != '\0' && HeaderBaseName(settings->filePath)[0] == '\0') {
        ConsolePrint("YmodemStart: No file name after the last folder separator in: %s\r\n",
                     settings->filePath);
        Halt(EXIT_FILE_ERROR);
    }
    uint32_t length = 0;
    uint8_t* image = ReadSourceFileToMemoryByByte(settings->filePath, &length);
    if (!YmodemStart(settings->filePath, image, length)) {
        ConsolePrint("YmodemStart: File name too long for the YMODEM header: %s\r\n",
                     settings->filePath);
        Halt(EXIT_FILE_ERROR);
    }

    // From here until the transfer ends, Ctrl-C and SIGTERM first tell the
    // receiver to cancel, so that it does not wait for the rest.
    CatchInterrupts();
    PrintSendingLine(*settings, length, Crc32(image, length));
}

void DrainPort() {
    uint8_t discarded;
    while (ReadUART(&discarded) != 0) {
    }
}

void RunYsend(FILE* input) {
    if (SettingsFileExists()) {
        LoadSettingsFile(&transferSettings);
    } else {
        ReadSettingsFromConsole(&transferSettings, input);
    }

    PrepareTransfer(&transferSettings);
    DrainPort();
    transferRunning = true;
    RunTransferLoop(false);
    PrintTransferHint();
    // The monitor, like the prompts, ends at once on Ctrl-C.
    ReleaseInterrupts();
    if (int interrupt = PendingInterrupt()) {
        std::exit(interrupt);
    }

    MonitorEnd forGood = MonitorForGood();
    RunMonitor(&forGood); // returns only when the port was given up
    Halt(EXIT_PORT_ERROR);
}
