// A noisy cable for the test tools: flips each bit that crosses it with a
// given probability, from a seeded generator, so that a failing run can be
// repeated exactly. One record per direction of the line.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineNoise {
    double bitErrorRate; // 0: the cable is clean
    uint64_t state;      // the generator's state
    uint64_t cleanBits;  // bits that pass unchanged before the next flip
    uint64_t flippedBits;
};

// seed and direction together choose the generator's sequence, so that the
// two directions of one line are independent.
void StartLineNoise(LineNoise* noise, double bitErrorRate, uint64_t seed, uint64_t direction);

// Flips bits of data in place as the cable would (8 data bits a byte);
// returns the number of bits flipped.
size_t AddLineNoise(LineNoise* noise, uint8_t* data, size_t length);

// Parses a probability such as 1e-4 or 0.00005 (0 to 0.5); 1 on success.
int ParseBitErrorRate(const char* text, double* rate);
