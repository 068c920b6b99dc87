#include "monitor.h"

#include <cstdint>
#include <cstring>

#include "command_line.h"

#include "console.h"
#include "interrupt.h"
#include "serial_port.h"

// The texts of --until and of the steps are watched for.
static_assert(UNTIL_TEXT_SIZE <= WATCHED_TEXT_SIZE && STEP_TEXT_SIZE <= WATCHED_TEXT_SIZE,
              "every text fits a watch");

MonitorEnd MonitorForGood() {
    MonitorEnd end;
    end.hasDeadline = false;
    end.watching = false;
    end.watchingRefusal = false;
    end.endsOnInterrupt = false;
    end.nudge = nullptr;
    end.nudgeLength = 0;
    end.eachPass = nullptr;
    end.sawDeviceByte = nullptr;
    return end;
}

void EndMonitorAfter(MonitorEnd* end, int64_t seconds) {
    end->hasDeadline = true;
    end->deadline = MonitorClock::now() + std::chrono::seconds(seconds);
}

void EndMonitorAfterMs(MonitorEnd* end, int64_t milliseconds) {
    end->hasDeadline = true;
    end->deadline = MonitorClock::now() + std::chrono::milliseconds(milliseconds);
}

void EndMonitorOnText(MonitorEnd* end, const char* text, size_t hexDigits) {
    end->watching = true;
    StartTextWatch(&end->watch, text);
    end->watch.hexDigitsWanted =
        hexDigits < MOST_HEX_DIGITS_WATCHED ? hexDigits : MOST_HEX_DIGITS_WATCHED;
}

void EndMonitorOnRefusal(MonitorEnd* end, const char* text) {
    end->watchingRefusal = true;
    StartTextWatch(&end->refusal, text);
}

void NudgeDuringMonitor(MonitorEnd* end, const uint8_t* text, uint32_t length) {
    end->nudge = text;
    end->nudgeLength = length;
    end->nextNudge = MonitorClock::now();
}

namespace {

// A read waits no longer than until the deadline or the next nudge, so that
// a pause of 0.1 s between two steps (a reset pulse) lasts 0.1 s, not up to
// a read's time-out more.
uint32_t ReadWaitMs(const MonitorEnd& end) {
    const MonitorClock::time_point now = MonitorClock::now();
    int64_t waitMs = UINT32_MAX; // ReadUARTWithin waits no longer than ReadUART anyway
    const auto until = [&](MonitorClock::time_point moment) {
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(moment - now).count();
        waitMs = left < waitMs ? (left > 0 ? left : 0) : waitMs;
    };
    if (end.hasDeadline) {
        until(end.deadline);
    }
    if (end.nudgeLength > 0) {
        until(end.nextNudge);
    }
    return static_cast<uint32_t>(waitMs);
}

} // namespace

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
        if (end->nudgeLength > 0 && MonitorClock::now() >= end->nextNudge) {
            WriteUART(end->nudge, end->nudgeLength);
            end->nextNudge = MonitorClock::now() + std::chrono::milliseconds(NUDGE_INTERVAL_MS);
        }
        uint8_t byte;
        if (ReadUARTWithin(&byte, ReadWaitMs(*end)) != 1) {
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
        if (end->watchingRefusal && TextWatchSees(&end->refusal, byte)) {
            FlushDeviceOutput(&run);
            return MONITOR_REFUSAL_SEEN;
        }
    }
}
