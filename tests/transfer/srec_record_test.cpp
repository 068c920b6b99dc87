#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srec_record.h"

namespace {

std::string Record(uint32_t type, uint32_t address, const std::vector<uint8_t>& data) {
    char line[SREC_LINE_MAX];
    const uint32_t length =
        FormatSrecord(type, address, data.data(), static_cast<uint32_t>(data.size()), line);
    EXPECT_EQ(length, std::strlen(line));
    return std::string(line, length);
}

TEST(Srecord, Table) {
    const struct {
        const char* name;
        uint32_t type;
        uint32_t address;
        std::vector<uint8_t> data;
        const char* expected;
    } cases[] = {
        // The format description's own example record.
        {"S1 with 16 data bytes",
         1,
         0x7AF0,
         {0x0A, 0x0A, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "S1137AF0"
         "0A0A0D00000000000000000000000000"
         "61\r\n"},
        {"S9 end at 0", 9, 0x0000, {}, "S9030000FC\r\n"},
        {"S0 header with a name", 0, 0, {'H', 'D', 'R'}, "S00600004844521B\r\n"},
        {"S2 with a 24-bit address",
         2,
         0x123456,
         {0xAB},
         "S2051234 56AB"
         "B3\r\n"},
        {"S3 with a 32-bit address",
         3,
         0x01000000,
         {0x00, 0xFF},
         "S30701000000"
         "00FF"
         "F8\r\n"},
        {"S7 end", 7, 0x01000000, {}, "S70501000000F9\r\n"},
        {"S8 end",
         8,
         0x123456,
         {},
         "S804123456"
         "5F\r\n"},
    };
    for (const auto& c : cases) {
        std::string expected = c.expected;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(Record(c.type, c.address, c.data), expected) << c.name;
    }
}

TEST(Srecord, ChecksumMakesTheBytesSumToFF) {
    std::vector<uint8_t> data(SREC_DATA_MAX);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string line = Record(3, 0xFFFFFF00u, data);
    ASSERT_EQ(line.size(), 2u + 2u * (1 + 4 + SREC_DATA_MAX + 1) + 2u);
    uint32_t sum = 0;
    for (size_t i = 2; i + 2 < line.size(); i += 2) {
        sum += static_cast<uint32_t>(std::stoul(line.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(sum & 0xFF, 0xFFu);
}

TEST(Srecord, RefusesTooMuchDataOrAnUnknownType) {
    std::vector<uint8_t> data(SREC_DATA_MAX + 1);
    char line[SREC_LINE_MAX + 8];
    EXPECT_EQ(FormatSrecord(3, 0, data.data(), SREC_DATA_MAX + 1, line), 0u);
    EXPECT_EQ(FormatSrecord(10, 0, data.data(), 1, line), 0u);
}

TEST(Srecord, TypesByTheHighestAddress) {
    const struct {
        uint32_t highest;
        uint32_t data;
        uint32_t end;
    } cases[] = {
        {0x0, 1, 9},      {0xFFFF, 1, 9},    {0x10000, 2, 8},
        {0xFFFFFF, 2, 8}, {0x1000000, 3, 7}, {0xFFFFFFFF, 3, 7},
    };
    for (const auto& c : cases) {
        const SrecordTypes types = SrecTypesFor(c.highest);
        EXPECT_EQ(types.data, c.data) << std::hex << c.highest;
        EXPECT_EQ(types.end, c.end) << std::hex << c.highest;
    }
}

} // namespace
