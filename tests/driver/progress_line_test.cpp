// The in-place progress line: its text, and its rate and time left as a
// clock that the test sets moves on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "progress_line.h"

namespace {

std::string Amount(uint64_t bytes) {
    char text[32];
    FormatByteAmount(text, sizeof text, bytes);
    return text;
}

std::string TimeLeft(int64_t seconds) {
    char text[32];
    FormatTimeLeft(text, sizeof text, seconds);
    return text;
}

std::string Line(const char* name, uint32_t done, uint32_t total, double rate, int columns = 0) {
    char text[PROGRESS_LINE_SIZE];
    const size_t length = FormatProgressLine(text, sizeof text, name, done, total, rate, columns);
    EXPECT_EQ(length, std::string(text).size());
    return text;
}

TEST(ProgressLine, AmountsInTheirUnits) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {11468, "11.1 KB"}, // cut, not rounded
        {11469, "11.2 KB"},
        {102399, "99.9 KB"},
        {102400, "100 KB"},
        {831488, "812 KB"},
        {1048575, "1023 KB"},
        {1048576, "1.0 MB"},
        {1700000, "1.6 MB"},
        {16 * 1048576, "16.0 MB"},
        {1073741823, "1023 MB"},
        {1073741824, "1.0 GB"},
        {4294967295u, "3.9 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Amount(c.bytes), c.text) << c.bytes;
    }
}

TEST(ProgressLine, TimeLeftWithHoursPastAnHour) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0:00 left"},          {9, "0:09 left"},       {73, "1:13 left"},
        {3599, "59:59 left"},      {3600, "1:00:00 left"}, {3723, "1:02:03 left"},
        {360000, "99:59:59 left"}, {-1, "--:-- left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeLeft(c.seconds), c.text) << c.seconds;
    }
}

TEST(ProgressLine, WholeLines) {
    const struct {
        const char* name;
        uint32_t done;
        uint32_t total;
        double rate;
        const char* line;
    } cases[] = {
        {"app.bin", 831488, 1700000, 11469,
         "app.bin  [#########.........]  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        // No rate yet: neither rate nor time.
        {"app.bin", 0, 1700000, -1, "app.bin  [..................]  0%  0 B / 1.6 MB"},
        {"fw.img", 1700000, 1700000, 120000,
         "fw.img  [##################]  100%  1.6 MB / 1.6 MB  117 KB/s  0:00 left"},
        // A stalled transfer: no time can be given.
        {"a", 512, 3000, 0, "a  [###...............]  17%  512 B / 2.9 KB  0 B/s  --:-- left"},
        {"empty.bin", 0, 0, -1, "empty.bin  [##################]  100%  0 B / 0 B"},
        // 16 MiB at 115200 baud.
        {"big.bin", 1048576, 16777216, 11250,
         "big.bin  [#.................]  6%  1.0 MB / 16.0 MB  10.9 KB/s  23:19 left"},
        {"slow.bin", 0x100000, 0xFFFFFFFF, 1000,
         "slow.bin  [..................]  0%  1.0 MB / 3.9 GB  1000 B/s  99:59:59 left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Line(c.name, c.done, c.total, c.rate), c.line);
    }
}

// The line never reaches the terminal's last column, where it would wrap:
// the name is cut first, then the bar goes, then the name.
TEST(ProgressLine, FitsTheTerminal) {
    const char* longName = "firmware-release-candidate-2024-11-30-signed.bin";
    const struct {
        int columns;
        const char* line;
    } cases[] = {
        {0, "firmware-release-candidate-2024-11-30-signed.bin  [#########.........]  48%  812 "
            "KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {80, "firmware-r...  [#########.........]  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {75, "firmw...  [#########.........]  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {74, "firmware-release-candidate...  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {53, "firmw...  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {52, "48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left"},
        {30, "48%  812 KB / 1.6 MB  11.2 KB"},
    };
    for (const auto& c : cases) {
        const std::string line = Line(longName, 831488, 1700000, 11469, c.columns);
        EXPECT_EQ(line, c.line) << c.columns;
        if (c.columns > 0) {
            EXPECT_LT(line.size(), static_cast<size_t>(c.columns));
        }
    }
    EXPECT_EQ(Line("app.bin", 831488, 1700000, 11469, 80),
              "app.bin  [#########.........]  48%  812 KB / 1.6 MB  11.2 KB/s  1:16 left");
}

// Acknowledgements of 1 KiB blocks at a steady pace, on the test's clock:
// one every blockInterval ms after `from`.
struct Pace {
    int64_t from;
    int64_t blockInterval;
    uint32_t bytesAtFrom;
};

uint32_t BytesAt(const Pace& pace, int64_t now) {
    if (now < pace.from) {
        return pace.bytesAtFrom;
    }
    return pace.bytesAtFrom + static_cast<uint32_t>((now - pace.from) / pace.blockInterval) * 1024;
}

TEST(ProgressRate, WaitingForTheReceiverDoesNotCount) {
    ProgressMeter meter;
    StartProgressMeter(&meter);
    // 4.75 s until the receiver's first answer, then 10 blocks a second:
    // the first acknowledged at 4850 ms.
    const Pace pace = {4750, 100, 0};
    for (int64_t now = 0; now < 5850; now += 10) {
        AddProgressSample(&meter, now, BytesAt(pace, now));
        EXPECT_EQ(ProgressRate(&meter), -1) << now;
    }
    AddProgressSample(&meter, 5850, BytesAt(pace, 5850));
    EXPECT_EQ(ProgressRate(&meter), 10240);
    for (int64_t now = 5860; now <= 30000; now += 10) {
        AddProgressSample(&meter, now, BytesAt(pace, now));
    }
    EXPECT_NEAR(ProgressRate(&meter), 10240, 10240 * 0.02);
}

// The rate follows the last few seconds, not the average since the start,
// whether the samples come often or seldom.
TEST(ProgressRate, FollowsTheLastFewSeconds) {
    for (int64_t step : {1, 10, 250, 1000}) {
        SCOPED_TRACE(step);
        ProgressMeter meter;
        StartProgressMeter(&meter);
        const Pace slow = {0, 100, 0}; // 10 KiB/s for 60 s
        int64_t now = 0;
        for (; now <= 60000; now += step) {
            AddProgressSample(&meter, now, BytesAt(slow, now));
        }
        EXPECT_NEAR(ProgressRate(&meter), 10240, 10240 * 0.05);
        const Pace fast = {60000, 25, BytesAt(slow, 60000)}; // then 40 KiB/s
        for (; now <= 66000; now += step) {
            AddProgressSample(&meter, now, BytesAt(fast, now));
        }
        EXPECT_NEAR(ProgressRate(&meter), 40960, 40960 * 0.05);
        // Then nothing more is acknowledged: the rate falls to 0.
        const uint32_t stalled = BytesAt(fast, now);
        for (; now <= 72000; now += step) {
            AddProgressSample(&meter, now, stalled);
        }
        EXPECT_EQ(ProgressRate(&meter), 0);
    }
}

TEST(ProgressRate, AtMostTenLinesASecond) {
    ProgressMeter meter;
    StartProgressMeter(&meter);
    int shown = 0;
    for (int64_t now = 0; now < 1000; ++now) {
        if (ProgressLineDue(&meter, now)) {
            ProgressShown(&meter, now);
            ++shown;
        }
    }
    EXPECT_EQ(shown, 10);
}

} // namespace
