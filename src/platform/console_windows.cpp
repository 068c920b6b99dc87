#include "console.h"

// The status lines are GBK bytes on Windows, as a Chinese-locale console
// (code page 936) shows them.
bool ConsoleWantsUtf8() {
    return false;
}
