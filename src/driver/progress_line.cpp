#include "progress_line.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SHORTEST_CUT_NAME = 8; // five characters and "..."
constexpr char CUT_MARK[] = "...";
constexpr int64_t LONGEST_TIME_LEFT = 99 * 3600 + 59 * 60 + 59;

ProgressSample& SampleAt(ProgressMeter* meter, int index) {
    return meter->samples[(meter->first + index) % PROGRESS_SAMPLE_COUNT];
}

void DropOldestSample(ProgressMeter* meter) {
    meter->first = (meter->first + 1) % PROGRESS_SAMPLE_COUNT;
    --meter->count;
}

// Appends text to line at *length, as far as it fits.
void Append(char* line, size_t size, size_t* length, const char* text) {
    const size_t room = size - 1 - *length;
    size_t add = std::strlen(text);
    if (add > room) {
        add = room;
    }
    std::memcpy(line + *length, text, add);
    *length += add;
    line[*length] = '\0';
}

// Appends name, cut to at most `longest` characters with CUT_MARK at its end.
void AppendName(char* line, size_t size, size_t* length, const char* name, size_t longest) {
    const size_t nameLength = std::strlen(name);
    if (nameLength <= longest) {
        Append(line, size, length, name);
        return;
    }
    char cut[PROGRESS_LINE_SIZE];
    const size_t keep = longest - (sizeof CUT_MARK - 1);
    std::snprintf(cut, sizeof cut, "%.*s%s", static_cast<int>(keep), name, CUT_MARK);
    Append(line, size, length, cut);
}

} // namespace

void StartProgressMeter(ProgressMeter* meter) {
    *meter = {};
}

void AddProgressSample(ProgressMeter* meter, int64_t now, uint32_t bytesAcknowledged) {
    meter->latest = {now, bytesAcknowledged};
    if (bytesAcknowledged == 0) {
        meter->count = 0;
        return;
    }
    if (meter->count == 0) {
        // The first acknowledgement starts the clock; its bytes went out
        // before it, so they do not count towards the rate.
        meter->first = 0;
        meter->count = 1;
        meter->samples[0] = meter->latest;
        return;
    }
    if (now - SampleAt(meter, meter->count - 1).at >= PROGRESS_SAMPLE_SPACING_MS) {
        if (meter->count == PROGRESS_SAMPLE_COUNT) {
            DropOldestSample(meter);
        }
        SampleAt(meter, meter->count) = meter->latest;
        ++meter->count;
    }
    // The oldest sample kept is the last one at or before the window's start.
    while (meter->count > 1 && SampleAt(meter, 1).at <= now - PROGRESS_RATE_WINDOW_MS) {
        DropOldestSample(meter);
    }
}

double ProgressRate(const ProgressMeter* meter) {
    if (meter->count == 0) {
        return -1;
    }
    const ProgressSample& oldest = meter->samples[meter->first];
    const int64_t span = meter->latest.at - oldest.at;
    if (span < PROGRESS_RATE_MINIMUM_MS) {
        return -1;
    }
    return static_cast<double>(meter->latest.bytes - oldest.bytes) * 1000.0 /
           static_cast<double>(span);
}

bool ProgressLineDue(const ProgressMeter* meter, int64_t now) {
    return !meter->shown || now - meter->shownAt >= PROGRESS_UPDATE_MS;
}

void ProgressShown(ProgressMeter* meter, int64_t now) {
    meter->shown = true;
    meter->shownAt = now;
}

void FormatByteAmount(char* text, size_t size, uint64_t bytes) {
    if (bytes < 1024) {
        std::snprintf(text, size, "%" PRIu64 " B", bytes);
        return;
    }
    static const char* const UNITS[] = {"KB", "MB", "GB"};
    uint64_t divisor = 1024;
    size_t unit = 0;
    while (unit + 1 < sizeof UNITS / sizeof UNITS[0] && bytes >= divisor * 1024) {
        divisor *= 1024;
        ++unit;
    }
    const uint64_t tenths = bytes * 10 / divisor;
    if (tenths < 1000) {
        std::snprintf(text, size, "%" PRIu64 ".%" PRIu64 " %s", tenths / 10, tenths % 10,
                      UNITS[unit]);
    } else {
        std::snprintf(text, size, "%" PRIu64 " %s", bytes / divisor, UNITS[unit]);
    }
}

void FormatTimeLeft(char* text, size_t size, int64_t seconds) {
    if (seconds < 0) {
        std::snprintf(text, size, "--:-- left");
        return;
    }
    if (seconds > LONGEST_TIME_LEFT) {
        seconds = LONGEST_TIME_LEFT;
    }
    const int64_t hours = seconds / 3600;
    const int64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
        std::snprintf(text, size, "%" PRId64 ":%02" PRId64 ":%02" PRId64 " left", hours, minutes,
                      seconds % 60);
    } else {
        std::snprintf(text, size, "%" PRId64 ":%02" PRId64 " left", minutes, seconds % 60);
    }
}

size_t FormatProgressLine(char* text, size_t size, const char* name, uint32_t done, uint32_t total,
                          double rate, int columns) {
    // An empty file is all sent from the start.
    const uint64_t percentage = total == 0 ? 100 : static_cast<uint64_t>(done) * 100 / total;
    const uint64_t filled = total == 0
                                ? PROGRESS_BAR_WIDTH
                                : (static_cast<uint64_t>(done) * PROGRESS_BAR_WIDTH * 2 + total) /
                                      (static_cast<uint64_t>(total) * 2);
    char bar[PROGRESS_BAR_WIDTH + 3];
    bar[0] = '[';
    for (uint64_t i = 0; i < PROGRESS_BAR_WIDTH; ++i) {
        bar[1 + i] = i < filled ? '#' : '.';
    }
    bar[PROGRESS_BAR_WIDTH + 1] = ']';
    bar[PROGRESS_BAR_WIDTH + 2] = '\0';

    char doneText[32];
    char totalText[32];
    FormatByteAmount(doneText, sizeof doneText, done);
    FormatByteAmount(totalText, sizeof totalText, total);
    char tail[PROGRESS_LINE_SIZE];
    int tailLength =
        std::snprintf(tail, sizeof tail, "%" PRIu64 "%%  %s / %s", percentage, doneText, totalText);
    if (rate >= 0) {
        char rateText[32];
        char timeText[32];
        FormatByteAmount(rateText, sizeof rateText, static_cast<uint64_t>(rate));
        const double remaining = static_cast<double>(total - done);
        const int64_t secondsLeft =
            rate > 0 ? static_cast<int64_t>(std::ceil(remaining / rate)) : -1;
        FormatTimeLeft(timeText, sizeof timeText,
                       secondsLeft > LONGEST_TIME_LEFT ? LONGEST_TIME_LEFT : secondsLeft);
        tailLength += std::snprintf(tail + tailLength, sizeof tail - tailLength, "  %s/s  %s",
                                    rateText, timeText);
    }

    const size_t limit =
        columns > 0 ? static_cast<size_t>(columns) - 1 : static_cast<size_t>(size - 1);
    const size_t nameLength = std::strlen(name);
    const size_t tailWithBar = 2 + std::strlen(bar) + 2 + std::strlen(tail);
    const size_t tailAlone = 2 + std::strlen(tail);
    size_t length = 0;
    text[0] = '\0';
    if (nameLength + tailWithBar <= limit ||
        (limit >= tailWithBar && limit - tailWithBar >= SHORTEST_CUT_NAME)) {
        AppendName(text, size, &length, name, limit - tailWithBar);
        Append(text, size, &length, "  ");
        Append(text, size, &length, bar);
        Append(text, size, &length, "  ");
    } else if (nameLength + tailAlone <= limit ||
               (limit >= tailAlone && limit - tailAlone >= SHORTEST_CUT_NAME)) {
        AppendName(text, size, &length, name, limit - tailAlone);
        Append(text, size, &length, "  ");
    }
    Append(text, size, &length, tail);
    if (length > limit) {
        length = limit;
        text[length] = '\0';
    }
    return length;
}
