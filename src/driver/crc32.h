// The CRC-32 that zlib, U-Boot's crc32 command and most tools compute
// (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF),
// so that a user can compare the file ysend sends with what arrived.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(const uint8_t* bytes, size_t length);
