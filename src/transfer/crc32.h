// The CRC-32 that zlib, U-Boot's crc32 command and most tools compute
// (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF),
// so that a user can compare the file ysend sends with what arrived. ZMODEM
// checks its 32-bit headers and data with it too.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(const uint8_t* bytes, size_t length);

// The CRC of bytes following a CRC of crc so far: Crc32 of two ranges one
// after the other is UpdateCrc32(Crc32(first), second).
uint32_t UpdateCrc32(uint32_t crc, const uint8_t* bytes, size_t length);
