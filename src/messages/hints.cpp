#include "hints.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "port_open_error.h"

namespace {

enum Hint {
    HINT_NONE,
    HINT_PORT_KEY_MISSING,
    HINT_BAUD_KEY_MISSING,
    HINT_FILE_KEY_MISSING,
    HINT_NO_SUCH_PORT,
    HINT_NO_PERMISSION,
    HINT_PORT_HELD,
    HINT_LINE_SETTINGS_REFUSED,
    HINT_NO_FIRST_REQUEST,
    HINT_HOST_UNKNOWN,
    HINT_CONNECTION_REFUSED,
    HINT_HOST_UNREACHABLE,
    HINT_SERVER_CLOSED,
    HINT_NO_RFC2217,
    HINT_NO_FIRST_REQUEST_AFTER_OUTPUT,
    HINT_NO_XMODEM_REQUEST,
    HINT_NO_XMODEM_REQUEST_AFTER_OUTPUT,
    HINT_ASKED_ONLY_WITH_NAK,
    HINT_NO_END_REQUEST,
    HINT_END_OF_FILE_UNANSWERED,
    HINT_RFC2217_SERVER_SILENT,
    HINT_RATE_NOT_SUPPORTED,
    HINT_ANNOUNCED_ZMODEM,
    HINT_NO_KERMIT_ANSWER,
    HINT_NO_KERMIT_ANSWER_AFTER_OUTPUT,
    HINT_NO_MODEM_LINES,
    HINT_MODEM_LINE_UNANSWERED,
};

// Every hint, in one place so that they read alike.
const char* const HINT_TEXTS[] = {
    /* HINT_NONE */ nullptr,
    /* HINT_PORT_KEY_MISSING */
    "hint: Config.ini has no Port key in its [Com] section, so the port name dummy was used: "
    "add a line such as Port=COM3 or Port=/dev/ttyUSB0 under [Com]\r\n",
    /* HINT_BAUD_KEY_MISSING */
    "hint: Config.ini has no Baud value in its [Com] section, so the baud rate -1 was used: "
    "add a line such as Baud=115200 under [Com]\r\n",
    /* HINT_FILE_KEY_MISSING */
    "hint: Config.ini has no fileName key in its [FileName] section, so the file name dummy was "
    "used: add a line such as fileName=firmware.bin under [FileName]\r\n",
    /* HINT_NO_SUCH_PORT */
    "hint: there is no such port: ysend --list shows the serial ports of this computer\r\n",
    /* HINT_NO_PERMISSION */
    "hint: no permission to open the port: on Linux, add your user to the dialout group "
    "(sudo usermod -aG dialout $USER) and log in again\r\n",
    /* HINT_PORT_HELD */
    "hint: another program holds the port (a terminal, another ysend, ModemManager): close it "
    "and try again\r\n",
    /* HINT_LINE_SETTINGS_REFUSED */
    "hint: the adapter refused this baud rate or these line settings (8 data bits, no parity, "
    "1 stop bit): give a baud rate that it and the device support, such as 115200\r\n",
    /* HINT_NO_FIRST_REQUEST */
    "hint: the device never asked for the file: put its bootloader into YMODEM receive mode "
    "(U-Boot: loady) and check the port and the baud rate, then run ysend again\r\n",
    /* HINT_HOST_UNKNOWN */
    "hint: the host name does not resolve: check its spelling and the network, or give the "
    "host's address\r\n",
    /* HINT_CONNECTION_REFUSED */
    "hint: nothing accepts connections on that TCP port: check the port number and that the "
    "server (ser2net) runs on that host\r\n",
    /* HINT_HOST_UNREACHABLE */
    "hint: the host cannot be reached or did not answer within 5 s: check the address and the "
    "network\r\n",
    /* HINT_SERVER_CLOSED */
    "hint: the server closed the connection at once: another client may have the port, or the "
    "server cannot open its serial device\r\n",
    /* HINT_NO_RFC2217 */
    "hint: the server did not take the line settings as an RFC 2217 server does: check that the "
    "port speaks telnet with RFC 2217 (ser2net: accepter telnet(rfc2217),tcp,PORT), or name a "
    "raw TCP port with tcp://\r\n",
    /* HINT_NO_FIRST_REQUEST_AFTER_OUTPUT */
    "hint: the device wrote but never asked for the file: its output above may say why; put its "
    "bootloader into YMODEM receive mode (U-Boot: loady) and check the baud rate, then run ysend "
    "again\r\n",
    /* HINT_NO_XMODEM_REQUEST */
    "hint: the device never asked for the file: put its loader into XMODEM receive mode (U-Boot: "
    "loadx; a boot ROM: its UART boot mode) and check the port and the baud rate, then run ysend "
    "again\r\n",
    /* HINT_NO_XMODEM_REQUEST_AFTER_OUTPUT */
    "hint: the device wrote but never asked for the file: its output above may say why; put its "
    "loader into XMODEM receive mode (U-Boot: loadx) and check the baud rate, then run ysend "
    "again\r\n",
    /* HINT_ASKED_ONLY_WITH_NAK */
    "hint: the device asked only with NAK: it seems to want XMODEM with a checksum (such as "
    "lrzsz's rx); send with --protocol xmodem\r\n",
    /* HINT_NO_END_REQUEST */
    "hint: an XMODEM receiver (U-Boot: loadx) takes the file and asks for nothing more: send to "
    "it with --protocol xmodem, or xmodem-1k\r\n",
    /* HINT_END_OF_FILE_UNANSWERED */
    "hint: check the file on the receiver: its size and CRC-32 are on the \"Sending\" line; a "
    "receiver that exits as it stores the file may leave its last answer unsent\r\n",
    /* HINT_RFC2217_SERVER_SILENT */
    "hint: the server answered as an RFC 2217 server when the port opened, then left this "
    "request unanswered for 3 s: it or the network may have stalled; check the server (ser2net) "
    "and try again\r\n",
    /* HINT_RATE_NOT_SUPPORTED */
    "hint: U-Boot switches only to a rate of its baud table (CONFIG_SYS_BAUDRATE_TABLE): give "
    "--uboot-baud, or loady's or loadx's RATE, one of those, or leave it out\r\n",
    /* HINT_ANNOUNCED_ZMODEM */
    "hint: the device started a ZMODEM receiver (such as lrzsz's rz), which never asks for "
    "YMODEM or XMODEM: send with --protocol zmodem\r\n",
    /* HINT_NO_KERMIT_ANSWER */
    "hint: the device never answered the Kermit Send-Init: start its Kermit receiver first "
    "(U-Boot: loadb; a host: gkermit -r, kermit -r) and check the port and the baud rate, then "
    "run ysend again\r\n",
    /* HINT_NO_KERMIT_ANSWER_AFTER_OUTPUT */
    "hint: the device wrote but never answered the Kermit Send-Init: its output above may say "
    "why; start its Kermit receiver first (U-Boot: loadb) and check the baud rate, then run "
    "ysend again\r\n",
    /* HINT_NO_MODEM_LINES */
    "hint: this port has no modem lines (DTR, RTS): a pseudo-terminal or a virtual port has "
    "none; reset the board another way, or use the port of the adapter wired to it\r\n",
    /* HINT_MODEM_LINE_UNANSWERED */
    "hint: the server did not set the line: ser2net sets DTR and RTS only on a real serial "
    "device, and leaves the request unanswered on a pseudo-terminal; check the device it "
    "serves\r\n",
};
static_assert(sizeof HINT_TEXTS / sizeof HINT_TEXTS[0] == HINT_MODEM_LINE_UNANSWERED + 1,
              "one text for every hint");

bool settingDefaulted[SETTING_COUNT];

Hint HintForOpenError(unsigned long errorCode) {
    switch (ClassifyPortOpenError(errorCode)) {
    case PORT_OPEN_ERROR_NO_SUCH_PORT:
        return HINT_NO_SUCH_PORT;
    case PORT_OPEN_ERROR_NO_PERMISSION:
        return HINT_NO_PERMISSION;
    case PORT_OPEN_ERROR_HELD:
        return HINT_PORT_HELD;
    case PORT_OPEN_ERROR_OTHER:
        break;
    }
    return HINT_NONE;
}

// A default that stands in for a missing setting explains the failure
// better than anything the system reports about it.
Hint ChooseHint(HintedFailure failure, unsigned long errorCode) {
    switch (failure) {
    case FAILURE_PORT_OPEN:
        return settingDefaulted[SETTING_PORT] ? HINT_PORT_KEY_MISSING : HintForOpenError(errorCode);
    case FAILURE_PORT_CONFIG:
        return settingDefaulted[SETTING_BAUD] ? HINT_BAUD_KEY_MISSING : HINT_LINE_SETTINGS_REFUSED;
    case FAILURE_FILE_OPEN:
        return settingDefaulted[SETTING_FILE] ? HINT_FILE_KEY_MISSING : HINT_NONE;
    case FAILURE_NO_FIRST_REQUEST:
        return HINT_NO_FIRST_REQUEST;
    case FAILURE_NO_FIRST_REQUEST_AFTER_OUTPUT:
        return HINT_NO_FIRST_REQUEST_AFTER_OUTPUT;
    case FAILURE_NO_XMODEM_REQUEST:
        return HINT_NO_XMODEM_REQUEST;
    case FAILURE_NO_XMODEM_REQUEST_AFTER_OUTPUT:
        return HINT_NO_XMODEM_REQUEST_AFTER_OUTPUT;
    case FAILURE_ASKED_ONLY_WITH_NAK:
        return HINT_ASKED_ONLY_WITH_NAK;
    case FAILURE_NO_END_REQUEST:
        return HINT_NO_END_REQUEST;
    case FAILURE_END_OF_FILE_UNANSWERED:
        return HINT_END_OF_FILE_UNANSWERED;
    case FAILURE_ANNOUNCED_ZMODEM:
        return HINT_ANNOUNCED_ZMODEM;
    case FAILURE_NO_KERMIT_ANSWER:
        return HINT_NO_KERMIT_ANSWER;
    case FAILURE_NO_KERMIT_ANSWER_AFTER_OUTPUT:
        return HINT_NO_KERMIT_ANSWER_AFTER_OUTPUT;
    case FAILURE_BAUD_MISMATCH: // needs the two rates: PrintBaudMismatchHint
        break;
    case FAILURE_HOST_UNKNOWN:
        return HINT_HOST_UNKNOWN;
    case FAILURE_CONNECTION_REFUSED:
        return HINT_CONNECTION_REFUSED;
    case FAILURE_HOST_UNREACHABLE:
        return HINT_HOST_UNREACHABLE;
    case FAILURE_SERVER_CLOSED:
        return HINT_SERVER_CLOSED;
    case FAILURE_NO_RFC2217:
        return HINT_NO_RFC2217;
    case FAILURE_RFC2217_SERVER_SILENT:
        return HINT_RFC2217_SERVER_SILENT;
    case FAILURE_RATE_NOT_SUPPORTED:
        return HINT_RATE_NOT_SUPPORTED;
    case FAILURE_MODEM_LINE:
        return ModemLinesMissing(errorCode) ? HINT_NO_MODEM_LINES : HINT_NONE;
    case FAILURE_MODEM_LINE_UNANSWERED:
        return HINT_MODEM_LINE_UNANSWERED;
    }
    return HINT_NONE;
}

// True when text is the first `length` bytes of name, letters A to Z
// matched in either case.
bool SameApartFromCase(const char* text, const char* name, size_t length) {
    if (std::strlen(text) != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char a = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
        char b = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (a != b) {
            return false;
        }
    }
    return true;
}

// The hint for a port that another program has open, when the host could
// tell which program during the failed open: "hint: socat (pid 4711) has
// /dev/ttyUSB0 open; close it first". Returns 1 when it printed that, else 0
// (the general hint for a held port serves then).
int PrintPortHolderHint() {
    if (!lastPortHolder.found) {
        return 0;
    }
    ConsolePrint("hint: %s (pid %ld) has %s open; close it first\r\n", lastPortHolder.program,
                 lastPortHolder.pid, lastPortHolder.path);
    return 1;
}

} // namespace

void SetSettingDefaulted(Setting setting, bool defaulted) {
    settingDefaulted[setting] = defaulted;
}

void PrintPortOpenHint(unsigned long errorCode, const char* name, const char* pathTried) {
    Hint hint = ChooseHint(FAILURE_PORT_OPEN, errorCode);
    // Naming the program that holds the port names the path tried as well.
    if (hint == HINT_PORT_HELD && PrintPortHolderHint()) {
        return;
    }
    size_t nameLength = std::strcspn(name, "\r\n");
    // Windows' \\.\ in front of COM10 and above is no news to the user.
    const char* shownPath = std::strncmp(pathTried, "\\\\.\\", 4) == 0 ? pathTried + 4 : pathTried;
    bool pathDiffers = pathTried[0] != '\0' && !SameApartFromCase(shownPath, name, nameLength);
    if (!pathDiffers || hint == HINT_PORT_KEY_MISSING) {
        PrintHint(FAILURE_PORT_OPEN, errorCode);
        return;
    }
    const char* tried = "the path tried for %.*s was %s\r\n";
    if (hint == HINT_NONE) {
        ConsolePrint("hint: ");
    } else {
        // The hint's own text without its line end, then what was tried.
        const char* text = HINT_TEXTS[hint];
        ConsolePrint("%.*s; ", static_cast<int>(std::strlen(text) - 2), text);
    }
    ConsolePrint(tried, static_cast<int>(nameLength), name, pathTried);
}

void PrintHint(HintedFailure failure, unsigned long errorCode) {
    Hint hint = ChooseHint(failure, errorCode);
    if (hint != HINT_NONE) {
        ConsolePrint("%s", HINT_TEXTS[hint]);
    }
}

void PrintRateSwitchHint(int64_t rate, int32_t kept) {
    // The dash is beyond ASCII: shown as the console shows the status lines,
    // in UTF-8, or in GBK (A1 AA) where that reads right.
    const char* const format = "hint: it printed `## Switch baudrate to %" PRId64
                               " bps` %s ysend kept %" PRId32 "; see `--uboot-baud`\r\n";
    char utf8[160];
    char gbk[160];
    std::snprintf(utf8, sizeof utf8, format, rate, "\xE2\x80\x94", kept);
    std::snprintf(gbk, sizeof gbk, format, rate, "\xA1\xAA", kept);
    ConsolePrintChineseLine(utf8, gbk);
}

void PrintNoRequestAtNewRateHint(int32_t rate, int32_t console) {
    ConsolePrint("hint: the port was switched to %" PRId32 " baud for the transfer, and the device "
                 "never asked at that rate: the board or the adapter may not take it (U-Boot for "
                 "QEMU's arm board takes no input after a switch); try a lower rate, or the "
                 "console's %" PRId32 "\r\n",
                 rate, console);
}

void PrintBaudMismatchHint(int32_t asked, int32_t got) {
    ConsolePrint("hint: asked for %" PRId32 " baud, the port runs at %" PRId32 "\r\n", asked, got);
}
