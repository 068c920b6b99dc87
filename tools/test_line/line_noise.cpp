/*
 * Adds random bit flips to byte streams at a set rate. Each LineNoise keeps a splitmix64 state and
 * a count of clean bits before the next flip, drawn geometrically, so AddLineNoise jumps between
 * flips instead of testing each bit. StartLineNoise must run first. The count carries across
 * calls, so noise stays continuous over chunks of any size.
 */
#include "line_noise.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// splitmix64: small, fast and good enough to decide where bits flip.
uint64_t NextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The run of clean bits before the next flip: geometrically distributed,
// so that one draw covers many clean bytes.
uint64_t DrawCleanBits(LineNoise* noise) {
    // A uniform number in (0, 1].
    const double uniform =
        (static_cast<double>(NextRandom(&noise->state) >> 11) + 1.0) / 9007199254740992.0; // 2^53
    // floor(ln u / ln(1-p)): with p 0.001 and u 0.5, 0.693/0.0010005 gives 692. Values past 1e18
    // become UINT64_MAX.
    const double bits = std::floor(std::log(uniform) / std::log1p(-noise->bitErrorRate));
    return bits >= 1e18 ? UINT64_MAX : static_cast<uint64_t>(bits);
}

} // namespace

void StartLineNoise(LineNoise* noise, double bitErrorRate, uint64_t seed, uint64_t direction) {
    noise->bitErrorRate = bitErrorRate;
    noise->state = seed * 0x2545F4914F6CDD1DULL + direction;
    noise->flippedBits = 0;
    noise->cleanBits = bitErrorRate > 0 ? DrawCleanBits(noise) : UINT64_MAX;
}

size_t AddLineNoise(LineNoise* noise, uint8_t* data, size_t length) {
    if (noise->bitErrorRate <= 0) {
        return 0;
    }
    size_t flipped = 0;
    uint64_t bitsLeft = static_cast<uint64_t>(length) * 8;
    uint64_t position = 0;
    // Bits are counted from the low bit of the first byte. With cleanBits 3 and one byte, bit 3
    // (0x08) flips and 4 bits remain to carry over.
    while (noise->cleanBits < bitsLeft) {
        position += noise->cleanBits;
        bitsLeft -= noise->cleanBits + 1;
        data[position / 8] = static_cast<uint8_t>(data[position / 8] ^ (1u << (position % 8)));
        ++flipped;
        ++noise->flippedBits;
        ++position;
        noise->cleanBits = DrawCleanBits(noise);
    }
    noise->cleanBits -= bitsLeft;
    return flipped;
}

int ParseBitErrorRate(const char* text, double* rate) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // !(value >= 0) also rejects NaN.
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0) || value > 0.5) {
        return 0;
    }
    *rate = value;
    return 1;
}
