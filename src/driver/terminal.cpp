#include "terminal.h"

#include <cinttypes>
#include <cstdio>

#include "console.h"
#include "device_output.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "keyboard.h"
#include "monitor.h"
#include "serial_port.h"
#include "terminal_keys.h"
#include "transfer_run.h"
#include "transfer.h"

namespace {

constexpr int TYPED_BATCH = 64;

struct TerminalSession {
    const TransferSettings* settings;
    TerminalKeys keys;
    char filesText[160]; // what Ctrl-T s sends, for the lines that say so
    int lastCode;        // exit code of the last transfer; 0 before the first
    bool droppedSaid;    // the line about keys dropped while the port is away, once per absence
};

TerminalSession session;

// ysend's own lines come after the device's output shown so far, on a line
// of their own.
void StartOwnLine(DeviceOutputRun* run) {
    FlushDeviceOutput(run);
    EndDeviceOutputLine();
}

void PrintTerminalHelp() {
    ConsolePrint("Ctrl-T s       send %s (read again from disk)\r\n"
                 "Ctrl-T q       quit; during a transfer, cancel it (so does Ctrl-C)\r\n"
                 "Ctrl-T ?       this list\r\n"
                 "Ctrl-T Ctrl-T  send Ctrl-T to the device\r\n"
                 "%s\r\n",
                 session.filesText,
                 session.keys.autostart
                     ? "A transfer also starts when the device asks for a file: a 'C' alone "
                       "on a new line"
                 : DescribeProtocol(filesToSend.protocol).startsUnasked
                     ? "Only Ctrl-T s starts a transfer: this receiver asks for nothing, so "
                       "start it first (loadb, loads)"
                     : "Only Ctrl-T s starts a transfer (--no-autostart)");
}

// Keys for the device, or, while the port is away, word that they are lost.
void SendKeys(DeviceOutputRun* run, const uint8_t* keys, size_t count) {
    if (count == 0) {
        return;
    }
    if (serialPort.portLost) {
        if (!session.droppedSaid) {
            StartOwnLine(run);
            ConsolePrint("Keys typed while %s is away are dropped\r\n", serialPort.portName);
            session.droppedSaid = true;
        }
        return;
    }
    WriteUART(keys, static_cast<uint32_t>(count));
}

// Between the steps of a transfer: reads the keys typed meanwhile. Until
// the receiver's first request they go to the device (the user may still
// have to type the command that makes it ask); after it they never reach
// the device, where they would land inside the packets. Returns
// EXIT_INTERRUPTED when they cancel the transfer, else 0.
int KeysDuringTransfer() {
    if (session.keys.awaitingRequest && !ViewTransfer().waitingForFirstRequest) {
        TerminalReceiverAsked(&session.keys);
    }
    uint8_t typed[TYPED_BATCH];
    const int count = ReadTypedKeys(typed, TYPED_BATCH);
    uint8_t forDevice[TYPED_BATCH];
    uint32_t length = 0;
    for (int i = 0; i < count; ++i) {
        int deviceByte = -1;
        const TerminalCommand command =
            TerminalKeyTyped(&session.keys, typed[i], MillisecondsNow(), &deviceByte);
        if (deviceByte >= 0) {
            forDevice[length++] = static_cast<uint8_t>(deviceByte);
        }
        switch (command) {
        case COMMAND_CANCEL:
            return EXIT_INTERRUPTED;
        case COMMAND_HELP:
            ConsoleClearStatus();
            PrintTerminalHelp();
            break;
        default:
            break;
        }
    }
    if (length > 0 && !serialPort.portLost) {
        WriteUART(forDevice, length);
    }
    return 0;
}

// How a transfer in the terminal begins: the device asked already with a
// 'C', or announced a receiver (rz), or neither yet.
struct RequestSeen {
    bool taken;
    bool announced;
    TransferProtocol protocol; // what it announced
};

// Whether this run answers an announcement of protocol: the run sends it,
// or lets the receiver choose.
bool RunAnswers(TransferProtocol protocol) {
    return filesToSend.receiverChooses || filesToSend.protocol == protocol;
}

// Loads the files afresh and runs one transfer to its outcome. When the
// device's last 'C' asked for the file, or it announced its receiver, that
// is the receiver's first request.
void SendFile(DeviceOutputRun* run, RequestSeen request) {
    StartOwnLine(run);
    if (serialPort.portLost) {
        ConsolePrint("Nothing sent: %s is away\r\n", serialPort.portName);
        return;
    }
    if (!LoadFilesForSending()) {
        return; // its message is out; the terminal goes on
    }
    const bool requestTaken = request.taken || request.announced;
    if (request.announced) {
        TransferAnnouncementTaken(request.protocol);
    }
    PrintSendingLine(0);
    // Nothing is drained: the device is asking, or about to.
    if (request.announced) {
        // taken above, before the "Sending" line, which names the protocol
    } else if (requestTaken) {
        TransferFirstRequestTaken();
    } else {
        TransferKeepInput();
        ConsolePrint("Keys go to the device until it asks; Ctrl-T q cancels\r\n");
    }
    TerminalTransferStarts(&session.keys, !requestTaken);
    const int interrupted = RunTransferLoop(KeysDuringTransfer);
    PrintOutcomeLines(interrupted);
    const TransferView transfer = ViewTransfer();
    if (interrupted == 0 && transfer.status == TRANSFER_FAILED &&
        transfer.failReason == FAILED_NO_FIRST_REQUEST && transfer.naksBeforeFirstRequest == 0) {
        // The user is still in the terminal: no advice to run ysend again.
        ConsolePrint("The device did not ask for the file within 25 s; Ctrl-T s to try again\r\n");
    } else {
        PrintTransferHint(true);
    }
    TerminalTransferEnds(&session.keys);
    session.lastCode = interrupted != 0 ? interrupted : TransferExitCode(ViewTransfer().status);
}

// One pass of the monitor loop in terminal mode: the keys typed since the
// last pass and the commands they give, and a transfer when one is due. run
// holds device output not shown yet, which goes out before any line of
// ysend's. Returns 1 when the terminal ends (Ctrl-T q, or the keyboard is
// gone), else 0.
int TerminalPass(DeviceOutputRun* run) {
    if (!serialPort.portLost) {
        session.droppedSaid = false;
    }
    uint8_t typed[TYPED_BATCH];
    const int count = ReadTypedKeys(typed, TYPED_BATCH);
    if (count < 0) {
        return 1; // the terminal is gone
    }
    uint8_t forDevice[TYPED_BATCH];
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
        int deviceByte = -1;
        const int64_t now = MillisecondsNow();
        const TerminalCommand command = TerminalKeyTyped(&session.keys, typed[i], now, &deviceByte);
        if (deviceByte >= 0) {
            forDevice[length++] = static_cast<uint8_t>(deviceByte);
        }
        if (command == COMMAND_NONE) {
            continue;
        }
        SendKeys(run, forDevice, length);
        length = 0;
        switch (command) {
        case COMMAND_SEND: {
            RequestSeen request = {TerminalRequestSeen(&session.keys, now), false, PROTOCOL_YMODEM};
            request.announced = TerminalAnnouncementSeen(&session.keys, now, &request.protocol) &&
                                RunAnswers(request.protocol);
            SendFile(run, request);
            break;
        }
        case COMMAND_QUIT:
            return 1;
        case COMMAND_HELP:
            StartOwnLine(run);
            PrintTerminalHelp();
            break;
        default:
            break;
        }
    }
    SendKeys(run, forDevice, length);
    const int64_t now = MillisecondsNow();
    RequestSeen announcement = {false, true, PROTOCOL_YMODEM};
    if (session.keys.autostart &&
        TerminalAnnouncementSeen(&session.keys, now, &announcement.protocol) &&
        RunAnswers(announcement.protocol)) {
        SendFile(run, announcement);
    } else if (TerminalAutostartDue(&session.keys, now)) {
        SendFile(run, RequestSeen{true, false, PROTOCOL_YMODEM});
    }
    return 0;
}

// Each byte that the monitor loop shows, for the device's request for a
// file.
void TerminalSawDeviceByte(uint8_t byte) {
    TerminalDeviceByte(&session.keys, byte, MillisecondsNow());
}

} // namespace

int RunTerminal(const TransferSettings* settings, bool autostart) {
    session = {};
    session.settings = settings;
    // A device whose receiver asks for nothing makes no request to start on.
    StartTerminalKeys(&session.keys,
                      autostart && !DescribeProtocol(filesToSend.protocol).startsUnasked);
    // What the device wrote before is shown, and a request among it starts
    // the transfer.
    InitUARTKeepingInput(settings->portName, settings->baudRate);
    for (int i = 0; i < filesToSend.count; ++i) {
        if (DescribeProtocol(filesToSend.protocol).carriesNames &&
            !FileNameFitsHeader(filesToSend.paths[i])) {
            Halt(EXIT_FILE_ERROR);
        }
    }
    if (filesToSend.count > 1) {
        std::snprintf(session.filesText, sizeof session.filesText, "%s and %d more",
                      filesToSend.paths[0], filesToSend.count - 1);
    } else {
        std::snprintf(session.filesText, sizeof session.filesText, "%s", filesToSend.paths[0]);
    }
    // Ctrl-C is a key from now on; a signal from elsewhere ends the terminal,
    // and first cancels a transfer.
    CatchInterrupts();
    lostPortEndKeys = "Ctrl-T q";
    if (!StartRawKeyboard()) {
        ConsolePrint("Terminal: Fail to set the keyboard's modes\r\n");
        Halt(EXIT_USAGE);
    }
    // A raw network port runs at whatever rate its server was set up with.
    char line[40] = "(line set by the server)";
    if (!LineSetByServer()) {
        std::snprintf(line, sizeof line, "at %" PRId32 " baud", settings->baudRate);
    }
    ConsolePrint("Terminal on %s %s: Ctrl-T s sends %s, Ctrl-T q quits, Ctrl-T ? help\r\n",
                 settings->portName, line, session.filesText);
    MonitorEnd end = MonitorForGood();
    end.endsOnInterrupt = true;
    end.eachPass = TerminalPass;
    end.sawDeviceByte = TerminalSawDeviceByte;
    const MonitorOutcome outcome = RunMonitor(&end);
    EndDeviceOutputLine();
    RestoreKeyboard();
    // Ctrl-C is a key here: an interrupt is a signal from elsewhere (SIGTERM,
    // SIGHUP), which ends the run with its own code, whatever came before.
    if (const int interrupt = PendingInterrupt()) {
        ConsolePrint("ysend: interrupted\r\n");
        return interrupt;
    }
    return outcome == MONITOR_PORT_GIVEN_UP ? EXIT_PORT_ERROR : session.lastCode;
}
