// ysend's exit statuses, for scripts. Only a command-line run exits on its
// own; a run without arguments halts or monitors until the user ends it.
#pragma once

enum ExitCode {
    EXIT_SENT = 0,               // the file was sent (and the --until text appeared)
    EXIT_TRANSFER_FAILED = 1,    // no answer in time, or one block refused ten times
    EXIT_OUTPUT_FAILED = 1,      // --help, --version or --list could not be written
    EXIT_RECEIVER_CANCELLED = 2, // the receiver cancelled
    EXIT_USAGE = 3,              // bad or missing option or setting, missing -c file
    EXIT_PORT_ERROR = 4,         // the port cannot be opened or configured, or was lost
    EXIT_FILE_ERROR = 5,         // the file cannot be sent
    EXIT_TEXT_NOT_SEEN = 6,      // a text waited for (--wait, --after-wait, --until) did not come
    EXIT_CHECK_FAILED = 7,       // the device's check of the file failed (--uboot's crc32)
    EXIT_HANGUP = 129,           // SIGHUP: the terminal or session closed
    EXIT_INTERRUPTED = 130,      // Ctrl-C (Windows: also Ctrl-Break, console closed)
    EXIT_TERMINATED = 143,       // SIGTERM
};
