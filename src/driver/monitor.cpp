#include "monitor.h"

#include <cstring>

#include "console.h"
#include "interrupt.h"
#include "serial_port.h"

void StartTextWatch(TextWatch* watch, const char* text) {
    watch->length = std::strlen(text);
    std::memcpy(watch->text, text, watch->length + 1);
    watch->matched = 0;
    // fallback[i]: the longest proper prefix of text[0..i] that is also its
    // suffix, so a mismatch after a partial match keeps what still counts.
    if (watch->length > 0) {
        watch->fallback[0] = 0;
    }
    size_t prefix = 0;
    for (size_t i = 1; i < watch->length; ++i) {
        while (prefix > 0 && text[i] != text[prefix]) {
            prefix = watch->fallback[prefix - 1];
        }
        if (text[i] == text[prefix]) {
            ++prefix;
        }
        watch->fallback[i] = static_cast<uint16_t>(prefix);
    }
}

bool TextWatchSees(TextWatch* watch, uint8_t byte) {
    if (watch->matched == watch->length) {
        return true;
    }
    const auto c = static_cast<char>(byte);
    while (watch->matched > 0 && watch->text[watch->matched] != c) {
        watch->matched = watch->fallback[watch->matched - 1];
    }
    if (watch->text[watch->matched] == c) {
        ++watch->matched;
    }
    return watch->matched == watch->length;
}

MonitorEnd MonitorForGood() {
    MonitorEnd end;
    end.hasDeadline = false;
    end.watching = false;
    end.endsOnInterrupt = false;
    end.eachPass = nullptr;
    end.sawDeviceByte = nullptr;
    return end;
}

void EndMonitorAfter(MonitorEnd* end, int64_t seconds) {
    end->hasDeadline = true;
    end->deadline = MonitorClock::now() + std::chrono::seconds(seconds);
}

void EndMonitorOnText(MonitorEnd* end, const char* text) {
    end->watching = true;
    StartTextWatch(&end->watch, text);
}

MonitorOutcome RunMonitor(MonitorEnd* end) {
    DeviceOutputRun run = {};
    for (;;) {
        if (end->endsOnInterrupt && PendingInterrupt() != 0) {
            FlushDeviceOutput(&run);
            return MONITOR_INTERRUPTED;
        }
        if (end->hasDeadline && MonitorClock::now() >= end->deadline) {
            FlushDeviceOutput(&run);
            return MONITOR_TIME_UP;
        }
        // The hook runs also while the port is away (a terminal's keys are
        // dropped then, with a word).
        if (end->eachPass != nullptr && end->eachPass(&run) != 0) {
            FlushDeviceOutput(&run);
            return MONITOR_INTERRUPTED;
        }
        if (serialPort.portLost) {
            // The board reset, the cable was pulled or the server went away.
            FlushDeviceOutput(&run);
            if (WaitForLostPort() < 0) {
                return MONITOR_PORT_GIVEN_UP;
            }
            continue;
        }
        uint8_t byte;
        if (ReadUART(&byte) != 1) {
            FlushDeviceOutput(&run); // a pause in the device's output
            ConsoleFlush(0);         // and a chance for a console that fell behind
            continue;
        }
        AddDeviceByte(&run, byte);
        if (end->sawDeviceByte != nullptr) {
            end->sawDeviceByte(byte);
        }
        if (end->watching && TextWatchSees(&end->watch, byte)) {
            FlushDeviceOutput(&run);
            return MONITOR_TEXT_SEEN;
        }
    }
}
