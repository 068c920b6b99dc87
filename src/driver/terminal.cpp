#include "terminal.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>

#include "console.h"
#include "crc32.h"
#include "interrupt.h"
#include "keyboard.h"
#include "monitor.h"
#include "serial_port.h"
#include "terminal_keys.h"
#include "ymodem.h"

namespace {

constexpr int TYPED_BATCH = 64;

struct TerminalSession {
    const TransferSettings* settings;
    TerminalKeys keys;
    uint8_t* image;   // the file as last loaded; freed when it is loaded again
    int lastCode;     // exit code of the last transfer; 0 before the first
    bool droppedSaid; // the line about keys dropped while the port is away, once per absence
};

TerminalSession session;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
                 session.settings->filePath,
                 session.keys.autostart
                     ? "A transfer also starts when the device asks for a file: a 'C' alone "
                       "on a new line"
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

// Loads the file afresh and runs one transfer to its outcome. When the
// device's last 'C' asked for the file, it is the receiver's first request.
void SendFile(DeviceOutputRun* run, bool requestTaken) {
    StartOwnLine(run);
    if (serialPort.portLost) {
        ConsolePrint("Nothing sent: %s is away\r\n", serialPort.portName);
        return;
    }
    std::free(session.image);
    uint32_t length = 0;
    session.image = LoadSourceFile(session.settings->filePath, &length);
    if (session.image == nullptr) {
        return; // its message is out; the terminal goes on
    }
    if (!YmodemStart(session.settings->filePath, session.image, length)) {
        ConsolePrint("YmodemStart: File name too long for the YMODEM header: %s\r\n",
                     session.settings->filePath);
        return;
    }
    PrintSendingLine(*session.settings, length, Crc32(session.image, length));
    // Nothing is drained: the device is asking, or about to.
    if (requestTaken) {
        YmodemFirstRequestTaken();
    } else {
        YmodemKeepInput();
    }
    TerminalTransferStarts(&session.keys);
    transferRunning = true;
    const int interrupted = RunTransferLoop(true);
    PrintOutcomeLine(session.settings->filePath, interrupted);
    PrintTransferHint();
    TerminalTransferEnds(&session.keys);
    session.lastCode = interrupted != 0 ? interrupted : TransferExitCode(ymodemTransfer.status);
}

} // namespace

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
        const int64_t now = Now();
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
        case COMMAND_SEND:
            SendFile(run, TerminalRequestSeen(&session.keys, now));
            break;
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
    if (TerminalAutostartDue(&session.keys, Now())) {
        SendFile(run, true);
    }
    return 0;
}

void TerminalSawDeviceByte(uint8_t byte) {
    TerminalDeviceByte(&session.keys, byte, Now());
}

int TerminalKeysDuringTransfer() {
    uint8_t typed[TYPED_BATCH];
    const int count = ReadTypedKeys(typed, TYPED_BATCH);
    for (int i = 0; i < count; ++i) {
        int deviceByte = -1;
        switch (TerminalKeyTyped(&session.keys, typed[i], Now(), &deviceByte)) {
        case COMMAND_CANCEL:
            return EXIT_INTERRUPTED;
        case COMMAND_HELP:
            ConsoleClearStatus();
            PrintTerminalHelp();
            break;
        default:
            break; // kept from the device: it would land inside the packets
        }
    }
    return 0;
}

int RunTerminal(const TransferSettings* settings, bool autostart) {
    session = {};
    session.settings = settings;
    StartTerminalKeys(&session.keys, autostart);
    InitUART(settings->portName, settings->baudRate);
    if (settings->filePath[0] != '\0' && HeaderBaseName(settings->filePath)[0] == '\0') {
        ConsolePrint("YmodemStart: No file name after the last folder separator in: %s\r\n",
                     settings->filePath);
        Halt(EXIT_FILE_ERROR);
    }
    // Ctrl-C is a key from now on; a signal from elsewhere ends the terminal,
    // and first cancels a transfer.
    CatchInterrupts();
    lostPortEndKeys = "Ctrl-T q";
    if (!StartRawKeyboard()) {
        ConsolePrint("Terminal: Fail to set the keyboard's modes\r\n");
        Halt(EXIT_USAGE);
    }
    ConsolePrint("Terminal on %s at %" PRId32
                 " baud: Ctrl-T s sends %s, Ctrl-T q quits, Ctrl-T ? help\r\n",
                 settings->portName, settings->baudRate, settings->filePath);
    MonitorEnd end = MonitorForGood();
    end.endsOnInterrupt = true;
    end.terminal = true;
    const MonitorOutcome outcome = RunMonitor(&end);
    EndDeviceOutputLine();
    RestoreKeyboard();
    return outcome == MONITOR_PORT_GIVEN_UP ? EXIT_PORT_ERROR : session.lastCode;
}
