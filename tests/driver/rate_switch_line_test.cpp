// U-Boot's line about a rate switch, found in the device's output however
// it comes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rate_switch_line.h"

namespace {

struct SwitchCase {
    const char* name;
    std::string output;
    int64_t rate; // 0: no switch line
};

const SwitchCase CASES[] = {
    {"TheLine",
     "=> loady 0x1000000 921600\r\n## Switch baudrate to 921600 bps and press ENTER ...\r\n",
     921600},
    {"AloneWithoutTheRest", "## Switch baudrate to 3000000 bps", 3000000},
    {"TheLastOneCounts",
     "## Switch baudrate to 921600 bps and press ENTER ...\r\n"
     "## Switch baudrate to 115200 bps and press ESC ...\r\n",
     115200},
    {"AfterAnExtraHash", "### Switch baudrate to 460800 bps", 460800},
    {"ABrokenLineThenAWholeOne", "## Switch baud## Switch baudrate to 57600 bps", 57600},
    {"NoDigits", "## Switch baudrate to  bps", 0},
    {"NoUnit", "## Switch baudrate to 921600\r\n", 0},
    {"AnotherUnit", "## Switch baudrate to 921600 baud", 0},
    {"TooManyDigits", "## Switch baudrate to 12345678901 bps", 0},
    {"OtherText", "## Ready for binary (ymodem) download to 0x01000000 at 115200 bps...\r\nC", 0},
    {"UnsupportedRate", "## Baudrate 250000 bps not supported\r\n", 0},
};

TEST(RateSwitchLine, FoundByteByByte) {
    for (const SwitchCase& c : CASES) {
        RateSwitchWatch watch;
        StartRateSwitchWatch(&watch);
        for (char byte : c.output) {
            RateSwitchWatchSees(&watch, static_cast<uint8_t>(byte));
        }
        EXPECT_EQ(watch.seen, c.rate != 0) << c.name;
        if (c.rate != 0) {
            EXPECT_EQ(watch.seenRate, c.rate) << c.name;
        }
    }
}

} // namespace
