#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "platform.h"

namespace {
bool haltExits = false;
}

void HaltExits(bool exits) {
    haltExits = exits;
}

void Halt(int code) {
    if (haltExits) {
        std::fflush(stdout);
        std::exit(code);
    }
    for (;;) {
        Sleep(3600 * 1000);
    }
}
