// The kit's byte fill and byte copy: with SSE enabled, 16-byte vector steps for runs of 128
// bytes and more, with non-temporal stores only for runs far beyond the caches, where
// they save reading the destination lines; aligned 8-byte steps otherwise. The result
// never depends on the path taken.
#include "kit/memops.h"

#include "kit/processor.h"

#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#define LUMI_HAVE_SSE_PATH 1
#define SSE_TARGET __attribute__((target("sse")))
#endif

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
SSE_TARGET std::size_t CopyForwardStream(byte*& d, const byte*& s, std::size_t count)
{
    if (count < kStreamMinimum)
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
SSE_TARGET std::size_t CopyBackwardStream(byte*& d, const byte*& s, std::size_t count)
{
    if (count < kStreamMinimum)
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

void CopyForward(byte* d, const byte* s, std::size_t count)
{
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
        count = CopyForwardStream(d, s, count);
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

void CopyBackward(byte* d, const byte* s, std::size_t count)
{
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
        count = CopyBackwardStream(d, s, count);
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

}  // namespace

extern "C" {

void qslFillMemory(void* destination, int value, std::size_t count)
{
    byte* p = static_cast<byte*>(destination);
    byte b = byte(value);
    std::uint32_t pattern = b * 0x01010101u;
#if LUMI_HAVE_SSE_PATH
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

void qslMoveMemory(void* destination, const void* source, std::size_t count)
{
    byte* d = static_cast<byte*>(destination);
    const byte* s = static_cast<const byte*>(source);
    if (s > d)
        CopyForward(d, s, count);
    else if (s < d)
        CopyBackward(d, s, count);
}

}  // extern "C"
