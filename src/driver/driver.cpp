#include "driver.h"

#include <cstdlib>

#include "console.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "monitor.h"
#include "serial_port.h"
#include "settings_file.h"
#include "settings_prompt.h"
#include "transfer_run.h"

TransferSettings transferSettings;

void PrepareTransfer(const TransferSettings* settings, bool keepInput) {
    if (keepInput) {
        InitUARTKeepingInput(settings->portName, settings->baudRate);
    } else {
        InitUART(settings->portName, settings->baudRate);
    }

    // The images are kept for the life of the process.
    if (!LoadFilesForSending()) {
        Halt(EXIT_FILE_ERROR);
    }

    // From here until the transfer ends, Ctrl-C and SIGTERM first tell the
    // receiver to cancel, so that it does not wait for the rest.
    CatchInterrupts();
    PrintSendingLine(0);
}

void RunYsend(FILE* input) {
    if (SettingsFileExists()) {
        LoadSettingsFile(&transferSettings);
    } else {
        ReadSettingsFromConsole(&transferSettings, input);
    }

    const char* const path = transferSettings.filePath;
    SetFilesToSend(&transferSettings, PROTOCOL_YMODEM, 1, &path);
    PrepareTransfer(&transferSettings, false);
    RunTransferLoop(nullptr);
    PrintTransferHint(false);
    // The monitor, like the prompts, ends at once on Ctrl-C.
    ReleaseInterrupts();
    if (int interrupt = PendingInterrupt()) {
        std::exit(interrupt);
    }

    MonitorEnd forGood = MonitorForGood();
    RunMonitor(&forGood); // returns only when the port was given up
    Halt(EXIT_PORT_ERROR);
}
