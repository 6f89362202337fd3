// The kit's byte fill and byte copy, with processor-dependent fast paths.
#pragma once

#include <cstddef>

namespace kit {
// Vector runs from this length on use non-temporal stores, which bypass the caches: they
// win only once the destination is well beyond the last-level cache (measured crossover
// between 16 and 32 MiB on the development machine); below, cached stores are faster
// and leave the data where the caller is likely to read it next.
constexpr std::size_t kStreamMinimum = std::size_t(24) << 20;
// Whether the vector paths take 32-byte steps (the processor and system support AVX2);
// set at start, cleared by tests to run the 16-byte path.
extern bool g_memopsWide;
}

extern "C" {
// Stores count copies of the low byte of value at destination.
void qslFillMemory(void* destination, int value, std::size_t count);
// Copies count bytes; the two ranges may overlap in either direction.
void qslMoveMemory(void* destination, const void* source, std::size_t count);
}
