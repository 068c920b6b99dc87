// How long bytes take on a serial line: what a sender waits before it takes
// an answer for one to something it wrote.
#pragma once

#include <cstdint>

// Milliseconds that length bytes take at baudRate, 10 bits each (8N1),
// rounded up; 0 when the rate is unknown (a raw network port).
inline uint64_t LineTimeMs(uint32_t length, int32_t baudRate) {
    if (baudRate <= 0) {
        return 0;
    }
    return (static_cast<uint64_t>(length) * 10 * 1000 + static_cast<uint64_t>(baudRate) - 1) /
           static_cast<uint64_t>(baudRate);
}
