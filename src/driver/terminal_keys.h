// The keys of terminal mode, with no I/O of their own: typed bytes go in and
// come out as bytes for the device or as commands; the device's output goes
// in and tells when the device asks for a file. Times are milliseconds on
// any steady clock, given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "receiver_announcement.h"

constexpr uint8_t KEY_CTRL_C = 0x03;
constexpr uint8_t KEY_COMMAND_PREFIX = 0x14; // Ctrl-T

// A 'C' that asks for a file stands alone: no other byte follows it for
// this long.
constexpr int64_t REQUEST_SILENCE_MS = 200;
// A 'C' that comes this soon after the user typed one is taken for its echo.
constexpr int64_t TYPED_C_ECHO_MS = 1000;
// Ctrl-T s takes a request that came this recently as the receiver's first.
constexpr int64_t RECENT_REQUEST_MS = 1000;

enum TerminalCommand {
    COMMAND_NONE = 0,   // nothing to do but send the key's byte, if any
    COMMAND_SEND = 1,   // Ctrl-T s
    COMMAND_QUIT = 2,   // Ctrl-T q
    COMMAND_HELP = 3,   // Ctrl-T ?
    COMMAND_CANCEL = 4, // Ctrl-T q while a transfer runs, or Ctrl-C once the receiver asked
};

struct TerminalKeys {
    bool autostart;       // a request from the device starts a transfer (off: --no-autostart)
    bool transferring;    // keys are kept from the device while a transfer runs,
    bool awaitingRequest; // except while it waits for the receiver's first request
    bool prefixTyped;     // Ctrl-T came; the next key is a command
    bool typedC;          // the user has typed a 'C' to the device, at typedCAt
    int64_t typedCAt;
    bool atLineStart;    // the device's last byte ended a line or was a 'C' after one
    bool requestWaiting; // the device's last byte is a 'C' that asks for a file, from requestAt
    int64_t requestAt;
    // A receiver announced itself (rz started: its ZRINIT), at announcedAt.
    AnnouncementWatch announcementWatch;
    bool announced;
    TransferProtocol announcedProtocol;
    int64_t announcedAt;
};

// A terminal that has just opened: its start counts as the start of a line,
// so a device that already asks for a file is heard at its first 'C'.
void StartTerminalKeys(TerminalKeys* keys, bool autostart);

// One typed byte. Returns the command it completes; *deviceByte is the byte
// for the device, or -1 when there is none.
TerminalCommand TerminalKeyTyped(TerminalKeys* keys, uint8_t key, int64_t now, int* deviceByte);

// One byte of the device's output, shown in the terminal.
void TerminalDeviceByte(TerminalKeys* keys, uint8_t byte, int64_t now);

// True when the device asks for a file and a transfer should start by
// itself: a 'C' after a line end (or after such a 'C'), alone for
// REQUEST_SILENCE_MS, with no 'C' typed from TYPED_C_ECHO_MS before it on.
bool TerminalAutostartDue(const TerminalKeys* keys, int64_t now);

// For Ctrl-T s: true when the device's last byte is a 'C' that asks for a
// file and came at most RECENT_REQUEST_MS ago. The sender then takes it as
// the receiver's first request instead of waiting for the next one.
bool TerminalRequestSeen(const TerminalKeys* keys, int64_t now);

// The device started a receiver that announces its protocol (rz's ZRINIT)
// at most RECENT_REQUEST_MS ago, with no transfer since: true, with
// *protocol set. It starts a transfer at once (the announcement is
// unmistakable, and its receiver waits), and Ctrl-T s takes it.
bool TerminalAnnouncementSeen(const TerminalKeys* keys, int64_t now, TransferProtocol* protocol);

// A transfer starts or has ended. After it, a 'C' asks for a file only once
// the device has ended a line, so that a receiver that goes on asking after
// a cancel does not start the next transfer at once. A transfer that awaits
// the receiver's first request lets keys through to the device until
// TerminalReceiverAsked (the user may still have to type the command that
// makes it ask); Ctrl-T q cancels it meanwhile, and Ctrl-C goes to the
// device.
void TerminalTransferStarts(TerminalKeys* keys, bool awaitingRequest);
void TerminalReceiverAsked(TerminalKeys* keys);
void TerminalTransferEnds(TerminalKeys* keys);
