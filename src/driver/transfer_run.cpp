#include "transfer_run.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "console.h"
#include "crc32.h"
#include "device_output.h"
#include "exit_codes.h"
#include "file_facts.h"
#include "hints.h"
#include "interrupt.h"
#include "platform.h"
#include "progress_line.h"
#include "rate_switch_line.h"
#include "run_events.h"
#include "serial_port.h"
#include "status_report.h"

bool progressInPlace = false;
FilesToSend filesToSend;

namespace {

constexpr DWORD STEP_PAUSE_MS = 10;
constexpr uint32_t PASSES_PER_PROGRESS_LINE = 10;
constexpr uint64_t NO_PERCENTAGE_YET = 101;
// A device that has not asked for the file by then is probably not in
// receive mode yet; the user is told so once.
constexpr int64_t FIRST_REQUEST_HINT_DELAY_MS = 2000;
constexpr uint64_t MAX_SENDABLE_SIZE = UINT32_MAX; // the header's size field is 32-bit
// XMODEM's padding of the last block.
constexpr uint8_t PAD_BYTE = 0x1A;

} // namespace

int64_t MillisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int FileNameFitsHeader(const char* path) {
    // Block 0 carries the name after the last folder; a path that ends in a
    // separator names a folder, not a file.
    if (path[0] != '\0' && HeaderBaseName(path)[0] == '\0') {
        ConsolePrint("YmodemStart: No file name after the last folder separator in: %s\r\n", path);
        return 0;
    }
    return 1;
}

uint8_t* ReadSourceFileToMemoryByByte(const char* path, uint32_t* length) {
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
    // A file that holds more than its size said (one that grows, or one of
    // the kernel's, such as /proc/self/status, which report 0 bytes) would
    // arrive cut short, although every byte sent was acknowledged.
    uint8_t beyond = 0;
    const bool grew = whole && std::fread(&beyond, 1, 1, file) == 1;
    std::fclose(file);
    if (!whole) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Fail to read the whole source file: %s\r\n",
                     path);
        std::free(image);
        return nullptr;
    }
    if (grew) {
        ConsolePrint("ReadSourceFileToMemoryByByte: Source file holds more than its size of %llu "
                     "bytes (it changed while being read, or it is no file of fixed size): %s\r\n",
                     static_cast<unsigned long long>(size), path);
        std::free(image);
        return nullptr;
    }
    *length = static_cast<uint32_t>(size);
    return image;
}

void SetFilesToSend(const TransferSettings* settings, TransferProtocol protocol, int count,
                    const char* const* paths) {
    filesToSend.settings = settings;
    filesToSend.protocol = protocol;
    filesToSend.receiverChooses = false;
    filesToSend.tellFileFacts = false;
    filesToSend.count = count < BATCH_CAPACITY ? count : BATCH_CAPACITY;
    for (int i = 0; i < filesToSend.count; ++i) {
        filesToSend.paths[i] = paths[i];
        filesToSend.files[i] = LoadedFile{nullptr, 0, 0, FileFacts{}};
    }
}

namespace {

void FreeLoadedFiles() {
    for (int i = 0; i < filesToSend.count; ++i) {
        std::free(filesToSend.files[i].image);
        filesToSend.files[i] = LoadedFile{nullptr, 0, 0, FileFacts{}};
    }
}

// Loads the file at index and hands it to the sender, as the first file or
// the next of the batch. 1, or 0 after the message.
int LoadFileForSending(int index) {
    const char* path = filesToSend.paths[index];
    if (DescribeProtocol(filesToSend.protocol).carriesNames && !FileNameFitsHeader(path)) {
        return 0;
    }
    uint32_t length = 0;
    uint8_t* image = ReadSourceFileToMemoryByByte(path, &length);
    if (image == nullptr) {
        return 0;
    }
    LoadedFile& loaded = filesToSend.files[index];
    loaded = LoadedFile{image, length, Crc32(image, length), FileFacts{}};
    const FileFacts* facts = nullptr;
    if (filesToSend.tellFileFacts) {
        ReadFileFacts(path, &loaded.facts.modifiedAt, &loaded.facts.mode);
        facts = &loaded.facts;
    }
    const int taken = index == 0 ? TransferStart(path, image, length, facts)
                                 : TransferAddFile(path, image, length, facts);
    if (!taken) {
        ConsolePrint("YmodemStart: File name too long for the YMODEM header: %s\r\n", path);
        return 0;
    }
    return 1;
}

// 0x1A bytes at the end of a file, which a receiver without the file's size
// cannot tell from padding.
uint32_t TrailingPadBytes(const LoadedFile& file) {
    uint32_t count = 0;
    while (count < file.length && file.image[file.length - 1 - count] == PAD_BYTE) {
        ++count;
    }
    return count;
}

// protocolShown: as the sender names the protocol, with the check the
// receiver chose; "" for the default.
void PrintSettingsLine(int index, const char* protocolShown) {
    const TransferSettings& settings = *filesToSend.settings;
    const LoadedFile& file = filesToSend.files[index];
    // A raw network port runs at whatever rate its server was set up with.
    char line[40] = "(line set by the server)";
    if (!LineSetByServer()) {
        std::snprintf(line, sizeof line, "at %" PRId32 " baud", settings.baudRate);
    }
    char protocol[40] = "";
    if (protocolShown[0] != '\0') {
        std::snprintf(protocol, sizeof protocol, " with %s", protocolShown);
    }
    ConsolePrint("Sending %s (%" PRIu32 " bytes, CRC-32 %08" PRIx32 ")%s on %s %s\r\n",
                 filesToSend.paths[index], file.length, file.crc32, protocol, settings.portName,
                 line);
}

} // namespace

int LoadFilesForSending() {
    FreeLoadedFiles();
    TransferUseProtocol(filesToSend.protocol, filesToSend.receiverChooses);
    for (int i = 0; i < filesToSend.count; ++i) {
        if (!LoadFileForSending(i)) {
            FreeLoadedFiles();
            return 0;
        }
    }
    return 1;
}

void PrintSendingLine(int index) {
    const TransferProtocol protocol = filesToSend.protocol;
    PrintSettingsLine(index, ViewTransfer().protocolShown);
    const uint32_t padBytes = TrailingPadBytes(filesToSend.files[index]);
    if (DescribeProtocol(protocol).padsLastBlock && padBytes > 0) {
        ConsolePrint("Warning: %s ends with %" PRIu32
                     " bytes 0x1A, which an XMODEM receiver may drop as padding\r\n",
                     filesToSend.paths[index], padBytes);
    }
}

namespace {

// The in-place line, from the header's acknowledgement on: before it, the
// device's text and the line about waiting for it are what the user needs.
void ShowProgressInPlace(ProgressMeter* meter, const TransferView& transfer) {
    const int64_t now = MillisecondsNow();
    AddProgressSample(meter, now, transfer.bytesAcknowledged);
    if (!transferRunning || !transfer.sendingData || !ProgressLineDue(meter, now)) {
        return;
    }
    char line[PROGRESS_LINE_SIZE];
    FormatProgressLine(line, sizeof line, transfer.headerName, transfer.bytesAcknowledged,
                       transfer.fileSize, ProgressRate(meter), ConsoleColumns());
    ConsoleShowStatus(line);
    ProgressShown(meter, now);
}

// What the device writes before it asks for the file: a bootloader's menu,
// its "ready" line, or an error that explains why it does not ask.
DeviceOutputRun outputBeforeTheRequest;

// What that output says about a request that never comes.
RateSwitchWatch rateSwitch;

void ShowOutputBeforeTheRequest(uint8_t byte) {
    AddDeviceByte(&outputBeforeTheRequest, byte);
    RateSwitchWatchSees(&rateSwitch, byte);
}

// Before a line of ysend's own: the device's output so far, on lines of
// its own.
void EndOutputBeforeTheRequest() {
    FlushDeviceOutput(&outputBeforeTheRequest);
    EndDeviceOutputLine();
}

// "ysend: sent <file>, <N> bytes in <S.S> s (<R.R> KB/s)", from the
// receiver's request for the file to the answer that told it was stored;
// the rate counts what went, so a resumed file says where it resumed.
// "ysend: skipped <file>: the receiver has it" for a file the receiver
// declined.
void PrintSentLine(const char* path, uint32_t size, const FileTimes& times) {
    if (times.skipped) {
        ConsolePrint("ysend: skipped %s: the receiver has it\r\n", path);
        EventOutcome(path, "skipped", 0, 0, 0);
        return;
    }
    const uint64_t milliseconds = times.storedAt - times.requestedAt;
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    const uint32_t went = size - (times.resumedFrom < size ? times.resumedFrom : size);
    const double rate = static_cast<double>(went) / 1024.0 / (milliseconds > 0 ? seconds : 0.001);
    EventOutcome(path, "sent", size, seconds, rate * 1024.0);
    if (times.resumedFrom > 0) {
        ConsolePrint("ysend: sent %s, %" PRIu32
                     " bytes in %.1f s (%.1f KB/s), resumed at byte %" PRIu32 "\r\n",
                     path, size, seconds, rate, times.resumedFrom);
        return;
    }
    ConsolePrint("ysend: sent %s, %" PRIu32 " bytes in %.1f s (%.1f KB/s)\r\n", path, size, seconds,
                 rate);
}

// Once per file: the receiver had the start of it and asked for the rest.
void ShowResume(uint32_t* shownForFile, const TransferView& transfer) {
    if (transfer.resumedFrom == 0 || *shownForFile == transfer.fileIndex + 1 ||
        transfer.fileIndex >= static_cast<uint32_t>(filesToSend.count)) {
        return;
    }
    *shownForFile = transfer.fileIndex + 1;
    EndOutputBeforeTheRequest();
    ConsolePrint("Resuming %s at byte %" PRIu32 " of %" PRIu32
                 ": the receiver has the bytes before it\r\n",
                 filesToSend.paths[transfer.fileIndex], transfer.resumedFrom, transfer.fileSize);
}

// What the driver has told of the files of a batch so far.
struct BatchShown {
    uint32_t file;             // the file whose "Sending" line is out
    const char* protocolShown; // the protocol that line names
};

// Between two steps: a file of a batch that the receiver has stored gets its
// outcome line, and the next one its "Sending" line; when the receiver
// chose another protocol or check than the line names (the checksum, or
// ZMODEM), the "Sending" line comes again, saying so.
// Returns 1 when it printed.
int ShowBatchProgress(BatchShown* shown, const TransferView& transfer) {
    if (transfer.fileIndex >= static_cast<uint32_t>(filesToSend.count)) {
        return 0; // the sender was not started through filesToSend
    }
    if (std::strcmp(transfer.protocolShown, shown->protocolShown) != 0) {
        shown->protocolShown = transfer.protocolShown;
        EndOutputBeforeTheRequest();
        PrintSettingsLine(static_cast<int>(transfer.fileIndex), transfer.protocolShown);
        return 1;
    }
    if (transfer.fileIndex == shown->file) {
        return 0;
    }
    const int stored = static_cast<int>(shown->file);
    PrintSentLine(filesToSend.paths[stored], filesToSend.files[stored].length,
                  ViewFileTimes(shown->file));
    shown->file = transfer.fileIndex;
    PrintSendingLine(static_cast<int>(transfer.fileIndex));
    return 1;
}

} // namespace

int RunTransferLoop(KeysDuringTransfer keys) {
    uint32_t pass = 0;
    outputBeforeTheRequest.length = 0;
    StartRateSwitchWatch(&rateSwitch);
    TransferShowDeviceOutputWith(ShowOutputBeforeTheRequest);
    uint64_t lastPercentage = NO_PERCENTAGE_YET;
    const int64_t started = MillisecondsNow();
    bool waitingLineShown = false;
    ProgressMeter meter;
    StartProgressMeter(&meter);
    BatchShown batchShown = {ViewTransfer().fileIndex, ViewTransfer().protocolShown};
    uint32_t resumeShownForFile = 0; // the file whose resume was told, plus one
    do {
        TransferStep();
        ConsoleFlush(0); // what a stalled console has not taken yet
        TransferView transfer = ViewTransfer();
        EventTransferView(transfer, false);
        if (ShowBatchProgress(&batchShown, transfer)) {
            // The next file's progress starts afresh.
            lastPercentage = NO_PERCENTAGE_YET;
            StartProgressMeter(&meter);
        }
        ShowResume(&resumeShownForFile, transfer);
        if (outputBeforeTheRequest.length > 0 &&
            (transfer.lastPollWasFruitless || !transfer.waitingForFirstRequest)) {
            FlushDeviceOutput(&outputBeforeTheRequest); // a pause in the device's output
        }
        int interrupt = transferRunning ? PendingInterrupt() : 0;
        if (transferRunning && interrupt == 0 && keys != nullptr) {
            interrupt = keys();
        }
        if (interrupt != 0) {
            FlushDeviceOutput(&outputBeforeTheRequest);
            TransferInterrupt();
            EventTransferView(ViewTransfer(), true);
            ConsoleClearStatus();
            EndDeviceOutputLine();
            ConsolePrint(transfer.receiverAsked
                             ? "Transfer interrupted: the receiver was told to cancel\r\n"
                             : "Transfer interrupted before the device asked for the file\r\n");
            return interrupt;
        }
        // The answer is what allows the next block: after a poll that brought
        // it, the next step follows at once. Only a fruitless poll is followed
        // by the pause, so a silent device still times out after 350 polls of
        // a read time-out and a pause each.
        if (transfer.lastPollWasFruitless) {
            Sleep(STEP_PAUSE_MS);
        }
        if (!waitingLineShown && transferRunning && transfer.waitingForFirstRequest &&
            MillisecondsNow() - started >= FIRST_REQUEST_HINT_DELAY_MS) {
            EndOutputBeforeTheRequest();
            ConsolePrint("Waiting for the device to ask for the file (put its bootloader into "
                         "%s)...\r\n",
                         DescribeProtocol(transfer.protocol).receiveMode);
            waitingLineShown = true;
        }
        if (transfer.pollBroughtDeviceOutput) {
            // The device is in the middle of its own output: no line of
            // ours in between.
            continue;
        }
        if (progressInPlace) {
            EndOutputBeforeTheRequest();
            ShowProgressInPlace(&meter, transfer);
        }
        if ((pass = (pass + 1) % PASSES_PER_PROGRESS_LINE) == 0 &&
            (transferRunning || transfer.fileCount <= 1) && transfer.receiverAsked) {
            // Once a batch has ended, the amount would be that of the file
            // it ended in, which has its outcome line instead. Before the
            // receiver asks, nothing is sent: no line says 0%. The 100% line
            // is the sender's own, once the receiver has the file: all sent
            // is not yet all stored. An empty file is all sent from the
            // start.
            uint64_t percentage =
                transfer.fileSize == 0
                    ? 100
                    : static_cast<uint64_t>(transfer.bytesSent) * 100 / transfer.fileSize;
            if (percentage != lastPercentage && percentage < 100) {
                lastPercentage = percentage;
                EndOutputBeforeTheRequest();
                // With the line in place, the log still gets these lines.
                ConsoleToLogOnly(progressInPlace);
                PrintAmountSent(transfer.bytesSent, percentage);
                ConsoleToLogOnly(false);
            }
        }
    } while (transferRunning);
    EventTransferView(ViewTransfer(), true);
    FlushDeviceOutput(&outputBeforeTheRequest);
    ConsoleClearStatus();
    EndDeviceOutputLine();
    return 0;
}

void PrintTransferHint(bool protocolCanBeChosen) {
    const TransferView transfer = ViewTransfer();
    if (transfer.status != TRANSFER_FAILED) {
        return;
    }
    const bool named = DescribeProtocol(transfer.protocol).carriesNames;
    if (transfer.failReason == FAILED_NO_FIRST_REQUEST) {
        // A device that never asked is most likely not in receive mode at
        // all; one that wrote meanwhile may have said why; one that asked
        // only with NAK wants the checksum, which only XMODEM sends; U-Boot
        // that switched its rate waits at the new one, which the port never
        // took.
        const bool wrote = transfer.bytesBeforeFirstRequest > 0;
        const int32_t console = filesToSend.settings->baudRate;
        if (rateSwitch.seen) {
            PrintRateSwitchHint(rateSwitch.seenRate, serialPort.baudRate);
        } else if (serialPort.baudRate != console && !LineSetByServer()) {
            // The steps before the transfer switched the port's rate.
            PrintNoRequestAtNewRateHint(serialPort.baudRate, console);
        } else if (protocolCanBeChosen && transfer.announcedProtocol == PROTOCOL_ZMODEM &&
                   transfer.protocol != PROTOCOL_ZMODEM) {
            PrintHint(FAILURE_ANNOUNCED_ZMODEM);
        } else if (DescribeProtocol(transfer.protocol).startsUnasked) {
            PrintHint(wrote ? FAILURE_NO_KERMIT_ANSWER_AFTER_OUTPUT : FAILURE_NO_KERMIT_ANSWER);
        } else if (named && protocolCanBeChosen && transfer.naksBeforeFirstRequest > 0) {
            PrintHint(FAILURE_ASKED_ONLY_WITH_NAK);
        } else if (named) {
            PrintHint(wrote ? FAILURE_NO_FIRST_REQUEST_AFTER_OUTPUT : FAILURE_NO_FIRST_REQUEST);
        } else {
            PrintHint(wrote ? FAILURE_NO_XMODEM_REQUEST_AFTER_OUTPUT : FAILURE_NO_XMODEM_REQUEST);
        }
    } else if (transfer.failReason == FAILED_NO_END_REQUEST && protocolCanBeChosen) {
        PrintHint(FAILURE_NO_END_REQUEST);
    } else if (transfer.failReason == FAILED_END_OF_FILE_UNANSWERED) {
        PrintHint(FAILURE_END_OF_FILE_UNANSWERED);
    }
}

namespace {

// The outcome event of the file being sent, when it was not sent: its
// PrintSentLine tells the others.
void TellFileNotSent(int interrupt, const TransferView& t) {
    if (t.fileIndex >= static_cast<uint32_t>(filesToSend.count) ||
        (t.status == TRANSFER_DONE && interrupt == 0)) {
        return;
    }
    const char* result = interrupt != 0 || t.failReason == FAILED_INTERRUPTED ? "interrupted"
                         : t.status == TRANSFER_CANCELLED                     ? "cancelled"
                                                                              : "failed";
    EventOutcome(filesToSend.paths[t.fileIndex], result, t.bytesAcknowledged, 0, 0);
}

// The outcome line of the file being sent.
void PrintOutcomeLine(int interrupt) {
    const TransferView t = ViewTransfer();
    TellFileNotSent(interrupt, t);
    if (interrupt != 0) {
        ConsolePrint("ysend: interrupted\r\n");
        return;
    }
    switch (t.status) {
    case TRANSFER_DONE:
        PrintSentLine(filesToSend.paths[t.fileIndex], t.fileSize, ViewFileTimes(t.fileIndex));
        return;
    case TRANSFER_CANCELLED:
        if (t.receiverMessage != nullptr && t.receiverMessage[0] != '\0') {
            // Its own words: a Kermit error packet, a board's error line.
            ConsolePrint("ysend: the receiver cancelled: %s\r\n", t.receiverMessage);
            return;
        }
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
    case FAILED_NO_END_REQUEST:
        ConsolePrint("ysend: failed: the file was acknowledged, but the receiver did not ask for "
                     "the end of the batch\r\n");
        break;
    case FAILED_END_NOT_ACKNOWLEDGED:
        ConsolePrint("ysend: failed: the receiver did not acknowledge the end of the batch\r\n");
        break;
    case FAILED_YMODEM_RECEIVER:
        ConsolePrint("ysend: failed: the receiver asked for a YMODEM batch header: it is a YMODEM "
                     "receiver; use --protocol ymodem\r\n");
        break;
    case FAILED_END_OF_FILE_UNANSWERED:
        ConsolePrint("ysend: failed: the receiver acknowledged every block but not the end of the "
                     "file: it may have the whole file\r\n");
        break;
    case FAILED_SAME_POSITION:
        ConsolePrint("ysend: failed: the receiver asked for the data from byte %" PRIu32
                     " ten times\r\n",
                     t.bytesAcknowledged);
        break;
    default:
        ConsolePrint("ysend: failed: the device stopped answering\r\n");
        break;
    }
}

} // namespace

void PrintOutcomeLines(int interrupt) {
    const TransferView t = ViewTransfer();
    // A file whose end the receiver acknowledged is sent, even when what
    // came after it failed (the end of the batch).
    const FileTimes current = ViewFileTimes(t.fileIndex);
    const bool currentStored = t.status != TRANSFER_DONE && current.storedAt != 0;
    if (currentStored && t.fileIndex < static_cast<uint32_t>(filesToSend.count)) {
        PrintSentLine(filesToSend.paths[t.fileIndex], t.fileSize, current);
    }
    PrintOutcomeLine(interrupt);
    if (filesToSend.count <= 1) {
        return;
    }
    if (t.status == TRANSFER_DONE && interrupt == 0) {
        uint64_t bytes = 0;
        int sent = 0;
        for (int i = 0; i < filesToSend.count; ++i) {
            const FileTimes times = ViewFileTimes(static_cast<uint32_t>(i));
            if (!times.skipped) {
                bytes += filesToSend.files[i].length - times.resumedFrom;
                sent += 1;
            }
        }
        const uint64_t milliseconds = t.finishedAt - t.firstRequestAt;
        const double seconds = static_cast<double>(milliseconds) / 1000.0;
        const double rate =
            static_cast<double>(bytes) / 1024.0 / (milliseconds > 0 ? seconds : 0.001);
        char skipped[32] = "";
        if (sent < filesToSend.count) {
            std::snprintf(skipped, sizeof skipped, ", %d skipped", filesToSend.count - sent);
        }
        ConsolePrint("ysend: sent %d files, %" PRIu64 " bytes in %.1f s (%.1f KB/s)%s\r\n", sent,
                     bytes, seconds, rate, skipped);
        return;
    }
    for (int i = static_cast<int>(t.fileIndex) + (currentStored ? 1 : 0); i < filesToSend.count;
         ++i) {
        ConsolePrint("ysend: not sent: %s\r\n", filesToSend.paths[i]);
        EventOutcome(filesToSend.paths[i], "not-sent", 0, 0, 0);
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
