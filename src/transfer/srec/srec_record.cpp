#include "srec_record.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Appends a byte as two hex digits and adds it to the sum.
void PutByte(char* line, uint32_t* length, uint32_t* sum, uint8_t byte) {
    line[(*length)++] = HEX_DIGITS[byte >> 4];
    line[(*length)++] = HEX_DIGITS[byte & 0x0F];
    *sum += byte;
}

} // namespace

SrecordTypes SrecTypesFor(uint32_t highestAddress) {
    if (highestAddress <= 0xFFFFu) {
        return SrecordTypes{1, 9};
    }
    if (highestAddress <= 0xFFFFFFu) {
        return SrecordTypes{2, 8};
    }
    return SrecordTypes{3, 7};
}

uint32_t SrecAddressSize(uint32_t type) {
    switch (type) {
    case 2:
    case 8:
        return 3;
    case 3:
    case 7:
        return 4;
    default:
        return 2;
    }
}

uint32_t FormatSrecord(uint32_t type, uint32_t address, const uint8_t* data, uint32_t length,
                       char* line) {
    if (type > 9 || length > SREC_DATA_MAX) {
        return 0;
    }
    const uint32_t addressSize = SrecAddressSize(type);
    uint32_t written = 0;
    uint32_t sum = 0;
    line[written++] = 'S';
    line[written++] = static_cast<char>('0' + type);
    PutByte(line, &written, &sum, static_cast<uint8_t>(addressSize + length + 1));
    for (uint32_t i = addressSize; i > 0; --i) {
        PutByte(line, &written, &sum, static_cast<uint8_t>(address >> (8 * (i - 1))));
    }
    for (uint32_t i = 0; i < length; ++i) {
        PutByte(line, &written, &sum, data[i]);
    }
    uint32_t unused = 0;
    PutByte(line, &written, &unused, static_cast<uint8_t>(~sum & 0xFF));
    line[written++] = '\r';
    line[written++] = '\n';
    line[written] = '\0';
    return written;
}
