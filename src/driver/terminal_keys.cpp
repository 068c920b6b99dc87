#include "terminal_keys.h"

namespace {

bool IsLineEnd(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

// Ctrl-T followed by key, outside a transfer.
TerminalCommand CommandKey(uint8_t key, int* deviceByte) {
    switch (key) {
    case 's':
    case 'S':
        return COMMAND_SEND;
    case 'q':
    case 'Q':
        return COMMAND_QUIT;
    case '?':
        return COMMAND_HELP;
    case KEY_COMMAND_PREFIX:
        *deviceByte = KEY_COMMAND_PREFIX; // Ctrl-T Ctrl-T: the device gets one
        return COMMAND_NONE;
    default:
        return COMMAND_NONE; // not a command: dropped
    }
}

// Ctrl-T followed by key, during a transfer: nothing reaches the device,
// but for Ctrl-T Ctrl-T while the transfer awaits the receiver's request.
TerminalCommand CommandKeyDuringTransfer(const TerminalKeys* keys, uint8_t key, int* deviceByte) {
    switch (key) {
    case 'q':
    case 'Q':
    case KEY_CTRL_C:
        return COMMAND_CANCEL;
    case '?':
        return COMMAND_HELP;
    case KEY_COMMAND_PREFIX:
        if (keys->awaitingRequest) {
            *deviceByte = KEY_COMMAND_PREFIX;
        }
        return COMMAND_NONE;
    default:
        return COMMAND_NONE;
    }
}

} // namespace

void StartTerminalKeys(TerminalKeys* keys, bool autostart) {
    *keys = {};
    keys->autostart = autostart;
    keys->atLineStart = true;
    StartAnnouncementWatch(&keys->announcementWatch);
}

TerminalCommand TerminalKeyTyped(TerminalKeys* keys, uint8_t key, int64_t now, int* deviceByte) {
    *deviceByte = -1;
    if (keys->prefixTyped) {
        keys->prefixTyped = false;
        return keys->transferring ? CommandKeyDuringTransfer(keys, key, deviceByte)
                                  : CommandKey(key, deviceByte);
    }
    if (key == KEY_COMMAND_PREFIX) {
        keys->prefixTyped = true;
        return COMMAND_NONE;
    }
    if (keys->transferring && keys->awaitingRequest) {
        *deviceByte = key; // the device is not receiving yet: keys may make it
        return COMMAND_NONE;
    }
    if (keys->transferring) {
        // Typed bytes would land inside the packets.
        return key == KEY_CTRL_C ? COMMAND_CANCEL : COMMAND_NONE;
    }
    if (key == 'C') {
        // Its echo must not pass for a request, nor may a request just seen.
        keys->typedC = true;
        keys->typedCAt = now;
        keys->requestWaiting = false;
    }
    *deviceByte = key;
    return COMMAND_NONE;
}

void TerminalDeviceByte(TerminalKeys* keys, uint8_t byte, int64_t now) {
    TransferProtocol protocol = PROTOCOL_YMODEM;
    if (AnnouncementWatchSees(&keys->announcementWatch, byte, &protocol)) {
        keys->announced = true;
        keys->announcedProtocol = protocol;
        keys->announcedAt = now;
    }
    if (byte == 'C' && keys->atLineStart) {
        const bool echo = keys->typedC && now - keys->typedCAt < TYPED_C_ECHO_MS;
        keys->requestWaiting = !echo;
        keys->requestAt = now;
        return; // a 'C' after such a 'C' may ask as well
    }
    keys->requestWaiting = false;
    keys->atLineStart = IsLineEnd(byte);
}

bool TerminalAutostartDue(const TerminalKeys* keys, int64_t now) {
    return keys->autostart && !keys->transferring && keys->requestWaiting &&
           now - keys->requestAt >= REQUEST_SILENCE_MS;
}

bool TerminalRequestSeen(const TerminalKeys* keys, int64_t now) {
    return !keys->transferring && keys->requestWaiting &&
           now - keys->requestAt <= RECENT_REQUEST_MS;
}

bool TerminalAnnouncementSeen(const TerminalKeys* keys, int64_t now, TransferProtocol* protocol) {
    if (keys->transferring || !keys->announced || now - keys->announcedAt > RECENT_REQUEST_MS) {
        return false;
    }
    *protocol = keys->announcedProtocol;
    return true;
}

void TerminalTransferStarts(TerminalKeys* keys, bool awaitingRequest) {
    keys->transferring = true;
    keys->awaitingRequest = awaitingRequest;
    keys->requestWaiting = false;
    keys->announced = false;
}

void TerminalReceiverAsked(TerminalKeys* keys) {
    keys->awaitingRequest = false;
}

void TerminalTransferEnds(TerminalKeys* keys) {
    keys->transferring = false;
    keys->awaitingRequest = false;
    keys->requestWaiting = false;
    keys->announced = false;
    StartAnnouncementWatch(&keys->announcementWatch);
    keys->atLineStart = false;
}
