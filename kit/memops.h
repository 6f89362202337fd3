// The kit's byte fill and byte copy, with processor-dependent fast paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {
// Vector runs that touch this many bytes or more use non-temporal stores, which bypass the
// caches: they win only once the run no longer fits the last-level cache; below, cached
// stores are faster and leave the data where the caller is likely to read it next. A fill
// touches its length; a move its length plus the part of the source outside the
// destination (up to twice its length). Measured on the development machine: cached
// stores win a 28 MiB fill by 1.5x and a move touching 28-30 MiB by 3-5 %, non-temporal
// ones a 16 MiB move between separate ranges (32 MiB) by 5-8 %.
constexpr std::size_t kStreamMinimum = std::size_t(32) << 20;
// The bytes a move of count bytes touches, compared with kStreamMinimum.
inline std::size_t MoveFootprint(const void* destination, const void* source, std::size_t count)
{
    std::uintptr_t d = reinterpret_cast<std::uintptr_t>(destination), s = reinterpret_cast<std::uintptr_t>(source);
    std::uintptr_t distance = d > s ? d - s : s - d;
    return count + (distance < count ? std::size_t(distance) : count);
}
// Forward copies from this length on that touch fewer than kStreamMinimum bytes use
// `rep movsb` where the processor makes it fast (ERMS): once source and destination no
// longer fit the first-level cache together, the string move beats vector loops (it need
// not read the destination lines first). The backward string move is slow: a copy to a
// destination above the source, overlapping it, uses the forward one in blocks from the
// top down when the ranges lie at least this far apart and the run is shorter than
// kStringMaximum.
constexpr std::size_t kStringMoveMinimum = std::size_t(32) << 10;
// Fills from this length on use `rep stosb` where the processor makes it fast: vector
// stores win while the run fits the second-level cache, the string store beyond it.
constexpr std::size_t kStringFillMinimum = std::size_t(1) << 20;
// From a count of 4 MiB on, both string instructions switch to a form that bypasses the
// caches (measured on the development machine: a 4 MiB - 64 fill 35 us, a 4 MiB + 1 one
// 94 us, the 4 MiB vector loop 44 us; copies alike). Below kStreamMinimum that form loses
// to cached stores, so longer runs are given to the instructions in pieces of
// kStringPiece, each below the switch; this beat the cached vector loops by 5-30 % from
// 4 to 32 MiB. A fill of kStreamMinimum or more is given whole, taking the processor's
// own cache-bypassing form (it beat our non-temporal vector loop by 10 % at 64 MiB).
constexpr std::size_t kStringMaximum = std::size_t(4) << 20;
constexpr std::size_t kStringPiece = kStringMaximum / 2;
// Backward copies in 64-byte vectors from this length on take two vectors a step instead
// of four: beyond the first-level cache the four-vector step ran 10-25 % slower than the
// two-vector one on the development machine (the forward copy shows no such difference),
// while inside it the four-vector step is a few percent faster.
constexpr std::size_t kBackwardPairMinimum = std::size_t(32) << 10;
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
