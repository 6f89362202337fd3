// The kit's byte fill and byte copy: runs below 128 bytes in the entry functions as a few
// overlapping chunk loads and stores, the same on every path; with SSE enabled, longer
// runs in vector steps (64 bytes where the processor has AVX-512, 32 with AVX2, 16
// otherwise), long copies and fills by the string instructions where the processor makes
// them fast (forward only: a copy to a higher, overlapping destination goes in blocks from
// the top down), and non-temporal stores only for runs far beyond the caches, where they
// save reading the destination lines; aligned 8-byte steps otherwise. The result never
// depends on the path taken.
#include "kit/memops.h"

#include "kit/memops_wide.h"
#include "kit/processor.h"

#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#include <xmmintrin.h>
#define LUMI_HAVE_SSE_PATH 1
#define SSE_TARGET __attribute__((target("sse")))
#define AVX2_TARGET __attribute__((target("avx2")))
#endif

namespace kit {
#if LUMI_HAVE_SSE_PATH
// Chosen once at start: the system must save the registers of a width for it to count.
unsigned g_memopsWide = [] {
    VectorFeatures f = DetectVectorFeatures();
    return f.avx512 ? 64u : f.avx2 ? 32u : 16u;
}();
bool g_memopsStrings = DetectVectorFeatures().erms;
#else
unsigned g_memopsWide = 16;
bool g_memopsStrings = false;
#endif
}  // namespace kit

namespace {

constexpr std::size_t kVectorMinimum = 128;  // shorter runs never take the vector path
constexpr std::size_t kPrefetchDistance = 512;
using kit::kStreamMinimum;

typedef unsigned char byte;

inline std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
inline void Store32(byte* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(byte* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline std::uint64_t Load64(const byte* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store64(byte* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

inline bool UseVector(std::size_t count)
{
    return count >= kVectorMinimum && (kit::g_enabledProcessorTypes & QGS_PROCESSOR_SSE);
}

// The vector width the paths may use: 0 when SSE is not enabled.
inline unsigned Width()
{
    return (kit::g_enabledProcessorTypes & QGS_PROCESSOR_SSE) ? kit::g_memopsWide : 0;
}

inline std::uint32_t Load32(const byte* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// 16 bytes as one value: a vector register where the build targets SSE2 as a base feature
// (x86-64), two words otherwise (the 32-bit build also runs on processors without SSE2).
#if defined(__SSE2__)
typedef std::uint64_t Chunk16 __attribute__((vector_size(16)));
#else
struct Chunk16
{
    std::uint64_t lo, hi;
};
#endif
inline Chunk16 Load128(const byte* p)
{
    Chunk16 v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void Store128(byte* p, Chunk16 v) { std::memcpy(p, &v, 16); }

// Runs below 128 bytes are copied and filled in the entry functions themselves, before
// any path is chosen: a call and a dispatch would cost as much as the copy. Chunks from
// both ends overlap in the middle, so each size class is a fixed handful of stores; every
// chunk of a move is loaded before the first is stored, which makes it right for overlap
// in either direction without a test of it. The same code runs on every path (16-byte
// chunks are the build's base instruction set on x86-64, two words elsewhere).
#define LUMI_ALWAYS_INLINE inline __attribute__((always_inline))

// 65 to 127 bytes hold eight chunks at once. The 64-bit Windows convention preserves
// xmm6-15 across calls, so there they go to a function of their own: inline, the entry
// would save and restore two registers on every call, whatever the length.
#if defined(_WIN64)
#define LUMI_EIGHT_CHUNKS __attribute__((noinline))
#else
#define LUMI_EIGHT_CHUNKS LUMI_ALWAYS_INLINE
#endif
LUMI_EIGHT_CHUNKS void MoveUpTo128(byte* d, const byte* s, std::size_t n)
{
    Chunk16 a = Load128(s), b = Load128(s + 16), c = Load128(s + 32), e = Load128(s + 48);
    Chunk16 w = Load128(s + n - 64), x = Load128(s + n - 48), y = Load128(s + n - 32), z = Load128(s + n - 16);
    Store128(d, a), Store128(d + 16, b), Store128(d + 32, c), Store128(d + 48, e);
    Store128(d + n - 64, w), Store128(d + n - 48, x), Store128(d + n - 32, y), Store128(d + n - 16, z);
}

LUMI_ALWAYS_INLINE void MoveShort(byte* d, const byte* s, std::size_t n)
{
    if (n > 64) {
        MoveUpTo128(d, s, n);
    } else if (n >= 32) {
        Chunk16 a = Load128(s), b = Load128(s + 16), y = Load128(s + n - 32), z = Load128(s + n - 16);
        Store128(d, a), Store128(d + 16, b), Store128(d + n - 32, y), Store128(d + n - 16, z);
    } else if (n >= 16) {
        Chunk16 a = Load128(s), z = Load128(s + n - 16);
        Store128(d, a), Store128(d + n - 16, z);
    } else if (n >= 8) {
        std::uint64_t a = Load64(s), z = Load64(s + n - 8);
        Store64(d, a), Store64(d + n - 8, z);
    } else if (n >= 4) {
        std::uint32_t a = Load32(s), z = Load32(s + n - 4);
        Store32(d, a), Store32(d + n - 4, z);
    } else if (n) {
        byte a = s[0], m = s[n / 2], z = s[n - 1];
        d[0] = a, d[n / 2] = m, d[n - 1] = z;
    }
}

LUMI_ALWAYS_INLINE void FillShort(byte* p, byte b, std::size_t n)
{
    std::uint64_t wide = b * 0x0101010101010101ull;
    std::uint32_t pattern = std::uint32_t(wide);
    if (n >= 16) {
        Chunk16 v = {wide, wide};
        if (n > 32) {
            if (n > 64) {
                Store128(p + 32, v), Store128(p + 48, v), Store128(p + n - 64, v), Store128(p + n - 48, v);
            }
            Store128(p + 16, v), Store128(p + n - 32, v);
        }
        Store128(p, v), Store128(p + n - 16, v);
    } else if (n >= 8) {
        Store64(p, wide);
        Store64(p + n - 8, wide);
    } else if (n >= 4) {
        Store32(p, pattern);
        Store32(p + n - 4, pattern);
    } else if (n) {
        p[0] = p[n / 2] = p[n - 1] = byte(pattern);
    }
}

#if LUMI_HAVE_SSE_PATH
// 32-byte steps for runs of 128 bytes and more. The first and last vectors (forward: the
// first one and the last four; backward: the last one and the first four) are loaded
// before anything is stored and stored after the aligned loop, which therefore never
// reads what it wrote; stores inside the loop are aligned.
AVX2_TARGET void CopyForwardWide(byte* d, const byte* s, std::size_t n, bool stream)
{
    typedef __m256i V;
    V head = _mm256_loadu_si256(reinterpret_cast<const V*>(s));
    V t0 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + n - 32));
    V t1 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + n - 64));
    V t2 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + n - 96));
    V t3 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + n - 128));
    std::size_t skip = 32 - (Addr(d) & 31);
    byte* q = d + skip;
    const byte* r = s + skip;
    std::size_t left = n - skip;
    if (stream) {
        for (; left > 128; left -= 128, q += 128, r += 128) {
            _mm_prefetch(reinterpret_cast<const char*>(r) + kPrefetchDistance, _MM_HINT_NTA);
            V a = _mm256_loadu_si256(reinterpret_cast<const V*>(r)), b = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 32));
            V c = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 64)), e = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 96));
            _mm256_stream_si256(reinterpret_cast<V*>(q), a);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 32), b);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 64), c);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 96), e);
        }
        _mm_sfence();
    } else {
        for (; left > 128; left -= 128, q += 128, r += 128) {
            V a = _mm256_loadu_si256(reinterpret_cast<const V*>(r)), b = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 32));
            V c = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 64)), e = _mm256_loadu_si256(reinterpret_cast<const V*>(r + 96));
            _mm256_store_si256(reinterpret_cast<V*>(q), a);
            _mm256_store_si256(reinterpret_cast<V*>(q + 32), b);
            _mm256_store_si256(reinterpret_cast<V*>(q + 64), c);
            _mm256_store_si256(reinterpret_cast<V*>(q + 96), e);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<V*>(d + n - 32), t0);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + n - 64), t1);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + n - 96), t2);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + n - 128), t3);
    _mm256_storeu_si256(reinterpret_cast<V*>(d), head);
    _mm256_zeroupper();
}

AVX2_TARGET void CopyBackwardWide(byte* d, const byte* s, std::size_t n, bool stream)
{
    typedef __m256i V;
    V tail = _mm256_loadu_si256(reinterpret_cast<const V*>(s + n - 32));
    V h0 = _mm256_loadu_si256(reinterpret_cast<const V*>(s));
    V h1 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + 32));
    V h2 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + 64));
    V h3 = _mm256_loadu_si256(reinterpret_cast<const V*>(s + 96));
    std::size_t skip = Addr(d + n) & 31;
    byte* q = d + n - skip;  // one past the bytes still to copy
    const byte* r = s + n - skip;
    std::size_t left = n - skip;
    if (stream) {
        for (; left > 128; left -= 128, q -= 128, r -= 128) {
            _mm_prefetch(reinterpret_cast<const char*>(r) - kPrefetchDistance, _MM_HINT_NTA);
            V a = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 32)), b = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 64));
            V c = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 96)), e = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 128));
            _mm256_stream_si256(reinterpret_cast<V*>(q - 32), a);
            _mm256_stream_si256(reinterpret_cast<V*>(q - 64), b);
            _mm256_stream_si256(reinterpret_cast<V*>(q - 96), c);
            _mm256_stream_si256(reinterpret_cast<V*>(q - 128), e);
        }
        _mm_sfence();
    } else {
        for (; left > 128; left -= 128, q -= 128, r -= 128) {
            V a = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 32)), b = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 64));
            V c = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 96)), e = _mm256_loadu_si256(reinterpret_cast<const V*>(r - 128));
            _mm256_store_si256(reinterpret_cast<V*>(q - 32), a);
            _mm256_store_si256(reinterpret_cast<V*>(q - 64), b);
            _mm256_store_si256(reinterpret_cast<V*>(q - 96), c);
            _mm256_store_si256(reinterpret_cast<V*>(q - 128), e);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<V*>(d), h0);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + 32), h1);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + 64), h2);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + 96), h3);
    _mm256_storeu_si256(reinterpret_cast<V*>(d + n - 32), tail);
    _mm256_zeroupper();
}

AVX2_TARGET void FillWide(byte* p, std::uint32_t pattern, std::size_t n)
{
    typedef __m256i V;
    V v = _mm256_set1_epi32(int(pattern));
    _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
    std::size_t skip = 32 - (Addr(p) & 31);
    byte* q = p + skip;
    std::size_t left = n - skip;
    if (n >= kStreamMinimum) {
        for (; left > 128; left -= 128, q += 128) {
            _mm256_stream_si256(reinterpret_cast<V*>(q), v);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 32), v);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 64), v);
            _mm256_stream_si256(reinterpret_cast<V*>(q + 96), v);
        }
        _mm_sfence();
    } else {
        for (; left > 128; left -= 128, q += 128) {
            _mm256_store_si256(reinterpret_cast<V*>(q), v);
            _mm256_store_si256(reinterpret_cast<V*>(q + 32), v);
            _mm256_store_si256(reinterpret_cast<V*>(q + 64), v);
            _mm256_store_si256(reinterpret_cast<V*>(q + 96), v);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<V*>(p + n - 128), v);
    _mm256_storeu_si256(reinterpret_cast<V*>(p + n - 96), v);
    _mm256_storeu_si256(reinterpret_cast<V*>(p + n - 64), v);
    _mm256_storeu_si256(reinterpret_cast<V*>(p + n - 32), v);
    _mm256_zeroupper();
}
#endif

#if LUMI_HAVE_SSE_PATH
// Stores 16-byte blocks from a 16-byte-aligned p; returns the bytes left (below 16).
SSE_TARGET std::size_t FillStream(byte*& p, std::uint32_t pattern, std::size_t count)
{
    float f;
    std::memcpy(&f, &pattern, 4);
    __m128 v = _mm_set1_ps(f);
    float* q = reinterpret_cast<float*>(p);
    if (count >= kStreamMinimum) {
        for (; count >= 64; count -= 64, q += 16) {
            _mm_stream_ps(q, v);
            _mm_stream_ps(q + 4, v);
            _mm_stream_ps(q + 8, v);
            _mm_stream_ps(q + 12, v);
        }
        for (; count >= 16; count -= 16, q += 4)
            _mm_stream_ps(q, v);
        _mm_sfence();
    } else {
        for (; count >= 64; count -= 64, q += 16) {
            _mm_store_ps(q, v);
            _mm_store_ps(q + 4, v);
            _mm_store_ps(q + 8, v);
            _mm_store_ps(q + 12, v);
        }
        for (; count >= 16; count -= 16, q += 4)
            _mm_store_ps(q, v);
    }
    p = reinterpret_cast<byte*>(q);
    return count;
}

// Forward vector part with ordinary stores: d is 16-byte aligned. Each group of loads
// precedes its stores, which is what makes an overlapping forward copy safe.
SSE_TARGET std::size_t CopyForwardCached(byte*& d, const byte*& s, std::size_t count)
{
    float* q = reinterpret_cast<float*>(d);
    const float* r = reinterpret_cast<const float*>(s);
    for (; count >= 64; count -= 64, q += 16, r += 16) {
        __m128 a = _mm_loadu_ps(r), b = _mm_loadu_ps(r + 4), c = _mm_loadu_ps(r + 8), e = _mm_loadu_ps(r + 12);
        _mm_store_ps(q, a);
        _mm_store_ps(q + 4, b);
        _mm_store_ps(q + 8, c);
        _mm_store_ps(q + 12, e);
    }
    for (; count >= 16; count -= 16, q += 4, r += 4)
        _mm_store_ps(q, _mm_loadu_ps(r));
    d = reinterpret_cast<byte*>(q);
    s = reinterpret_cast<const byte*>(r);
    return count;
}

// Backward counterpart: d and s point one past the bytes still to copy; d is aligned.
SSE_TARGET std::size_t CopyBackwardCached(byte*& d, const byte*& s, std::size_t count)
{
    float* q = reinterpret_cast<float*>(d);
    const float* r = reinterpret_cast<const float*>(s);
    for (; count >= 64; count -= 64, q -= 16, r -= 16) {
        __m128 a = _mm_loadu_ps(r - 4), b = _mm_loadu_ps(r - 8), c = _mm_loadu_ps(r - 12), e = _mm_loadu_ps(r - 16);
        _mm_store_ps(q - 4, a);
        _mm_store_ps(q - 8, b);
        _mm_store_ps(q - 12, c);
        _mm_store_ps(q - 16, e);
    }
    for (; count >= 16; count -= 16, q -= 4, r -= 4)
        _mm_store_ps(q - 4, _mm_loadu_ps(r - 4));
    d = reinterpret_cast<byte*>(q);
    s = reinterpret_cast<const byte*>(r);
    return count;
}

// Forward vector part with non-temporal stores: d is 16-byte aligned.
SSE_TARGET std::size_t CopyForwardStream(byte*& d, const byte*& s, std::size_t count, bool stream)
{
    if (!stream)
        return CopyForwardCached(d, s, count);
    if (!(Addr(s) & 15)) {
        while (count >= 32) {
            if (count > kPrefetchDistance)
                _mm_prefetch(reinterpret_cast<const char*>(s) + kPrefetchDistance, _MM_HINT_NTA);
            __m128 a = _mm_load_ps(reinterpret_cast<const float*>(s));
            __m128 b = _mm_load_ps(reinterpret_cast<const float*>(s + 16));
            _mm_stream_ps(reinterpret_cast<float*>(d), a);
            _mm_stream_ps(reinterpret_cast<float*>(d + 16), b);
            s += 32;
            d += 32;
            count -= 32;
        }
    } else {
        while (count >= 16) {
            if (count > kPrefetchDistance)
                _mm_prefetch(reinterpret_cast<const char*>(s) + kPrefetchDistance, _MM_HINT_NTA);
            _mm_stream_ps(reinterpret_cast<float*>(d), _mm_loadu_ps(reinterpret_cast<const float*>(s)));
            s += 16;
            d += 16;
            count -= 16;
        }
    }
    _mm_sfence();
    return count;
}

// Backward vector part with non-temporal stores: d and s point one past the bytes still
// to copy; d is aligned.
SSE_TARGET std::size_t CopyBackwardStream(byte*& d, const byte*& s, std::size_t count, bool stream)
{
    if (!stream)
        return CopyBackwardCached(d, s, count);
    if (!(Addr(s) & 15)) {
        while (count >= 32) {
            if (count > kPrefetchDistance)
                _mm_prefetch(reinterpret_cast<const char*>(s) - kPrefetchDistance, _MM_HINT_NTA);
            __m128 a = _mm_load_ps(reinterpret_cast<const float*>(s - 16));
            __m128 b = _mm_load_ps(reinterpret_cast<const float*>(s - 32));
            _mm_stream_ps(reinterpret_cast<float*>(d - 16), a);
            _mm_stream_ps(reinterpret_cast<float*>(d - 32), b);
            s -= 32;
            d -= 32;
            count -= 32;
        }
    } else {
        while (count >= 16) {
            if (count > kPrefetchDistance)
                _mm_prefetch(reinterpret_cast<const char*>(s) - kPrefetchDistance, _MM_HINT_NTA);
            _mm_stream_ps(reinterpret_cast<float*>(d - 16), _mm_loadu_ps(reinterpret_cast<const float*>(s - 16)));
            s -= 16;
            d -= 16;
            count -= 16;
        }
    }
    _mm_sfence();
    return count;
}
#endif

void CopyForward(byte* d, const byte* s, std::size_t count, bool stream)
{
    (void)stream;  // the plain path always stores through the caches
#if LUMI_HAVE_SSE_PATH
    if (UseVector(count)) {
        if (Addr(d) & 1) {
            *d++ = *s++;
            --count;
        }
        if (Addr(d) & 2) {
            std::memcpy(d, s, 2);
            d += 2, s += 2, count -= 2;
        }
        while (Addr(d) & 15) {
            std::memcpy(d, s, 4);
            d += 4, s += 4, count -= 4;
        }
        count = CopyForwardStream(d, s, count, stream);
    }
#endif
    while (count && (Addr(d) & 3)) {
        *d++ = *s++;
        --count;
    }
    if (count >= 8) {
        // The next pair of words is loaded before the current pair is stored.
        std::uint64_t cur = Load64(s);
        while (count >= 16) {
            std::uint64_t next = Load64(s + 8);
            Store64(d, cur);
            cur = next;
            d += 8, s += 8, count -= 8;
        }
        Store64(d, cur);
        d += 8, s += 8, count -= 8;
    }
    while (count--)
        *d++ = *s++;
}

void CopyBackward(byte* d, const byte* s, std::size_t count, bool stream)
{
    (void)stream;  // the plain path always stores through the caches
    d += count;
    s += count;
#if LUMI_HAVE_SSE_PATH
    if (UseVector(count)) {
        if (Addr(d) & 1) {
            *--d = *--s;
            --count;
        }
        if (Addr(d) & 2) {
            d -= 2, s -= 2, count -= 2;
            std::memcpy(d, s, 2);
        }
        while (Addr(d) & 15) {
            d -= 4, s -= 4, count -= 4;
            std::memcpy(d, s, 4);
        }
        count = CopyBackwardStream(d, s, count, stream);
    }
#endif
    while (count && (Addr(d) & 3)) {
        *--d = *--s;
        --count;
    }
    if (count >= 8) {
        std::uint64_t cur = Load64(s - 8);
        while (count >= 16) {
            std::uint64_t next = Load64(s - 16);
            Store64(d - 8, cur);
            cur = next;
            d -= 8, s -= 8, count -= 8;
        }
        Store64(d - 8, cur);
        d -= 8, s -= 8, count -= 8;
    }
    while (count--)
        *--d = *--s;
}

// Runs of 128 bytes and more.
__attribute__((noinline)) void FillLong(byte* p, byte b, std::size_t count)
{
    std::uint32_t pattern = b * 0x01010101u;
#if LUMI_HAVE_SSE_PATH
    unsigned width = Width();
    if (width >= 32) {
        if (kit::g_memopsStrings && count >= kit::kStringFillMinimum)
            kit::memops::FillString(p, b, count);
        else if (width >= 64)
            kit::memops::Fill64(p, pattern, count);
        else
            FillWide(p, pattern, count);
        return;
    }
    if (UseVector(count)) {
        if (Addr(p) & 1) {
            *p++ = b;
            --count;
        }
        if (Addr(p) & 2) {
            Store16(p, std::uint16_t(pattern));
            p += 2;
            count -= 2;
        }
        while (Addr(p) & 15) {
            Store32(p, pattern);
            p += 4;
            count -= 4;
        }
        count = FillStream(p, pattern, count);
    }
#endif
    while (count && (Addr(p) & 3)) {
        *p++ = b;
        --count;
    }
    std::uint64_t wide = pattern * 0x0000000100000001ull;
    while (count >= 8) {
        Store64(p, wide);
        p += 8;
        count -= 8;
    }
    while (count--)
        *p++ = b;
}

#if LUMI_HAVE_SSE_PATH
// A move with the destination above the source, overlapping it, by the forward string
// move: in blocks no longer than the distance between the ranges, from the highest down.
// Each block's two ranges lie apart, and a block overwrites only source bytes that the
// blocks above it have already copied. Measured against the backward vector loop on the
// development machine: 1.2-1.8x faster from 64 KiB to 3 MiB with distances of 32 KiB and
// more; slower with shorter distances (more, shorter string moves) and at 16 MiB.
__attribute__((noinline)) void MoveStringDownward(byte* d, const byte* s, std::size_t count)
{
    std::size_t distance = Addr(d) - Addr(s);
    std::size_t block = (distance < kit::kStringPiece ? distance : kit::kStringPiece) & ~std::size_t(63);
    std::size_t left = count;
    while (left > block) {
        left -= block;
        kit::memops::MoveString(d + left, s + left, block);
    }
    if (left >= kVectorMinimum)
        kit::memops::MoveString(d, s, left);
    else
        MoveShort(d, s, left);
}
#endif

// The 16-byte and plain paths, out of line: inlined into MoveLong they made every call
// save registers before the wider paths were chosen.
__attribute__((noinline)) void MoveNarrow(byte* d, const byte* s, std::size_t count, bool forward, bool stream)
{
    if (forward)
        CopyForward(d, s, count, stream);
    else
        CopyBackward(d, s, count, stream);
}

// Runs of 128 bytes and more.
__attribute__((noinline)) void MoveLong(byte* d, const byte* s, std::size_t count)
{
    if (s == d)
        return;
    // Forward is right when the destination lies below the source or apart from it.
    bool forward = Addr(d) - Addr(s) >= count;
    // A move touches at most twice its length.
    bool stream = count >= kStreamMinimum / 2 && kit::MoveFootprint(d, s, count) >= kStreamMinimum;
#if LUMI_HAVE_SSE_PATH
    unsigned width = Width();
    if (width >= 32) {
        // The string move slows down badly when the destination trails the source by less
        // than a cache line.
        if (count >= kit::kStringMoveMinimum && kit::g_memopsStrings) {
            if (forward && !stream && Addr(s) - Addr(d) >= 64)
                return kit::memops::MoveString(d, s, count);
            if (!forward && count < kit::kStringMaximum && Addr(d) - Addr(s) >= kit::kStringMoveMinimum)
                return MoveStringDownward(d, s, count);
        }
        if (width >= 64)
            forward ? kit::memops::CopyForward64(d, s, count, stream) : kit::memops::CopyBackward64(d, s, count, stream);
        else
            forward ? CopyForwardWide(d, s, count, stream) : CopyBackwardWide(d, s, count, stream);
        return;
    }
#endif
    MoveNarrow(d, s, count, forward, stream);
}

}  // namespace

extern "C" {

void qslFillMemory(void* destination, int value, std::size_t count)
{
    byte* p = static_cast<byte*>(destination);
    if (count < kVectorMinimum)
        return FillShort(p, byte(value), count);
    FillLong(p, byte(value), count);
}

void qslMoveMemory(void* destination, const void* source, std::size_t count)
{
    byte* d = static_cast<byte*>(destination);
    const byte* s = static_cast<const byte*>(source);
    if (count < kVectorMinimum)
        return MoveShort(d, s, count);
    MoveLong(d, s, count);
}

}  // extern "C"
