// One-line hints after a failure message: what is likely wrong and what to
// do about it. Each starts with "hint: ", and a failure gets at most one,
// the most specific that applies.
#pragma once

#include <cstdint>

// The settings that "Config.ini" supplies.
enum Setting { SETTING_PORT, SETTING_BAUD, SETTING_FILE, SETTING_COUNT };

// The failures that can have a hint.
enum HintedFailure {
    FAILURE_PORT_OPEN,        // the port did not open at start-up (with the system's error code)
    FAILURE_PORT_CONFIG,      // the port refused the baud rate or the line settings
    FAILURE_FILE_OPEN,        // the file to send did not open
    FAILURE_NO_FIRST_REQUEST, // the device never asked for the file
    FAILURE_NO_FIRST_REQUEST_AFTER_OUTPUT, // the same, but the device wrote meanwhile
    FAILURE_NO_XMODEM_REQUEST,             // the same two while XMODEM was sent
    FAILURE_NO_XMODEM_REQUEST_AFTER_OUTPUT,
    FAILURE_ASKED_ONLY_WITH_NAK,    // while YMODEM was sent, the device asked only with NAK
    FAILURE_NO_END_REQUEST,         // the file was taken, but the end of the batch never asked for
    FAILURE_END_OF_FILE_UNANSWERED, // every block was taken, but the end of the file not answered
    FAILURE_ANNOUNCED_ZMODEM,       // while X/YMODEM was sent, the device started a ZMODEM receiver
    FAILURE_BAUD_MISMATCH,          // the port took the settings but runs at another baud rate; its
                                    // hint names both rates: PrintBaudMismatchHint
    // A port on the network:
    FAILURE_HOST_UNKNOWN,          // its host name does not resolve
    FAILURE_CONNECTION_REFUSED,    // nothing accepts connections on its TCP port
    FAILURE_HOST_UNREACHABLE,      // its host cannot be reached, or did not answer in time
    FAILURE_SERVER_CLOSED,         // the server closed the connection before any byte came
    FAILURE_NO_RFC2217,            // the server does not take the line settings as RFC 2217 says
    FAILURE_RFC2217_SERVER_SILENT, // it answered the line settings, then left a request unanswered
    FAILURE_RATE_NOT_SUPPORTED,    // the board refused the rate asked for ("bps not supported")
    // A receiver that asks for nothing (Kermit) never answered the sender's
    // first packet; and the same, but the device wrote meanwhile.
    FAILURE_NO_KERMIT_ANSWER,
    FAILURE_NO_KERMIT_ANSWER_AFTER_OUTPUT,
    // DTR or RTS could not be set: the port has none (with the system's
    // error code; other codes get no hint).
    FAILURE_MODEM_LINE,
    // An RFC 2217 server left a DTR or RTS request unanswered, or answered
    // another value.
    FAILURE_MODEM_LINE_UNANSWERED,
};

// Records whether a setting fell back to its default because "Config.ini"
// lacks its key (or, for the baud rate, holds it empty). A failure that such
// a default explains gets that hint in place of any other.
void SetSettingDefaulted(Setting setting, bool defaulted);

// Prints the hint for a failure, or nothing when none applies. errorCode is
// GetLastError's value after a failed open; other failures ignore it.
void PrintHint(HintedFailure failure, unsigned long errorCode = 0);

// The hint for FAILURE_BAUD_MISMATCH: "hint: asked for <asked> baud, the
// port runs at <got>".
void PrintBaudMismatchHint(int32_t asked, int32_t got);

// The hint when the device never asked after U-Boot said it switches its
// rate: "hint: it printed `## Switch baudrate to <rate> bps` — ysend kept
// <kept>; see `--uboot-baud`".
void PrintRateSwitchHint(int64_t rate, int32_t kept);

// The hint when the device never asked after the run switched the port to
// another rate for the transfer (--uboot-baud, --set-baud): the board or
// the adapter may not take that rate.
void PrintNoRequestAtNewRateHint(int32_t rate, int32_t console);

// The hint after a port that did not open at start-up (FAILURE_PORT_OPEN).
// When the path tried differs from the name as typed (other than in letter
// case: COM7 is /dev/ttyS6 on Linux), the hint names it.
void PrintPortOpenHint(unsigned long errorCode, const char* name, const char* pathTried);
