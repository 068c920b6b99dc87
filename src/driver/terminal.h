// Terminal mode (-t): what the user types goes to the device, what the
// device writes is shown, and Ctrl-T commands, or the device's own request,
// send the file, as often as the user likes, until Ctrl-T q. It runs in the
// one monitor loop (monitor.h), which calls TerminalPass every pass.
#pragma once

#include <cstdint>

#include "driver.h"

// Opens the port and runs the terminal. Returns the exit code: that of the
// last transfer (130 when the user cancelled it), or 0 when none was made;
// after a signal during a transfer, the signal's (130 or 143).
int RunTerminal(const TransferSettings* settings, bool autostart);

// One pass of the monitor loop in terminal mode: the keys typed since the
// last pass and the commands they give, and a transfer when one is due. run
// holds device output not shown yet, which goes out before any line of
// ysend's. Returns 1 when the terminal ends (Ctrl-T q, or the keyboard is
// gone), else 0.
int TerminalPass(DeviceOutputRun* run);

// Each byte that the monitor loop shows, for the device's request for a
// file.
void TerminalSawDeviceByte(uint8_t byte);

// Between the steps of a transfer in terminal mode: reads the keys typed
// meanwhile, which never reach the device. Returns EXIT_INTERRUPTED when
// they cancel the transfer, else 0.
int TerminalKeysDuringTransfer();
