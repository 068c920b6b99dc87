#include "rate_switch_line.h"

#include <cstring>

namespace {

enum Phase { LOOKING = 0, DIGITS = 1, UNIT = 2 };

void Remember(RateSwitchWatch* watch, uint8_t byte) {
    if (watch->recentLength == RATE_SWITCH_PREFIX_LENGTH) {
        std::memmove(watch->recent, watch->recent + 1, RATE_SWITCH_PREFIX_LENGTH - 1);
        watch->recentLength -= 1;
    }
    watch->recent[watch->recentLength++] = static_cast<char>(byte);
}

bool PrefixJustEnded(const RateSwitchWatch* watch) {
    return watch->recentLength == RATE_SWITCH_PREFIX_LENGTH &&
           std::memcmp(watch->recent, RATE_SWITCH_PREFIX, RATE_SWITCH_PREFIX_LENGTH) == 0;
}

} // namespace

void StartRateSwitchWatch(RateSwitchWatch* watch) {
    *watch = RateSwitchWatch{};
}

void RateSwitchWatchSees(RateSwitchWatch* watch, uint8_t byte) {
    if (watch->phase == DIGITS) {
        if (byte >= '0' && byte <= '9' && watch->digits < RATE_SWITCH_MAX_DIGITS) {
            watch->rate = watch->rate * 10 + (byte - '0');
            watch->digits += 1;
        } else if (byte == static_cast<uint8_t>(RATE_SWITCH_UNIT[0]) && watch->digits > 0) {
            watch->phase = UNIT;
            watch->unitMatched = 1;
        } else {
            watch->phase = LOOKING;
        }
    } else if (watch->phase == UNIT) {
        if (byte == static_cast<uint8_t>(RATE_SWITCH_UNIT[watch->unitMatched])) {
            watch->unitMatched += 1;
            if (watch->unitMatched == sizeof RATE_SWITCH_UNIT - 1) {
                watch->seen = true;
                watch->seenRate = watch->rate;
                watch->phase = LOOKING;
            }
        } else {
            watch->phase = LOOKING;
        }
    }
    // The prefix may start again anywhere, also inside a line that broke off.
    Remember(watch, byte);
    if (PrefixJustEnded(watch)) {
        watch->phase = DIGITS;
        watch->digits = 0;
        watch->rate = 0;
    }
}
