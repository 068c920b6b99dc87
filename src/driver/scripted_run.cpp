// A run with arguments, for scripts: --help, --version, --list, or a
// transfer whose settings come from the options and the settings file, and
// whose end (and exit code) the options decide. Errors exit with their code
// instead of halting.
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "scripted_run.h"

#include "command_line.h"
#include "console.h"
#include "device_output.h"
#include "driver.h"
#include "exit_codes.h"
#include "hints.h"
#include "interrupt.h"
#include "ini_file.h"
#include "keyboard.h"
#include "monitor.h"
#include "port_list.h"
#include "port_name.h"
#include "rate_switch_line.h"
#include "run_events.h"
#include "serial_port.h"
#include "settings_file.h"
#include "terminal.h"
#include "event_stream.h"
#include "transfer_run.h"
#include "uboot_recipe.h"
#include "version.h"
#include "transfer.h"

namespace {

const char HELP_TEXT[] =
    "ysend sends files over a serial port to a device with YMODEM (or ZMODEM, Kermit,\n"
    "XMODEM, S-records), shows the progress and the outcome, then shows what the\n"
    "device writes.\n"
    "\n"
    "ysend                                   Config.ini or the prompts, then the monitor "
    "for good\n"
    "ysend [options] [FILE...]               a command-line run; several FILEs are one "
    "batch (up to 32)\n"
    "ysend --list | --help | --version\n"
    "\n"
    "Ports:\n"
    "-p, --port NAME        serial port: COM3, COM12, /dev/ttyUSB0, /dev/serial/by-id/..., "
    "or one on the network: rfc2217://HOST:PORT, tcp://HOST:PORT\n"
    "-b, --baud RATE        baud rate, a whole number from 1 to 2147483647\n"
    "-c, --config PATH      settings file to read instead of Config.ini in the working "
    "directory\n"
    "-l, --list             list the serial ports of this computer and exit\n"
    "    --port-wait SECONDS  a port that does not exist yet, or a server that refuses the\n"
    "                       connection, is tried again every 0.1 s for up to SECONDS\n"
    "\n"
    "Transfer:\n"
    "    --protocol NAME    ymodem (the default), xmodem (128-byte blocks), xmodem-1k "
    "(1024-byte blocks while 1024 bytes remain), zmodem (to rz), kermit (packets the receiver "
    "agrees on, a batch) or srec (the file as S-records), in any letter case\n"
    "    --srec-address ADDR  with --protocol srec: where the records put the file (hex, 32 "
    "bits; default --uboot's ADDR, else 0)\n"
    "-m, --monitor SECONDS  after the outcome, show the device's output for SECONDS (a whole "
    "number, 0 or more), then exit; 0 exits at once\n"
    "    --until TEXT       after a completed transfer, exit as soon as the device's output "
    "contains TEXT\n"
    "-t, --terminal         a terminal around the transfer: keys go to the device, Ctrl-T s "
    "sends FILE (again), Ctrl-T q quits, Ctrl-T ? lists the keys\n"
    "    --no-autostart     with -t: only Ctrl-T s starts a transfer, not the device's request\n"
    "\n"
    "Steps (talking to the bootloader):\n"
    "    --wait TEXT        before the transfer, wait until the device's output contains TEXT\n"
    "    --send TEXT        before the transfer, write TEXT to the device\n"
    "    --set-baud RATE    before the transfer, set the port to RATE once what ysend wrote has "
    "left it\n"
    "    --pause SECONDS    before the transfer, show the device's output for SECONDS (0.01 to "
    "60)\n"
    "    --nudge TEXT       the next --wait writes TEXT every 0.25 s until its own text appears\n"
    "    --after-wait TEXT, --after-send TEXT, --after-set-baud RATE, --after-pause SECONDS,\n"
    "    --after-nudge TEXT the same after a completed transfer\n"
    "    --dtr on|off       before the transfer, raise or drop DTR\n"
    "    --rts on|off       before the transfer, raise or drop RTS\n"
    "    --after-dtr on|off, --after-rts on|off\n"
    "                       the same after a completed transfer\n"
    "    --reset dtr|rts|dtr-rts  reset the board through the adapter's lines, as steps\n"
    "                       where it stands among the steps before the transfer (below)\n"
    "    --reset-ms MS      with --reset: the pulse, or the time held in reset (default 100)\n"
    "    --wait-timeout SECONDS  the longest each --wait and --after-wait waits (default 30)\n"
    "\n"
    "U-Boot:\n"
    "    --uboot ADDR       flash through U-Boot: loady into RAM at ADDR (hex), then check the "
    "board's crc32 (below); loadx, loadb or loads with --protocol xmodem*, kermit or srec\n"
    "    --uboot-baud RATE  with --uboot: the transfer at RATE, the console back at -b's rate "
    "after it\n"
    "    --uboot-prompt TEXT  with --uboot: U-Boot's prompt (default \"=> \")\n"
    "\n"
    "Output:\n"
    "    --timestamps       start each line with the seconds since the start, [   12.345]; with "
    "-t only the device's lines\n"
    "    --log FILE         also write everything shown to FILE (appended), each line with its "
    "time, without the progress line in place\n"
    "    --json             events as JSON Lines on standard output (see the README); the\n"
    "                       lines for people go to standard error\n"
    "-q, --quiet            the lines for people go nowhere (with --json: only the events)\n"
    "-h, --help             usage, exit 0\n"
    "-V, --version          \"ysend X.Y.Z\", exit 0\n"
    "\n"
    "What does not combine: -t with -m, --until, --uboot, --json, -q or any step\n"
    "(its keys and Ctrl-T s take their place); --uboot with several FILEs or\n"
    "--protocol zmodem; --uboot-baud with --protocol srec (loads has no rate);\n"
    "several FILEs with XMODEM or S-records; a rate step (--set-baud,\n"
    "--uboot-baud) or a line step (--dtr, --rts, --reset) with a tcp:// port.\n"
    "\n"
    "In a command-line run, a setting that no option gives comes from the settings\n"
    "file: Port and Baud in [Com], fileName in [FileName]. The prompts never run\n"
    "and the settings file is never written. Without -m and --until, the device's\n"
    "output is shown until Ctrl-C or SIGTERM.\n"
    "\n"
    "XMODEM, which boot ROMs and U-Boot's loadx take, sends one file without its\n"
    "name or size: the last block is padded with 0x1A bytes. A receiver that asks\n"
    "with NAK gets the one-byte checksum and 128-byte blocks, one that asks with\n"
    "'C' the CRC-16.\n"
    "\n"
    "ZMODEM, which lrzsz's rz takes on a board that runs Linux, streams the files\n"
    "of a batch without waiting for each block. Without --protocol, a device that\n"
    "starts rz gets ZMODEM, and one that asks with 'C' YMODEM: --send \"rz\\r\" at\n"
    "the board's shell starts it, and so does typing rz in terminal mode. A\n"
    "receiver that has a file in part (rz -r) gets the rest; one that has it\n"
    "already skips it (\"ysend: skipped FILE: the receiver has it\", exit 0).\n"
    "Kermit (U-Boot's loadb, gkermit, C-Kermit) starts at once: the Send-Init goes\n"
    "out every 2 s until the receiver answers (within 25 s), and what it answers\n"
    "decides the packets (long ones, a window, the check). S-records (U-Boot's\n"
    "loads) go out as lines at once, each after the last one's time on the line\n"
    "and 2 ms (or after its echo, where the board echoes), and the first text the\n"
    "board prints meanwhile stops them: its error.\n"
    "\n"
    "A port on the network (ser2net): rfc2217://HOST:PORT is telnet with RFC 2217,\n"
    "through which ysend sets the baud rate and the line as on a local port;\n"
    "tcp://HOST:PORT, or socket://HOST:PORT, is raw TCP, whose baud rate and line\n"
    "settings the server sets: -b changes nothing, and none is needed; --set-baud,\n"
    "--after-set-baud and --uboot-baud are refused.\n"
    "\n"
    "--wait, --send, --set-baud, --pause and --nudge talk to the bootloader before\n"
    "the transfer, their --after- forms after it: each one is a step, carried out\n"
    "in the order given, up to 16 on each side. A wait looks only at output that\n"
    "came after the step before it. In every TEXT, \\r \\n \\t \\\\ and \\xHH are\n"
    "escapes (\\x03 is Ctrl-C), and {size}, {size_hex}, {crc32} and {name} stand for\n"
    "the file's size in decimal and in hex (no 0x), its CRC-32 (8 hex digits) and\n"
    "the name that block 0 carries (with several FILEs, of the last); any other\n"
    "brace is a brace. A TEXT holds at most 255 bytes.\n"
    "\n"
    "Both modem lines stay low unless a step moves them; \"on\" asserts a line (a\n"
    "TTL adapter drives its pin low). --reset dtr stands for --dtr on --pause 0.1\n"
    "--dtr off (rts likewise); --reset dtr-rts, for boards whose EN and BOOT pins\n"
    "hang on the two-transistor circuit of many USB adapters (RTS alone holds EN\n"
    "low, DTR alone BOOT), starts the board in its boot loader:\n"
    "  --dtr off --rts on --pause 0.1 --dtr on --rts off --pause 0.05 --dtr off\n"
    "A port without modem lines (a pseudo-terminal) fails such a step (exit 4);\n"
    "tcp:// carries none (exit 3); rfc2217:// sets them with SET-CONTROL.\n"
    "\n"
    "--uboot 0x40200000 --uboot-baud 921600 -b 115200 stands for the long form\n"
    "below, a start for another bootloader. Where its last line waits for the\n"
    "CRC-32 with --until (exit 6 when it does not come), --uboot reads the 8 hex\n"
    "digits after \"==> \" and exits 7 when they are not the file's, and it sends\n"
    "block 1 right after the header's ACK, which loady takes at once. Without -m\n"
    "and --until it ends the run after that check, with the board at its prompt:\n"
    "  --nudge \"\\r\" --wait \"=> \" --send \"loady 0x40200000 921600\\r\"\n"
    "  --wait \"## Switch baudrate to 921600 bps and press ENTER ...\\r\\n\"\n"
    "  --set-baud 921600 --pause 0.1 --send \"\\r\" FILE\n"
    "  --after-wait \"## Switch baudrate to 115200 bps and press ESC ...\\r\\n\"\n"
    "  --after-set-baud 115200 --after-pause 0.1 --after-send \"\\x1b\"\n"
    "  --after-wait \"=> \" --after-send \"crc32 0x40200000 {size_hex}\\r\"\n"
    "  --until \"==> {crc32}\" -m 10\n"
    "Without --uboot-baud, loady has no rate and the switch steps are left out;\n"
    "with --protocol xmodem or xmodem-1k, loadx takes its place.\n"
    "With --protocol kermit, loadb takes its place (with the same switch), and\n"
    "the transfer starts after \"## Ready for binary (kermit) download\": loadb\n"
    "asks for nothing. With --protocol srec, \"loads\" (plus the offset from\n"
    "--srec-address up to ADDR) is typed, the transfer starts after \"## Ready\n"
    "for S-Record download ...\", and --uboot-baud is refused: loads has no rate.\n"
    "The user's own steps go before the recipe's before the transfer, and after\n"
    "them after it.\n"
    "\n"
    "Exit status:\n"
    "  0    the file was sent, every file of a batch (and TEXT appeared, when\n"
    "       --until was given)\n"
    "  1    the transfer failed: the device did not answer in time, refused one\n"
    "       block ten times (ZMODEM: asked for the same data ten times), or took\n"
    "       the file but did not ask for the end of the batch (an XMODEM receiver:\n"
    "       use --protocol xmodem)\n"
    "  2    the receiver cancelled\n"
    "  3    usage or settings error: unknown option, missing value, a baud rate\n"
    "       that is not a whole number in range, a setting given nowhere, a missing\n"
    "       -c file, a settings file saved as UTF-16 or a link to nothing,\n"
    "       several FILEs with XMODEM or S-records, two FILEs with the same name, a\n"
    "       name that {name} would type with a control byte or one of ; $ ` | & ' \"\n"
    "  4    port error: cannot be opened or configured, or lost during the\n"
    "       transfer; a rate of --set-baud or --uboot-baud that the port refused;\n"
    "       a DTR or RTS step that the port could not carry out\n"
    "  5    file error: missing, not a regular file, 4 GiB or more, unreadable,\n"
    "       name too long for the header (any file of a batch, before anything\n"
    "       is sent)\n"
    "  6    a text waited for did not come: --wait or --after-wait within\n"
    "       --wait-timeout, --until within -m seconds; or U-Boot refused the\n"
    "       rate of loady (\"bps not supported\")\n"
    "  7    the device's check of the file failed: the board's crc32 after --uboot\n"
    "       is not the file's\n"
    "  129  ended by SIGHUP (terminal or session closed), as SIGTERM is\n"
    "  130  interrupted by Ctrl-C (on Windows also Ctrl-Break or closing the\n"
    "       console), whenever it came: before, during or after the transfer,\n"
    "       whatever its outcome; with -t, the last transfer was cancelled with\n"
    "       Ctrl-T q or Ctrl-C\n"
    "  143  ended by SIGTERM, whenever it came, whatever the transfer's outcome\n"
    "With -t the status is the last transfer's (0 before any): a Ctrl-T s that\n"
    "timed out after a good one ends the run with 1.\n";

PortListEntry portList[PORT_LIST_CAPACITY];

constexpr size_t USAGE_MESSAGE_SIZE = 512;
// At exit, a reader that stalled gets this long to take what is left.
constexpr int EXIT_OUTPUT_WAIT_MS = 250;
// A raw network port's line is the server's; the sender's timing assumes
// this rate when no baud rate is given, the most common server setting.
constexpr int32_t SERVER_LINE_BAUD = 115200;

// Usage and settings errors go to standard error, with a hint to --help,
// and end the run with EXIT_USAGE.
[[noreturn]]
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void UsageError(const char* format, ...) {
    char message[USAGE_MESSAGE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // What standard output has taken so far comes first; the log has both.
    ConsoleFlush(0);
    ConsoleToLogOnly(true);
    ConsolePrint("ysend: %s\n", message);
    ConsoleToLogOnly(false);
    std::fprintf(stderr, "ysend: %s\nTry 'ysend --help' for more information.\n", message);
    std::fflush(stderr);
    Halt(EXIT_USAGE);
}

// The end of every command-line run, however it exits: the line left open
// ends, and what a stalled reader has not taken yet gets a short while.
void EndOutputAtExit() {
    ConsoleEndOutput(EXIT_OUTPUT_WAIT_MS);
}

// --help, --version and --list are worth nothing unless they were written:
// exit 1 when they were not. Nothing else waits for them, so their output
// may take as long as the reader needs.
int EndOfListing(int code) {
    ConsoleEndOutput(-1);
    const char* reason = nullptr;
    if (ConsoleOutputFailed(&reason)) {
        std::fprintf(stderr, "ysend: cannot write to standard output: %s\n", reason);
        return EXIT_OUTPUT_FAILED;
    }
    return code;
}

int ListPorts() {
    int count = ListSerialPorts(portList, PORT_LIST_CAPACITY);
    if (count == 0) {
        ConsolePrint("No serial ports found\n");
    }
    for (int i = 0; i < count; ++i) {
        ConsolePrint("%-14s %s\n", portList[i].name, portList[i].description);
    }
    return EXIT_SENT;
}

// Where the settings that the options leave out come from.
struct SettingsSource {
    const char* path;                  // -c PATH or Config.ini
    int state;                         // IniCheckFile's; lookups only when INI_FILE_READABLE
    char missingTarget[INI_PATH_SIZE]; // where a dangling link leads
};

SettingsSource settingsSource;

// A file that is there but cannot be read as settings is an error, never
// taken for an empty one.
void RefuseUnreadableSettings(const SettingsSource& source) {
    if (source.state == INI_FILE_UTF16) {
        UsageError(SETTINGS_UTF16_MESSAGE, source.path);
    }
    if (source.state == INI_FILE_DANGLING_LINK) {
        UsageError(SETTINGS_DANGLING_LINK_MESSAGE, source.path, source.missingTarget);
    }
}

const SettingsSource& OpenSettingsSource(const char* configPath) {
    SettingsSource& source = settingsSource;
    source.path = configPath != nullptr ? configPath : INI_FILE_NAME;
    source.state = IniCheckFile(source.path, source.missingTarget, sizeof source.missingTarget);
    if (configPath == nullptr) {
        // Config.ini is optional here, as in a run without arguments: it
        // matters only when a setting is taken from it.
        return source;
    }
    RefuseUnreadableSettings(source);
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(configPath, error);
    if (!std::filesystem::exists(status)) {
        UsageError("settings file not found: %s", configPath);
    }
    if (!std::filesystem::is_regular_file(status)) {
        UsageError("settings file is not a regular file: %s", configPath);
    }
    FILE* file = std::fopen(configPath, "rb");
    if (file == nullptr) {
        UsageError("cannot read the settings file %s", configPath);
    }
    std::fclose(file);
    return source;
}

// One text setting from the settings file: false when it is missing or
// empty; a value too long for its buffer is a usage error.
bool FindText(const SettingsSource& source, const char* section, const char* key, char* value,
              size_t size) {
    char text[INI_LINE_SIZE] = "";
    RefuseUnreadableSettings(source);
    if (source.state != INI_FILE_READABLE ||
        LookUpSetting(source.path, section, key, text, sizeof text) != 1 || text[0] == '\0') {
        return false;
    }
    if (std::strlen(text) >= size) {
        UsageError("%s in [%s] of %s is longer than %d characters", key, section, source.path,
                   static_cast<int>(size) - 1);
    }
    std::memcpy(value, text, std::strlen(text) + 1);
    return true;
}

// A setting given nowhere: a usage error naming the option and the key.
[[noreturn]] void MissingSetting(const SettingsSource& source, const char* section, const char* key,
                                 const char* what, const char* option) {
    UsageError("no %s: give %s, or %s in [%s] of %s", what, option, key, section, source.path);
}

// The same for a setting without a default.
void LookUpText(const SettingsSource& source, const char* section, const char* key,
                const char* what, const char* option, char* value, size_t size) {
    if (!FindText(source, section, key, value, size)) {
        MissingSetting(source, section, key, what, option);
    }
}

// A raw TCP port (tcp://, socket://): the server sets its line.
bool ServerSetsTheLine(const char* portName) {
    PortAddress address;
    return ReadPortName(portName, HostPortNameRules(), &address) == PORT_NAME_OK &&
           address.kind == PORT_RAW_TCP;
}

// The settings of a command-line run: each from its option, else from the
// settings file, checked as the option would be.
void TakeSettings(const CommandLine* commandLine, TransferSettings* settings) {
    const SettingsSource& source = OpenSettingsSource(commandLine->configPath);

    if (commandLine->hasPort) {
        std::memcpy(settings->portName, commandLine->portName, sizeof settings->portName);
    } else {
        LookUpText(source, "Com", "Port", "port", "--port", settings->portName,
                   sizeof settings->portName);
    }
    if (const char* mistake = PortNameMistake(settings->portName)) {
        UsageError("bad port name \"%s\": %s", settings->portName, mistake);
    }

    if (commandLine->hasBaud) {
        settings->baudRate = commandLine->baudRate;
    } else {
        char text[SETTINGS_TEXT_SIZE];
        if (!FindText(source, "Com", "Baud", text, sizeof text)) {
            if (!ServerSetsTheLine(settings->portName)) {
                MissingSetting(source, "Com", "Baud", "baud rate", "--baud");
            }
            std::snprintf(text, sizeof text, "%" PRId32, SERVER_LINE_BAUD);
        }
        if (!ParseBaudRateText(text, &settings->baudRate)) {
            UsageError("bad baud rate \"%s\" in Baud in [Com] of %s: give a whole number from 1 "
                       "to 2147483647",
                       text, source.path);
        }
    }

    if (commandLine->fileCount > 0) {
        std::memcpy(settings->filePath, commandLine->filePaths[0], sizeof settings->filePath);
    } else {
        LookUpText(source, "FileName", "fileName", "file", "FILE", settings->filePath,
                   sizeof settings->filePath);
    }
}

// True when the two names are the same but for the letter case of A to Z:
// a receiver on a file system that ignores it would store one over the
// other.
bool SameNameForAReceiver(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        const char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// What the run sends: the FILEs given, or the settings file's one. The
// files of a batch must have names of their own, since the receiver stores
// each under its name.
void TakeFilesToSend(const CommandLine* commandLine, const TransferSettings* settings) {
    const char* paths[BATCH_CAPACITY];
    int count = 0;
    if (commandLine->fileCount == 0) {
        paths[count++] = settings->filePath;
    }
    for (int i = 0; i < commandLine->fileCount; ++i) {
        const char* name = HeaderBaseName(commandLine->filePaths[i]);
        for (int j = 0; j < count; ++j) {
            if (SameNameForAReceiver(name, HeaderBaseName(paths[j]))) {
                UsageError("%s and %s have the same name, under which the receiver would store "
                           "both: send one of them in a batch of its own",
                           paths[j], commandLine->filePaths[i]);
            }
        }
        paths[count++] = commandLine->filePaths[i];
    }
    SetFilesToSend(settings, commandLine->protocol, count, paths);
    filesToSend.tellFileFacts = true;
    // Without --protocol, a receiver that announces ZMODEM (rz) gets it.
    filesToSend.receiverChooses = !commandLine->protocolGiven;
}

// What a side of the conversation with the device came to.
enum ConversationResult {
    CONVERSATION_DONE,
    CONVERSATION_PORT_GIVEN_UP,
    CONVERSATION_TEXT_NOT_SEEN, // a wait's text did not come in time; the line says which
    CONVERSATION_INTERRUPTED,
    CONVERSATION_RATE_REFUSED,       // the port did not take a step's baud rate; the lines say why
    CONVERSATION_CHECK_FAILED,       // the device's CRC-32 of the file is not the file's
    CONVERSATION_RATE_NOT_SUPPORTED, // the board refused the rate of its loady; the lines say so
    CONVERSATION_LINE_REFUSED,       // the port could not set DTR or RTS; the lines say why
};

ModemLine ModemLineOfStep(StepLine line) {
    return line == STEP_LINE_DTR ? MODEM_LINE_DTR : MODEM_LINE_RTS;
}

// A text that was waited for, as the device would have shown it: its
// placeholders filled in, its other bytes escaped as typed.
struct ShownText {
    char text[4 * STEP_TEXT_SIZE];
};

ShownText ShowText(const uint8_t* text, uint32_t length) {
    ShownText shown;
    ShowTextBytes(text, length, shown.text, sizeof shown.text);
    return shown;
}

ShownText ShowText(const char* text) {
    return ShowText(reinterpret_cast<const uint8_t*>(text),
                    static_cast<uint32_t>(std::strlen(text)));
}

void PrintTextNotSeen(int64_t seconds, const ShownText& shown) {
    EndDeviceOutputLine();
    ConsolePrint("Text not seen within %lld s: \"%s\"\r\n", static_cast<long long>(seconds),
                 shown.text);
}

// However the run got there, an interrupt ends it with its own code and
// says so, once.
bool interruptReported = false;

int EndAsInterrupted() {
    if (!interruptReported) {
        interruptReported = true;
        EndDeviceOutputLine();
        ConsolePrint("ysend: interrupted\r\n");
    }
    return PendingInterrupt();
}

// The board's side of a rate switch for the transfer, as U-Boot's loady
// ADDR RATE has it: after the transfer, however it ended, the board says
// "## Switch baudrate to OLD bps and press ESC ...", switches back and
// reads until an ESC comes at OLD, with no time-out; until then it is deaf
// to the next run.
struct BoardRateSwitch {
    bool switched;      // the transfer ran at a rate other than the port's at its open
    bool transferSent;  // and reached its end
    TextWatch backLine; // the board's line after the transfer, watched from the transfer on
    bool escWritten;    // an ESC went out after that line
};
BoardRateSwitch boardRateSwitch;

// How long the board's line is awaited when nothing but ysend's end would
// follow: U-Boot writes it as soon as its receiver has given up, which a
// cancel makes at once.
constexpr int64_t SWITCH_BACK_LINE_WAIT_MS = 1000;
constexpr int64_t SWITCH_BACK_LINE_WAIT_INTERRUPTED_MS = 500;
// U-Boot switches 50 ms after its line; the ESC comes after that.
constexpr int64_t SWITCH_BACK_SETTLE_MS = 100;
constexpr uint8_t ESC = 0x1B;
// A board that switched its rate and never asked for the file is still in
// its receiver (or waits for its ENTER at the new rate), which gives up only
// after a minute or more: an ENTER, then what ends every U-Boot receiver
// (a CAN pair for loady and loadx, Ctrl-C for loadb) bring its line at once.
constexpr uint8_t END_THE_RECEIVER[] = {0x18, 0x18, 0x18, 0x18, 0x03};
constexpr int64_t ENTER_SETTLE_MS = 100;

void WatchForTheSwitchBack(uint8_t byte) {
    TextWatchSees(&boardRateSwitch.backLine, byte);
}

bool SwitchBackAsked() {
    const TextWatch& line = boardRateSwitch.backLine;
    return line.length > 0 && line.matched == line.length;
}

// Shows the device's output for a while, whatever an interrupt says.
void ShowDeviceOutputFor(int64_t milliseconds, const char* endText) {
    MonitorEnd end = MonitorForGood();
    EndMonitorAfterMs(&end, milliseconds);
    if (endText != nullptr) {
        EndMonitorOnText(&end, endText);
    }
    end.sawDeviceByte = WatchForTheSwitchBack;
    RunMonitor(&end);
}

// Gives the board the ESC that it waits for after a transfer at a rate of
// its own, when nobody has: the transfer did not reach its end (the board
// cancelled, ysend gave up or was interrupted), or the steps after it were
// cut short. After a transfer that did not end well, or an interrupt, the
// board's line is awaited for a moment if it has not come yet; an ESC goes
// out only once the board has asked for it.
void FinishBoardRateSwitch() {
    BoardRateSwitch& board = boardRateSwitch;
    if (!board.switched || board.escWritten) {
        return;
    }
    const bool interrupted = PendingInterrupt() != 0;
    if (!SwitchBackAsked() && !board.transferSent && !ViewTransfer().receiverAsked) {
        static const uint8_t ENTER = '\r';
        WriteUART(&ENTER, 1);
        ShowDeviceOutputFor(ENTER_SETTLE_MS, nullptr);
        WriteUART(END_THE_RECEIVER, sizeof END_THE_RECEIVER);
    }
    if (!SwitchBackAsked() && (!board.transferSent || interrupted)) {
        ShowDeviceOutputFor(interrupted ? SWITCH_BACK_LINE_WAIT_INTERRUPTED_MS
                                        : SWITCH_BACK_LINE_WAIT_MS,
                            RATE_SWITCH_BACK_TAIL);
    }
    if (!SwitchBackAsked()) {
        return;
    }
    const int32_t consoleRate = transferSettings.baudRate;
    if (serialPort.baudRate != consoleRate && !SetUARTBaudRate(consoleRate)) {
        return;
    }
    ShowDeviceOutputFor(SWITCH_BACK_SETTLE_MS, nullptr);
    WriteUART(&ESC, 1);
    board.escWritten = true;
    EndDeviceOutputLine();
    ConsolePrint("ysend: sent ESC at %" PRId32
                 " baud, which U-Boot waits for after a transfer at another rate\r\n",
                 consoleRate);
}

// Every way out of a run that has the port open: the board's side of a rate
// switch finished, the port back at the rate it was opened at, and an
// interrupt's code, whatever code the run had come to.
int GiveBackThePort(int code) {
    FinishBoardRateSwitch();
    if (serialPort.baudRate != transferSettings.baudRate) {
        SetUARTBaudRate(transferSettings.baudRate);
    }
    return PendingInterrupt() != 0 ? EndAsInterrupted() : code;
}

// The device's CRC-32 of what it received against the file's, in a line of
// its own either way.
ConversationResult CompareCrc32(const ConversationStep& step, const char* shown,
                                uint32_t fileCrc32) {
    const auto board = static_cast<uint32_t>(std::strtoul(shown, nullptr, 16));
    EndDeviceOutputLine();
    EventCheck(step.checkedAt, board, fileCrc32);
    if (board != fileCrc32) {
        ConsolePrint("ysend: failed: the board's crc32 at %s is %s, the file's is %08" PRIx32
                     "\r\n",
                     step.checkedAt, shown, fileCrc32);
        return CONVERSATION_CHECK_FAILED;
    }
    ConsolePrint("ysend: the board's crc32 at %s matches the file (%08" PRIx32 ")\r\n",
                 step.checkedAt, fileCrc32);
    return CONVERSATION_DONE;
}

// Carries out the steps of one side in their order. A send writes its text;
// a wait, a pause and a check show the device's output meanwhile, in the
// one monitor, until the wait's text has appeared, the pause is over, or
// the check's text and the digits after it have come; a nudge is written
// by the next wait; a new baud rate is set once what was written has left.
ConversationResult RunConversation(const Conversation& side, int64_t waitSeconds,
                                   uint32_t fileCrc32) {
    const ConversationStep* nudge = nullptr;
    for (int i = 0; i < side.count; ++i) {
        const ConversationStep& step = side.steps[i];
        if (PendingInterrupt() != 0) {
            return CONVERSATION_INTERRUPTED;
        }
        MonitorEnd end = MonitorForGood();
        end.endsOnInterrupt = true;
        end.sawDeviceByte = WatchForTheSwitchBack;
        const ConversationStep* itsNudge = step.kind == STEP_WAIT ? nudge : nullptr;
        const MonitorClock::time_point started = MonitorClock::now();
        switch (step.kind) {
        case STEP_SEND:
            WriteUART(step.text, step.length);
            if (SwitchBackAsked() && std::memchr(step.text, ESC, step.length) != nullptr) {
                boardRateSwitch.escWritten = true;
            }
            EventStep(step, nullptr, true, 0);
            continue;
        case STEP_NUDGE:
            nudge = &step;
            continue;
        case STEP_SET_BAUD:
            if (!SetUARTBaudRate(step.baudRate)) {
                return CONVERSATION_RATE_REFUSED;
            }
            if (PendingInterrupt() != 0) {
                return CONVERSATION_INTERRUPTED; // it cut the wait for a server's answer short
            }
            EventStep(step, nullptr, true, 0);
            continue;
        case STEP_MODEM_LINE:
            if (!SetUARTModemLine(ModemLineOfStep(step.line), step.lineOn)) {
                return CONVERSATION_LINE_REFUSED;
            }
            if (PendingInterrupt() != 0) {
                return CONVERSATION_INTERRUPTED; // it cut the wait for a server's answer short
            }
            EventStep(step, nullptr, true, 0);
            continue;
        case STEP_PAUSE:
            EndMonitorAfterMs(&end, step.pauseMs);
            break;
        case STEP_WAIT:
        case STEP_CHECK_CRC32:
            EndMonitorAfter(&end, waitSeconds);
            EndMonitorOnText(&end, reinterpret_cast<const char*>(step.text),
                             step.kind == STEP_CHECK_CRC32 ? 8 : 0);
            // U-Boot refuses a rate that its baud table lacks, and its
            // switch line, or anything else, will not come then.
            EndMonitorOnRefusal(&end, RATE_REFUSAL_TAIL);
            if (nudge != nullptr) {
                NudgeDuringMonitor(&end, nudge->text, nudge->length);
                nudge = nullptr;
            }
            break;
        }
        const MonitorOutcome outcome = RunMonitor(&end);
        const double seconds = std::chrono::duration<double>(MonitorClock::now() - started).count();
        if (outcome == MONITOR_TEXT_SEEN || outcome == MONITOR_TIME_UP) {
            EventStep(step, itsNudge, outcome == MONITOR_TEXT_SEEN, seconds);
        }
        switch (outcome) {
        case MONITOR_TEXT_SEEN:
            if (step.kind == STEP_CHECK_CRC32) {
                const ConversationResult checked =
                    CompareCrc32(step, end.watch.hexDigits, fileCrc32);
                if (checked != CONVERSATION_DONE) {
                    return checked;
                }
            }
            break;
        case MONITOR_REFUSAL_SEEN:
            EndDeviceOutputLine();
            ConsolePrint("ysend: failed: the board does not support the baud rate asked for\r\n");
            PrintHint(FAILURE_RATE_NOT_SUPPORTED);
            return CONVERSATION_RATE_NOT_SUPPORTED;
        case MONITOR_TIME_UP:
            if (step.kind == STEP_PAUSE) {
                break;
            }
            PrintTextNotSeen(waitSeconds, ShowText(step.text, step.length));
            return CONVERSATION_TEXT_NOT_SEEN;
        case MONITOR_INTERRUPTED:
            return CONVERSATION_INTERRUPTED;
        case MONITOR_PORT_GIVEN_UP:
            return CONVERSATION_PORT_GIVEN_UP;
        }
    }
    return CONVERSATION_DONE;
}

// The monitor of a scripted run, up to its end: -m's time, the --until text
// or an interrupt. Returns the exit code.
int MonitorUntilEnd(const CommandLine* commandLine, int transferCode) {
    MonitorEnd end = MonitorForGood();
    end.endsOnInterrupt = true;
    end.sawDeviceByte = WatchForTheSwitchBack;
    if (commandLine->monitorSeconds != MONITOR_UNTIL_INTERRUPTED) {
        EndMonitorAfter(&end, commandLine->monitorSeconds);
    }
    // After a failed or cancelled transfer the text means nothing: the
    // failure's code stands.
    const bool watching = commandLine->hasUntil && transferCode == EXIT_SENT;
    if (watching) {
        EndMonitorOnText(&end, commandLine->untilText);
    }
    const MonitorClock::time_point started = MonitorClock::now();
    switch (RunMonitor(&end)) {
    case MONITOR_TEXT_SEEN: {
        const double seconds = std::chrono::duration<double>(MonitorClock::now() - started).count();
        EndDeviceOutputLine();
        ConsolePrint("ysend: saw \"%s\" after %.1f s\r\n", ShowText(commandLine->untilText).text,
                     seconds);
        return EXIT_SENT;
    }
    case MONITOR_TIME_UP:
        if (watching) {
            PrintTextNotSeen(commandLine->monitorSeconds, ShowText(commandLine->untilText));
        }
        break;
    case MONITOR_INTERRUPTED:
        return EndAsInterrupted();
    case MONITOR_REFUSAL_SEEN: // not watched for here
        break;
    case MONITOR_PORT_GIVEN_UP:
        return EXIT_PORT_ERROR; // a network port that kept dropping right after it came back
    }
    return watching ? EXIT_TEXT_NOT_SEEN : transferCode;
}

// The run once the port is open and the files are loaded: the steps before
// the transfer, the transfer, the steps after it and the monitor. Returns
// the exit code; the caller gives the port back.
int RunWithThePort(const CommandLine* commandLine, uint32_t fileCrc32) {
    if (commandLine->before.count > 0) {
        switch (RunConversation(commandLine->before, commandLine->waitTimeoutSeconds, fileCrc32)) {
        case CONVERSATION_DONE:
            break;
        case CONVERSATION_TEXT_NOT_SEEN:
        case CONVERSATION_RATE_NOT_SUPPORTED:
            return EXIT_TEXT_NOT_SEEN; // no transfer was attempted: nothing to cancel
        case CONVERSATION_INTERRUPTED:
            return EndAsInterrupted();
        case CONVERSATION_PORT_GIVEN_UP:
        case CONVERSATION_RATE_REFUSED:
        case CONVERSATION_LINE_REFUSED:
            return EXIT_PORT_ERROR;
        case CONVERSATION_CHECK_FAILED:
            return EXIT_CHECK_FAILED;
        }
        // What the device wrote after the last step may hold its first
        // request: nothing may discard it.
        TransferKeepInput();
    }
    if (commandLine->blockOneAtOnce) {
        TransferBlockOneAtOnce();
    }
    // From the transfer on, the board's line that asks for an ESC after it.
    boardRateSwitch.switched = serialPort.baudRate != transferSettings.baudRate;
    StartTextWatch(&boardRateSwitch.backLine, RATE_SWITCH_BACK_TAIL);
    const int interrupted = RunTransferLoop(nullptr);
    PrintOutcomeLines(interrupted);
    PrintTransferHint(true);
    if (interrupted != 0) {
        interruptReported = true; // the outcome line says so
        return interrupted;       // the receiver was told to cancel, if it had asked
    }
    const int transferCode = TransferExitCode(ViewTransfer().status);
    boardRateSwitch.transferSent = transferCode == EXIT_SENT;
    if (transferCode == EXIT_SENT) {
        switch (RunConversation(commandLine->after, commandLine->waitTimeoutSeconds, fileCrc32)) {
        case CONVERSATION_TEXT_NOT_SEEN:
        case CONVERSATION_RATE_NOT_SUPPORTED:
            return EXIT_TEXT_NOT_SEEN;
        case CONVERSATION_PORT_GIVEN_UP:
        case CONVERSATION_RATE_REFUSED:
        case CONVERSATION_LINE_REFUSED:
            return EXIT_PORT_ERROR;
        case CONVERSATION_CHECK_FAILED:
            return EXIT_CHECK_FAILED;
        case CONVERSATION_INTERRUPTED:
            return EndAsInterrupted();
        case CONVERSATION_DONE:
            break;
        }
    }
    return MonitorUntilEnd(commandLine, transferCode);
}

} // namespace

int RunYsendCommandLine(int argc, const char* const* argv) {
    HaltExits(true);
    std::atexit(EndOutputAtExit);
    CommandLine commandLine;
    switch (ParseCommandLine(argc, argv, &commandLine)) {
    case ACTION_HELP:
        ConsolePrint("%s", HELP_TEXT);
        return EndOfListing(EXIT_SENT);
    case ACTION_VERSION:
        ConsolePrint("ysend %s\n", YSEND_VERSION);
        return EndOfListing(EXIT_SENT);
    case ACTION_LIST:
        return EndOfListing(ListPorts());
    case ACTION_USAGE_ERROR:
        UsageError("%s", commandLine.usageError);
    case ACTION_SEND:
        break;
    }
    if (commandLine.json || commandLine.quiet) {
        const char* reason = nullptr;
        const int taken =
            commandLine.json ? StartRunEvents(commandLine.quiet, &reason) : SilenceConsole(&reason);
        if (!taken) {
            UsageError("cannot set standard output aside for %s: %s",
                       commandLine.json ? "--json" : "-q", reason);
        }
    }
    // In terminal mode ysend's own lines stay as they are: they answer keys.
    ConsoleStampLines(commandLine.timestamps && !commandLine.terminal, commandLine.timestamps);
    if (commandLine.logPath != nullptr) {
        const char* reason = nullptr;
        if (!ConsoleOpenLog(commandLine.logPath, &reason)) {
            UsageError("cannot open the log file %s: %s", commandLine.logPath, reason);
        }
    }
    if (commandLine.terminal && !KeyboardIsTerminal()) {
        UsageError("-t needs a terminal on standard input, for the keys");
    }

    TakeSettings(&commandLine, &transferSettings);
    TakeFilesToSend(&commandLine, &transferSettings);
    // The recipe's rate to switch back to is the console's, wherever it came from.
    if (ApplyUbootRecipe(&commandLine, transferSettings.baudRate) == ACTION_USAGE_ERROR) {
        UsageError("%s", commandLine.usageError);
    }
    TransferUseLoadAddress(commandLine.srecAddress);
    if (commandLine.rateChangedBy != nullptr && !PortRateCanChange(transferSettings.portName)) {
        UsageError("%s cannot change the rate of %s: its server sets the line (rfc2217:// lets "
                   "ysend set it)",
                   commandLine.rateChangedBy, transferSettings.portName);
    }
    if (commandLine.modemLinesMovedBy != nullptr && !PortHasModemLines(transferSettings.portName)) {
        UsageError("%s cannot move DTR or RTS of %s: raw TCP carries no modem lines (rfc2217:// "
                   "does)",
                   commandLine.modemLinesMovedBy, transferSettings.portName);
    }
    serialPort.startWaitMs = commandLine.portWaitMs;
    // A name that would type more than itself is refused before the port
    // opens; the placeholders name the last file of a batch.
    if (CheckNamePlaceholder(&commandLine,
                             HeaderBaseName(filesToSend.paths[filesToSend.count - 1])) ==
        ACTION_USAGE_ERROR) {
        UsageError("%s", commandLine.usageError);
    }
    progressInPlace = ConsoleIsTerminal() != 0;
    if (commandLine.terminal) {
        return RunTerminal(&transferSettings, !commandLine.noAutostart);
    }
    // The files are loaded and checked before anything is typed to the device.
    PrepareTransfer(&transferSettings, true);
    EventStart(transferSettings.portName, transferSettings.baudRate, LineSetByServer());
    // The placeholders name the last file of a batch.
    const LoadedFile& lastFile = filesToSend.files[filesToSend.count - 1];
    const PlaceholderValues values = {lastFile.length, lastFile.crc32,
                                      HeaderBaseName(filesToSend.paths[filesToSend.count - 1])};
    if (FillPlaceholders(&commandLine, values) == ACTION_USAGE_ERROR) {
        UsageError("%s", commandLine.usageError);
    }
    const int code = GiveBackThePort(RunWithThePort(&commandLine, lastFile.crc32));
    EventResult(code);
    return code;
}
