// The 64-byte vector forms and the string-instruction forms of the kit's byte fill and
// copy, chosen by kit/memops.cpp (x86 only).
#pragma once

#include "kit/memops.h"

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
namespace kit {
namespace memops {

typedef unsigned char byte;

// Copies of 128 bytes and more in 64-byte steps (AVX-512F and VL). Runs up to 512 bytes
// are loaded whole before the first store, so they need no direction; longer ones go
// forward when the destination lies below the source (or apart from it), backward
// otherwise; stream chooses non-temporal stores (see kStreamMinimum).
void CopyForward64(byte* d, const byte* s, std::size_t n, bool stream);
void CopyBackward64(byte* d, const byte* s, std::size_t n, bool stream);
// Fills of 128 bytes and more in 64-byte steps.
void Fill64(byte* p, std::uint32_t pattern, std::size_t n);

// `rep movsb` copies upwards one byte at a time as far as the result shows, so it is right
// whenever the destination lies below the source or apart from it, also when the run is
// given to it in pieces from the lowest up. For runs of at least 128 bytes whose
// destination lies below the source by 64 bytes or more (or apart): the first 64 bytes
// are held in vector registers (AVX2) and stored last, so the string move starts on a
// 64-byte-aligned destination, where it runs fastest; the rest goes in pieces of
// kStringPiece at most.
void MoveString(byte* d, const byte* s, std::size_t n);
inline void StoreString(byte* p, byte value, std::size_t n)
{
    __asm__ volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(value) : "memory");
}
// Fills by the string store: in pieces of kStringPiece at most below kStreamMinimum,
// whole from there on.
inline void FillString(byte* p, byte value, std::size_t n)
{
    if (n >= kStreamMinimum)
        return StoreString(p, value, n);
    for (; n > kStringPiece; n -= kStringPiece, p += kStringPiece)
        StoreString(p, value, kStringPiece);
    StoreString(p, value, n);
}

}  // namespace memops
}  // namespace kit
#endif
