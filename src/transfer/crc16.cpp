#include "crc16.h"

namespace {

// entry[b]: what the byte b, meeting the register's high byte, does to the
// CRC, worked out once bit by bit (most significant first), so that the CRC
// takes a whole byte per step.
struct CrcTable {
    uint16_t entry[256];
};

constexpr CrcTable MakeCrcTable() {
    CrcTable table = {};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        }
        table.entry[byte] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr CrcTable CRC_TABLE = MakeCrcTable();

} // namespace

uint16_t UpdateCRC16(uint16_t crc, const uint8_t* data, uint32_t length) {
    // A byte at a time through the table: the same CRC as shifting the data
    // and two zero bytes through the register bit by bit (the augmented
    // form), at a tenth of the work, which a fast link notices per block.
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ CRC_TABLE.entry[(crc >> 8) ^ data[i]]);
    }
    return crc;
}

uint16_t CalcCRC16(const uint8_t* data, uint32_t length) {
    return UpdateCRC16(0, data, length);
}
