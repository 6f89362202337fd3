// The 64-byte (AVX-512F and VL) vector forms of the kit's byte fill and copy. Stores inside the
// loops are aligned; the unaligned first and last vectors are loaded before the loop and
// stored after it, so a loop never reads what it wrote. Runs far beyond the caches use
// non-temporal stores.
#include "kit/memops.h"
#include "kit/memops_wide.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>

#define AVX512_TARGET __attribute__((target("avx512f,avx512vl")))

namespace kit {
namespace memops {
namespace {

typedef __m512i V;
constexpr std::size_t kPrefetchDistance = 1024;

inline std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

AVX512_TARGET inline V Load(const byte* p) { return _mm512_loadu_si512(p); }
AVX512_TARGET inline void Store(byte* p, V v) { _mm512_storeu_si512(p, v); }
AVX512_TARGET inline void StoreAligned(byte* p, V v) { _mm512_store_si512(p, v); }
AVX512_TARGET inline void Stream(byte* p, V v) { _mm512_stream_si512(reinterpret_cast<V*>(p), v); }

#if defined(__x86_64__)
// 128 to 512 bytes: two or four vectors from each end, all loaded before any is stored
// (registers 16-31, which exist only in 64-bit mode: the upper halves of registers 0-15 stay
// clean, so no vzeroupper is needed before SSE code runs again).
AVX512_TARGET void MoveMedium(byte* d, const byte* s, std::size_t n)
{
    __asm__ volatile(
        "vmovdqu64 (%1), %%zmm16\n\t"
        "vmovdqu64 64(%1), %%zmm17\n\t"
        "vmovdqu64 -128(%1,%2), %%zmm18\n\t"
        "vmovdqu64 -64(%1,%2), %%zmm19\n\t"
        "cmpq $256, %2\n\t"
        "jbe 1f\n\t"
        "vmovdqu64 128(%1), %%zmm20\n\t"
        "vmovdqu64 192(%1), %%zmm21\n\t"
        "vmovdqu64 -256(%1,%2), %%zmm22\n\t"
        "vmovdqu64 -192(%1,%2), %%zmm23\n\t"
        "vmovdqu64 %%zmm20, 128(%0)\n\t"
        "vmovdqu64 %%zmm21, 192(%0)\n\t"
        "vmovdqu64 %%zmm22, -256(%0,%2)\n\t"
        "vmovdqu64 %%zmm23, -192(%0,%2)\n"
        "1:\n\t"
        "vmovdqu64 %%zmm16, (%0)\n\t"
        "vmovdqu64 %%zmm17, 64(%0)\n\t"
        "vmovdqu64 %%zmm18, -128(%0,%2)\n\t"
        "vmovdqu64 %%zmm19, -64(%0,%2)\n\t"
        :
        : "r"(d), "r"(s), "r"(n)
        : "cc", "memory", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23");
}

AVX512_TARGET void FillMedium(byte* p, std::uint32_t pattern, std::size_t n)
{
    __asm__ volatile(
        "vpbroadcastd %k1, %%zmm16\n\t"
        "vmovdqu64 %%zmm16, (%0)\n\t"
        "vmovdqu64 %%zmm16, 64(%0)\n\t"
        "vmovdqu64 %%zmm16, -128(%0,%2)\n\t"
        "vmovdqu64 %%zmm16, -64(%0,%2)\n\t"
        "cmpq $256, %2\n\t"
        "jbe 1f\n\t"
        "vmovdqu64 %%zmm16, 128(%0)\n\t"
        "vmovdqu64 %%zmm16, 192(%0)\n\t"
        "vmovdqu64 %%zmm16, -256(%0,%2)\n\t"
        "vmovdqu64 %%zmm16, -192(%0,%2)\n"
        "1:\n\t"
        :
        : "r"(p), "r"(pattern), "r"(n)
        : "cc", "memory", "xmm16");
}
#else
AVX512_TARGET void MoveMedium(byte* d, const byte* s, std::size_t n)
{
    V a = Load(s), b = Load(s + 64), y = Load(s + n - 128), z = Load(s + n - 64);
    if (n > 256) {
        V c = Load(s + 128), e = Load(s + 192), w = Load(s + n - 256), x = Load(s + n - 192);
        Store(d + 128, c);
        Store(d + 192, e);
        Store(d + n - 256, w);
        Store(d + n - 192, x);
    }
    Store(d, a);
    Store(d + 64, b);
    Store(d + n - 128, y);
    Store(d + n - 64, z);
    _mm256_zeroupper();
}

AVX512_TARGET void FillMedium(byte* p, std::uint32_t pattern, std::size_t n)
{
    V v = _mm512_set1_epi32(int(pattern));
    Store(p, v);
    Store(p + 64, v);
    if (n > 256) {
        Store(p + 128, v);
        Store(p + 192, v);
        Store(p + n - 256, v);
        Store(p + n - 192, v);
    }
    Store(p + n - 128, v);
    Store(p + n - 64, v);
    _mm256_zeroupper();
}
#endif

}  // namespace

AVX512_TARGET void CopyForward64(byte* d, const byte* s, std::size_t n, bool stream)
{
    if (n <= 512)
        return MoveMedium(d, s, n);
    V head = Load(s);
    V t0 = Load(s + n - 64), t1 = Load(s + n - 128), t2 = Load(s + n - 192), t3 = Load(s + n - 256);
    std::size_t skip = 64 - (Addr(d) & 63);
    byte* q = d + skip;
    const byte* r = s + skip;
    std::size_t left = n - skip;
    if (stream) {
        for (; left > 256; left -= 256, q += 256, r += 256) {
            _mm_prefetch(reinterpret_cast<const char*>(r) + kPrefetchDistance, _MM_HINT_NTA);
            V a = Load(r), b = Load(r + 64), c = Load(r + 128), e = Load(r + 192);
            Stream(q, a);
            Stream(q + 64, b);
            Stream(q + 128, c);
            Stream(q + 192, e);
        }
        _mm_sfence();
    } else {
        for (; left > 256; left -= 256, q += 256, r += 256) {
            V a = Load(r), b = Load(r + 64), c = Load(r + 128), e = Load(r + 192);
            StoreAligned(q, a);
            StoreAligned(q + 64, b);
            StoreAligned(q + 128, c);
            StoreAligned(q + 192, e);
        }
    }
    Store(d + n - 64, t0);
    Store(d + n - 128, t1);
    Store(d + n - 192, t2);
    Store(d + n - 256, t3);
    Store(d, head);
    _mm256_zeroupper();
}

AVX512_TARGET void CopyBackward64(byte* d, const byte* s, std::size_t n, bool stream)
{
    if (n <= 512)
        return MoveMedium(d, s, n);
    V tail = Load(s + n - 64);
    V h0 = Load(s), h1 = Load(s + 64), h2 = Load(s + 128), h3 = Load(s + 192);
    std::size_t skip = Addr(d + n) & 63;
    if (!skip)
        skip = 64;
    byte* q = d + n - skip;  // one past the bytes still to copy
    const byte* r = s + n - skip;
    std::size_t left = n - skip;
    if (stream) {
        for (; left > 256; left -= 256, q -= 256, r -= 256) {
            _mm_prefetch(reinterpret_cast<const char*>(r) - kPrefetchDistance, _MM_HINT_NTA);
            V a = Load(r - 64), b = Load(r - 128), c = Load(r - 192), e = Load(r - 256);
            Stream(q - 64, a);
            Stream(q - 128, b);
            Stream(q - 192, c);
            Stream(q - 256, e);
        }
        _mm_sfence();
    } else if (n < kBackwardPairMinimum) {
        for (; left > 256; left -= 256, q -= 256, r -= 256) {
            V a = Load(r - 64), b = Load(r - 128), c = Load(r - 192), e = Load(r - 256);
            StoreAligned(q - 64, a);
            StoreAligned(q - 128, b);
            StoreAligned(q - 192, c);
            StoreAligned(q - 256, e);
        }
    } else {
        // Stops with at most 256 bytes left, all of them under the four head vectors.
        for (; left > 256; left -= 128, q -= 128, r -= 128) {
            V a = Load(r - 64), b = Load(r - 128);
            StoreAligned(q - 64, a);
            StoreAligned(q - 128, b);
        }
    }
    Store(d, h0);
    Store(d + 64, h1);
    Store(d + 128, h2);
    Store(d + 192, h3);
    Store(d + n - 64, tail);
    _mm256_zeroupper();
}

__attribute__((target("avx2"))) void MoveString(byte* d, const byte* s, std::size_t n)
{
    typedef __m256i H;
    H a = _mm256_loadu_si256(reinterpret_cast<const H*>(s));
    H b = _mm256_loadu_si256(reinterpret_cast<const H*>(s + 32));
    std::size_t skip = 64 - (Addr(d) & 63);
    byte* q = d + skip;
    const byte* r = s + skip;
    std::size_t left = n - skip;
    for (;;) {
        std::size_t piece = left < kStringPiece ? left : kStringPiece;
        left -= piece;
        __asm__ volatile("rep movsb" : "+D"(q), "+S"(r), "+c"(piece) : : "memory");
        if (!left)
            break;
    }
    _mm256_storeu_si256(reinterpret_cast<H*>(d), a);
    _mm256_storeu_si256(reinterpret_cast<H*>(d + 32), b);
    _mm256_zeroupper();
}

AVX512_TARGET void Fill64(byte* p, std::uint32_t pattern, std::size_t n)
{
    if (n <= 512)
        return FillMedium(p, pattern, n);
    V v = _mm512_set1_epi32(int(pattern));
    Store(p, v);
    std::size_t skip = 64 - (Addr(p) & 63);
    byte* q = p + skip;
    std::size_t left = n - skip;
    if (n >= kStreamMinimum) {
        for (; left > 256; left -= 256, q += 256) {
            Stream(q, v);
            Stream(q + 64, v);
            Stream(q + 128, v);
            Stream(q + 192, v);
        }
        _mm_sfence();
    } else {
        for (; left > 256; left -= 256, q += 256) {
            StoreAligned(q, v);
            StoreAligned(q + 64, v);
            StoreAligned(q + 128, v);
            StoreAligned(q + 192, v);
        }
    }
    Store(p + n - 256, v);
    Store(p + n - 192, v);
    Store(p + n - 128, v);
    Store(p + n - 64, v);
    _mm256_zeroupper();
}

}  // namespace memops
}  // namespace kit
#endif
