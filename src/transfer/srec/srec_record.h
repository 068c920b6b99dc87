// Motorola S-records as text: a pure unit. A record is "S", its type digit,
// the count of the bytes that follow (address, data, checksum) and those
// bytes, all in hex, and the checksum: the ones' complement of the low byte
// of the sum of the count, address and data bytes.
#pragma once

#include <cstdint>

// The longest record this unit writes: type, count, a 4-byte address, 250
// data bytes and the checksum in hex, CR LF and a NUL.
constexpr uint32_t SREC_LINE_MAX = 2 + 2 * (1 + 4 + 250 + 1) + 3;
constexpr uint32_t SREC_DATA_MAX = 250;

// The data record type and its end record for a file whose last byte goes
// to highestAddress: S1/S9 (16-bit addresses), S2/S8 (24-bit), S3/S7
// (32-bit).
struct SrecordTypes {
    uint32_t data;
    uint32_t end;
};
SrecordTypes SrecTypesFor(uint32_t highestAddress);

// Bytes of the address in a record of type (0 to 9): 2, 3 or 4.
uint32_t SrecAddressSize(uint32_t type);

// Writes one record, ended by CR LF and a NUL, into line (SREC_LINE_MAX
// bytes); data holds at most SREC_DATA_MAX bytes. Returns its length
// without the NUL, or 0 for a type other than 0 to 9 or too much data.
uint32_t FormatSrecord(uint32_t type, uint32_t address, const uint8_t* data, uint32_t length,
                       char* line);
