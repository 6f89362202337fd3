// The kit's byte fill and byte copy, with processor-dependent fast paths.
#pragma once

#include <cstddef>

namespace kit {
// Vector runs from this length on use non-temporal stores, which bypass the caches: they
// win only once the destination is well beyond the last-level cache (measured crossover
// between 16 and 32 MiB on the development machine); below, cached stores are faster
// and leave the data where the caller is likely to read it next.
constexpr std::size_t kStreamMinimum = std::size_t(24) << 20;
// Forward copies from this length up to kStreamMinimum use `rep movsb` where the processor
// makes it fast (ERMS): once source and destination no longer fit the first-level cache
// together, the string move beats vector loops (it need not read the destination lines
// first). Backward copies never use it (the backward string move is slow).
constexpr std::size_t kStringMoveMinimum = std::size_t(32) << 10;
// Fills from this length up to kStreamMinimum use `rep stosb` where the processor makes it
// fast: vector stores win while the run fits the second-level cache, the string store
// beyond it.
constexpr std::size_t kStringFillMinimum = std::size_t(1) << 20;
// The widest vector step the vector paths take, in bytes: 64 (AVX-512), 32 (AVX2) or 16
// (SSE); set at start from what the processor and system support, lowered by tests to run
// the narrower paths (the plain path is taken whenever SSE is not enabled).
extern unsigned g_memopsWide;
// Whether the 32- and 64-byte paths use the string instructions in their ranges above; set
// at start where the processor has ERMS, cleared by tests to run the vector loops there.
extern bool g_memopsStrings;
}

extern "C" {
// Stores count copies of the low byte of value at destination.
void qslFillMemory(void* destination, int value, std::size_t count);
// Copies count bytes; the two ranges may overlap in either direction.
void qslMoveMemory(void* destination, const void* source, std::size_t count);
}
