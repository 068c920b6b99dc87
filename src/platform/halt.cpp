#include "console.h"
#include "platform.h"

void Halt() {
    for (;;) {
        Sleep(3600 * 1000);
    }
}
