// The one loop that shows what the device writes. What ends it is data: a
// deadline, a text to watch for in the device's output, an interrupt; with
// none of them it runs for good. It serves the monitor after a transfer, -m
// and --until, and each wait of a conversation with the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "device_output.h"
#include "text_watch.h"

using MonitorClock = std::chrono::steady_clock;

struct MonitorEnd {
    bool hasDeadline;
    MonitorClock::time_point deadline;
    bool watching; // the text in watch ends the monitor once it has appeared
    TextWatch watch;
    // A text that ends the monitor as a refusal once it has appeared: the
    // device's answer that the text watched for will not come.
    bool watchingRefusal;
    TextWatch refusal;
    bool endsOnInterrupt; // Ctrl-C and SIGTERM (see interrupt.h) end it
    // Written to the device at the start and every NUDGE_INTERVAL_MS until
    // the monitor ends: a key that stops a boot countdown whenever it runs.
    const uint8_t* nudge;
    uint32_t nudgeLength; // 0: no nudge
    MonitorClock::time_point nextNudge;
    // Called at every pass, also while the port is away, with the device
    // output not shown yet (which goes out before any line of the hook's
    // own). Returns 1 when the monitor ends (as interrupted), else 0.
    int (*eachPass)(DeviceOutputRun* run);
    // Called with each byte that the device wrote, once it is shown.
    void (*sawDeviceByte)(uint8_t byte);
};

enum MonitorOutcome {
    MONITOR_TEXT_SEEN,
    MONITOR_REFUSAL_SEEN,
    MONITOR_TIME_UP,
    MONITOR_INTERRUPTED,   // also when the eachPass hook ended it
    MONITOR_PORT_GIVEN_UP, // a lost port that will not be waited for any more (exit 4)
};

// A monitor that ends only with the process.
MonitorEnd MonitorForGood();
// Adds a deadline seconds from now.
void EndMonitorAfter(MonitorEnd* end, int64_t seconds);
void EndMonitorAfterMs(MonitorEnd* end, int64_t milliseconds);
// Adds a text (no NUL byte in it) that ends the monitor once it appears,
// followed by hexDigits hex digits when that is not 0 (at most
// MOST_HEX_DIGITS_WATCHED; they are in end->watch.hexDigits then).
void EndMonitorOnText(MonitorEnd* end, const char* text, size_t hexDigits = 0);

// Adds a refusal (no NUL byte in it): a text that ends the monitor with
// MONITOR_REFUSAL_SEEN once it appears.
void EndMonitorOnRefusal(MonitorEnd* end, const char* text);

constexpr int64_t NUDGE_INTERVAL_MS = 250;
// Has the monitor write text (kept by the caller) to the device at once and
// then every NUDGE_INTERVAL_MS.
void NudgeDuringMonitor(MonitorEnd* end, const uint8_t* text, uint32_t length);

// Shows the device's bytes exactly as they come until an end condition
// holds, writing the nudge meanwhile when there is one. It stops right after the byte that
// completed the text, so that whatever the device writes after it is still in the port. While the
// port is lost it waits for it, one round at a time, so that a deadline still counts, until it is
// back or given up.
MonitorOutcome RunMonitor(MonitorEnd* end);
