#include "device_output.h"

#include "console.h"
#include "run_events.h"

namespace {

// The device's output so far ended in the middle of a line.
bool deviceLineOpen = false;

} // namespace

void AddDeviceByte(DeviceOutputRun* run, uint8_t byte) {
    run->bytes[run->length++] = byte;
    if (byte == '\n' || run->length == sizeof run->bytes) {
        FlushDeviceOutput(run);
    }
}

void FlushDeviceOutput(DeviceOutputRun* run) {
    if (run->length > 0) {
        ConsoleWriteDeviceBytes(run->bytes, run->length);
        EventDevice(run->bytes, run->length);
        deviceLineOpen = run->bytes[run->length - 1] != '\n';
        run->length = 0;
    }
}

void EndDeviceOutputLine() {
    if (deviceLineOpen) {
        ConsolePrint("\r\n");
        deviceLineOpen = false;
    }
}
