// Terminal mode (-t): what the user types goes to the device, what the
// device writes is shown, and Ctrl-T commands, or the device's own request,
// send the file, as often as the user likes, until Ctrl-T q. It runs in the
// one monitor loop (monitor.h), to which it hands its keys and commands as
// hooks.
#pragma once

#include "transfer_settings.h"

// Opens the port and runs the terminal, which sends what SetFilesToSend
// set. Returns the exit code: that of the
// last transfer (130 when the user cancelled it), or 0 when none was made;
// after a signal during a transfer, the signal's (130 or 143).
int RunTerminal(const TransferSettings* settings, bool autostart);
