// ysend: sends one file to a device over a serial port with YMODEM, then
// shows what the device writes. Without arguments the settings come from
// "Config.ini" or from the console prompts and ysend never exits on its own;
// with arguments it is a scripted run that ends with an exit code.
#include <cstdio>

#include "console.h"
#include "driver.h"
#include "scripted_run.h"

int main(int argc, char** argv) {
    ConsoleOutlivesItsReaders();
    if (argc <= 1) {
        RunYsend(stdin);
    }
    return RunYsendCommandLine(argc, argv);
}
