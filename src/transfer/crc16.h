// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no
// final XOR; 0x31C3 for "123456789"): the check of X/YMODEM's blocks and of
// ZMODEM's 16-bit headers and data.
#pragma once

#include <cstdint>

uint16_t CalcCRC16(const uint8_t* data, uint32_t length);

// The CRC of data following a CRC of crc so far: CalcCRC16 of two ranges
// one after the other is UpdateCRC16(CalcCRC16(first), second).
uint16_t UpdateCRC16(uint16_t crc, const uint8_t* data, uint32_t length);
