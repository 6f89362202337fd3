// CRC-32 by sliced tables, with a carry-less multiply path chosen at run time on x86.
#include "codec/crc32.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define CODEC_CRC_CLMUL 1
#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#endif

QSL_IMPLEMENT_CLASS(SSystem::SInputStream, QSLObject, "SSystem::SInputStream")
const QSLClassInfo KiruneCL::CRC32Context::classInfo = { "KiruneCL::CRC32Context", nullptr, nullptr };
QSL_IMPLEMENT_CLASS(KiruneCL::CRC32InputStream, SSystem::SInputStream, "KiruneCL::CRC32InputStream")

namespace {

struct SliceTables
{
    std::uint32_t t[8][256];
    SliceTables()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i;
            for (int k = 0; k < 8; ++k)
                r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
            t[0][i] = r;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const SliceTables& Tables()
{
    static const SliceTables tables;
    return tables;
}

std::uint32_t UpdatePlain(std::uint32_t r, const std::uint8_t* p, std::size_t n)
{
    const SliceTables& T = Tables();
    while (n >= 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
#endif
        a ^= r;
        r = T.t[7][a & 0xFF] ^ T.t[6][(a >> 8) & 0xFF] ^ T.t[5][(a >> 16) & 0xFF] ^ T.t[4][a >> 24] ^
            T.t[3][b & 0xFF] ^ T.t[2][(b >> 8) & 0xFF] ^ T.t[1][(b >> 16) & 0xFF] ^ T.t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        r = (r >> 8) ^ T.t[0][(r ^ *p++) & 0xFF];
    return r;
}

#ifdef CODEC_CRC_CLMUL
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold16(__m128i acc, __m128i next, __m128i k)
{
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), hi), next);
}

// Folds 64 bytes at a time with carry-less products, then reduces to 32 bits (Barrett).
// n is a multiple of 16 and at least 64.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
__attribute__((target("pclmul,sse4.1"))) std::uint32_t UpdateClmul(std::uint32_t crc, const std::uint8_t* p,
                                                                   std::size_t n)
{
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    p += 64;
    n -= 64;
    while (n >= 64) {
        __m128i y1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
        __m128i y2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
        __m128i y3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
        __m128i y4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
        x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x00), y1);
        x2 = _mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x00), y2);
        x3 = _mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x00), y3);
        x4 = _mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x00), y4);
        x1 = _mm_xor_si128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x2 = _mm_xor_si128(x2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        x3 = _mm_xor_si128(x3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
        x4 = _mm_xor_si128(x4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
        p += 64;
        n -= 64;
    }
    x1 = Fold16(x1, x2, k3k4);
    x1 = Fold16(x1, x3, k3k4);
    x1 = Fold16(x1, x4, k3k4);
    while (n >= 16) {
        x1 = Fold16(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
        p += 16;
        n -= 16;
    }
    // 128 -> 64 bits, also appending 32 zero bits.
    __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 -> 32 bits.
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), t);
    // Barrett reduction.
    t = _mm_and_si128(x1, mask32);
    t = _mm_clmulepi64_si128(t, poly, 0x10);
    t = _mm_and_si128(t, mask32);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HaveClmul()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

}  // namespace

namespace codec {

std::uint32_t Crc32Update(std::uint32_t reg, const void* data, std::size_t n)
{
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
#ifdef CODEC_CRC_CLMUL
    if (n >= 128 && HaveClmul()) {
        std::size_t bulk = n & ~std::size_t(15);
        reg = UpdateClmul(reg, p, bulk);
        p += bulk;
        n -= bulk;
    }
#endif
    return UpdatePlain(reg, p, n);
}

}  // namespace codec

namespace KiruneCL {

bool CRC32InputStream::IsKindOf(const QSLClassInfo* pClass) const
{
    return pClass == &CRC32Context::classInfo || SSystem::SInputStream::IsKindOf(pClass);
}

QSLObject* CRC32InputStream::DynamicCast(const QSLClassInfo* pClass)
{
    if (pClass == &CRC32Context::classInfo)
        return reinterpret_cast<QSLObject*>(static_cast<CRC32Context*>(this));
    return SSystem::SInputStream::DynamicCast(pClass);
}

std::uint32_t CRC32InputStream::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (!m_pSource || nBytes == 0)
        return 0;
    std::uint32_t k = m_pSource->Read(ptrBuffer, nBytes);
    if (k > nBytes)
        k = nBytes;
    m_crc = codec::Crc32Update(m_crc, ptrBuffer, k);
    return k;
}

CRC32Context* CRC32ContextOf(QSLObject* p)
{
    return p ? reinterpret_cast<CRC32Context*>(p->DynamicCast(&CRC32Context::classInfo)) : nullptr;
}

}  // namespace KiruneCL
