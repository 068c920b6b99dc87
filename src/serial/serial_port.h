// The program's one serial port: opening and configuring it, and reading and
// writing with automatic reopening when the port fails.
#pragma once

#include <cstdint>

#include "platform.h"

constexpr int SERIAL_TEXT_SIZE = 128;
// Both queue sizes requested from the driver, 1 MiB each.
constexpr DWORD SERIAL_QUEUE_SIZE = 0x100000;

struct SerialPort {
    char portName[SERIAL_TEXT_SIZE]; // name last given to InitUART, upper-cased (kept as typed for
                                     // a POSIX device path); used to reopen
    HANDLE handle;                   // the open port
    DCB lineSettings;                // read back from the port at every open
    char devicePath[SERIAL_TEXT_SIZE]; // path passed to CreateFileA
    int32_t baudRate;                  // baud rate last given to InitUART, used to reopen
};

extern SerialPort serialPort;

// Opens and configures the port (baud rate, 8N1, no flow control, fixed
// time-outs). Returns only when the port is ready; any failure prints its
// message and halts.
void InitUART(const char* name, int32_t baudRate);

// Reads at most one byte; returns 1, or 0 when none arrived within the read
// time-outs. A failing port is reopened and the read retried.
uint32_t ReadUART(uint8_t* buffer);

// Writes length bytes; returns the count written (fewer after a write
// time-out). A failing port is reopened and the write retried.
uint32_t WriteUART(const uint8_t* buffer, uint32_t length);

// Turns a port name into the device path handed to CreateFileA, following
// the COM naming rules (com3 -> COM3, 12 -> \\.\COM12, dummy -> COMDUMMY);
// portName receives the stored form of the name. Returns 1, or 0 when the
// path would not fit.
int BuildDevicePath(const char* name, char portName[SERIAL_TEXT_SIZE],
                    char devicePath[SERIAL_TEXT_SIZE]);
