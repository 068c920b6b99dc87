// U-Boot's line when loady or loadx is given a rate other than the
// console's: "## Switch baudrate to 921600 bps and press ENTER ...". The
// board then waits for a key at the new rate, and a sender that kept the old
// one waits in vain for its request. Watches the device's output for that
// line, byte by byte; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// U-Boot's answer to a rate that is not in its baud table, "## Baudrate
// 3000000 bps not supported", by its end, which no other line of U-Boot's
// has.
constexpr char RATE_REFUSAL_TAIL[] = " bps not supported";
// The end of U-Boot's line after a transfer at a rate of its own, whatever
// its outcome: "## Switch baudrate to 115200 bps and press ESC ...". It then
// switches back and reads until an ESC comes at the old rate.
constexpr char RATE_SWITCH_BACK_TAIL[] = " bps and press ESC ...\r\n";

constexpr char RATE_SWITCH_PREFIX[] = "## Switch baudrate to ";
constexpr size_t RATE_SWITCH_PREFIX_LENGTH = sizeof RATE_SWITCH_PREFIX - 1;
constexpr char RATE_SWITCH_UNIT[] = " bps";
constexpr int RATE_SWITCH_MAX_DIGITS = 10;

struct RateSwitchWatch {
    char recent[RATE_SWITCH_PREFIX_LENGTH]; // the last bytes seen, oldest first
    size_t recentLength;
    int phase; // 0: looking for the prefix, 1: the rate's digits, 2: the unit
    size_t unitMatched;
    int digits;
    int64_t rate;     // the rate being read
    bool seen;        // a whole line's start has come, with seenRate
    int64_t seenRate; // the rate of the last such line
};

void StartRateSwitchWatch(RateSwitchWatch* watch);
void RateSwitchWatchSees(RateSwitchWatch* watch, uint8_t byte);
