#include <cstdlib>

#include "console.h"
#include "platform.h"

namespace {
bool haltExits = false;
void (*haltHook)(int code) = nullptr;
} // namespace

void HaltCallsFirst(void (*beforeExit)(int code)) {
    haltHook = beforeExit;
}

void HaltExits(bool exits) {
    haltExits = exits;
}

void Halt(int code) {
    if (haltExits) {
        if (haltHook != nullptr) {
            haltHook(code);
        }
        std::exit(code);
    }
    // Nothing further happens: what standard output has not taken yet goes
    // out whenever it can.
    ConsoleFlush(-1);
    for (;;) {
        Sleep(3600 * 1000);
    }
}
