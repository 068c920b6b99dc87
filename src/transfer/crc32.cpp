#include "crc32.h"

namespace {

struct Crc32Table {
    uint32_t entries[256];
};

// The CRC of each byte value on its own, so that the loop below takes a
// byte per step instead of a bit: files run to megabytes.
constexpr Crc32Table MakeCrc32Table() {
    Crc32Table table = {};
    for (uint32_t value = 0; value < 256; ++value) {
        uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        table.entries[value] = crc;
    }
    return table;
}

constexpr Crc32Table CRC32_TABLE = MakeCrc32Table();

} // namespace

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* bytes, size_t length) {
    crc ^= 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ CRC32_TABLE.entries[(crc ^ bytes[i]) & 0xFFu];
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t Crc32(const uint8_t* bytes, size_t length) {
    return UpdateCrc32(0, bytes, length);
}
