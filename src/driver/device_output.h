// The device's bytes on their way to the console, and whether the last of
// them left a line open, so that a line of ysend's own starts on a line of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Device bytes not shown yet: they go out exactly as received; a line end, a
// full buffer or a pause in the device's output flushes them, so the console
// keeps up.
struct DeviceOutputRun {
    uint8_t bytes[256];
    size_t length;
};

void AddDeviceByte(DeviceOutputRun* run, uint8_t byte);
void FlushDeviceOutput(DeviceOutputRun* run);

// Ends the line that the device's output left open, if it did, so that a
// message of ysend's starts a line of its own.
void EndDeviceOutputLine();
