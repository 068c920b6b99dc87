#include <gtest/gtest.h>

#include <string>

#include "crc16.h"
#include "crc32.h"

namespace {

// Known values, as zlib's crc32() and U-Boot's crc32 command give them.
TEST(Crc32, MatchesTheKnownValues) {
    std::string everyByteFourTimes;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            everyByteFourTimes += static_cast<char>(value);
        }
    }
    struct Case {
        std::string data;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u}, // the check value of every CRC-32 catalogue
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {everyByteFourTimes, 0xB70B4C26u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.crc)
            << c.data.substr(0, 43);
    }
}

} // namespace

namespace {

// ZMODEM checks a header's type and bytes, and a frame's data and its end,
// as one range: the CRCs taken in pieces must be the CRC of the whole.
TEST(Crc32, AndCrc16TakenInPiecesEqualTheWhole) {
    std::string data;
    for (int value = 0; value < 300; ++value) {
        data += static_cast<char>(value * 7);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t split : {size_t{0}, size_t{1}, size_t{128}, data.size()}) {
        EXPECT_EQ(UpdateCrc32(Crc32(bytes, split), bytes + split, data.size() - split),
                  Crc32(bytes, data.size()))
            << "split at " << split;
        const auto first = static_cast<uint32_t>(split);
        EXPECT_EQ(UpdateCRC16(CalcCRC16(bytes, first), bytes + split,
                              static_cast<uint32_t>(data.size()) - first),
                  CalcCRC16(bytes, static_cast<uint32_t>(data.size())))
            << "split at " << split;
    }
}

} // namespace
