// The progress of a transfer as one line rewritten in place on a terminal:
//   app.bin  [#########.........]  48%  812 KB / 1.6 MB  11.2 KB/s  1:13 left
// The rate comes from the bytes the receiver acknowledged over the last few
// seconds. Nothing here does I/O; times are milliseconds on any steady
// clock, given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int64_t PROGRESS_RATE_WINDOW_MS = 5000;  // the rate looks this far back
constexpr int64_t PROGRESS_RATE_MINIMUM_MS = 1000; // and needs at least this much
constexpr int64_t PROGRESS_SAMPLE_SPACING_MS = 100;
constexpr int64_t PROGRESS_UPDATE_MS = 100; // at most ten lines a second
constexpr int PROGRESS_SAMPLE_COUNT =
    static_cast<int>(PROGRESS_RATE_WINDOW_MS / PROGRESS_SAMPLE_SPACING_MS) + 2;
constexpr int PROGRESS_BAR_WIDTH = 18;
constexpr size_t PROGRESS_LINE_SIZE = 256;

struct ProgressSample {
    int64_t at;
    uint32_t bytes; // acknowledged by then
};

struct ProgressMeter {
    ProgressSample samples[PROGRESS_SAMPLE_COUNT]; // oldest first, a ring from `first`
    int first;
    int count;
    ProgressSample latest;
    bool shown; // a line was shown, at shownAt
    int64_t shownAt;
};

void StartProgressMeter(ProgressMeter* meter);

// Notes how many bytes the receiver has acknowledged by now. The meter's
// clock starts at the first acknowledgement: the wait for the receiver does
// not lower the rate.
void AddProgressSample(ProgressMeter* meter, int64_t now, uint32_t bytesAcknowledged);

// Bytes a second over the last PROGRESS_RATE_WINDOW_MS, or -1 while less
// than PROGRESS_RATE_MINIMUM_MS has passed since the first acknowledgement.
double ProgressRate(const ProgressMeter* meter);

// True when a line may be shown now (never more often than every
// PROGRESS_UPDATE_MS); the caller then shows one and calls ProgressShown.
bool ProgressLineDue(const ProgressMeter* meter, int64_t now);
void ProgressShown(ProgressMeter* meter, int64_t now);

// "812 KB": whole numbers of bytes below 1 KiB; in KB, MB or GB (of 1024)
// above, with one decimal below 100, cut rather than rounded.
void FormatByteAmount(char* text, size_t size, uint64_t bytes);

// "1:13 left" under an hour, "1:02:03 left" above; "--:-- left" for a
// negative count (not known).
void FormatTimeLeft(char* text, size_t size, int64_t seconds);

// The whole line for name (the file's name), done of total bytes at rate
// (bytes a second; negative: not known yet, and then neither rate nor time
// is shown). When columns is above 0 the line stays shorter than that: the
// name is cut, then the bar and the name are left out. Returns its length.
size_t FormatProgressLine(char* text, size_t size, const char* name, uint32_t done, uint32_t total,
                          double rate, int columns);
