#include "keyboard.h"

#include <cstdlib>

#include "platform.h"

namespace {

HANDLE input = INVALID_HANDLE_VALUE;
DWORD foundMode = 0;
bool rawActive = false;
bool exitHookInstalled = false;

void PutBackMode() {
    if (rawActive) {
        SetConsoleMode(input, foundMode);
        rawActive = false;
    }
}

// Keys that type no character but that a device's shell understands, as the
// sequences a VT terminal sends for them.
const char* SequenceForKey(WORD virtualKey) {
    switch (virtualKey) {
    case VK_UP:
        return "\x1b[A";
    case VK_DOWN:
        return "\x1b[B";
    case VK_RIGHT:
        return "\x1b[C";
    case VK_LEFT:
        return "\x1b[D";
    default:
        return "";
    }
}

} // namespace

int KeyboardIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ? 1 : 0;
}

int StartRawKeyboard() {
    if (rawActive) {
        return 1;
    }
    input = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(input, &foundMode)) {
        return 0;
    }
    // Without processed input Ctrl-C is a key like any other (0x03), not a
    // control event.
    const DWORD rawMode = foundMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                          ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(input, rawMode)) {
        return 0;
    }
    rawActive = true;
    if (!exitHookInstalled) {
        std::atexit(PutBackMode);
        exitHookInstalled = true;
    }
    return 1;
}

void RestoreKeyboard() {
    PutBackMode();
}

int ReadTypedKeys(uint8_t* keys, int capacity) {
    int count = 0;
    // The handle is signalled while input events wait. (Wine's console
    // reads the terminal only when asked this way: it may report no events
    // to GetNumberOfConsoleInputEvents although keys were typed.)
    while (count + 8 <= capacity && WaitForSingleObject(input, 0) == WAIT_OBJECT_0) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) {
            return count > 0 ? count : -1;
        }
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
            continue;
        }
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        char bytes[8] = {};
        int length = 0;
        if (key.wVirtualKeyCode == VK_RETURN) {
            bytes[length++] = '\r'; // Enter sends CR, whatever the console made of it
        } else if (key.uChar.UnicodeChar != 0) {
            // The device gets UTF-8, as from a terminal elsewhere.
            length = WideCharToMultiByte(CP_UTF8, 0, &key.uChar.UnicodeChar, 1, bytes, sizeof bytes,
                                         nullptr, nullptr);
        } else {
            const char* sequence = SequenceForKey(key.wVirtualKeyCode);
            for (; sequence[length] != '\0'; ++length) {
                bytes[length] = sequence[length];
            }
        }
        for (WORD repeat = 0; repeat < key.wRepeatCount && count + length <= capacity; ++repeat) {
            for (int i = 0; i < length; ++i) {
                keys[count++] = static_cast<uint8_t>(bytes[i]);
            }
        }
    }
    return count;
}
