// ysend: sends one file to a device over a serial port with YMODEM, then
// shows what the device writes. Settings come from "Config.ini" or from the
// console prompts.
#include <cstdio>

#include "driver.h"

int main() {
    RunYsend(stdin);
}
