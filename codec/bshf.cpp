// BSHF key preparation, block permutation and its vector and plain applications.
#include "codec/bshf.h"

#include <cstring>
#include <new>

#include "codec/settings.h"
#include "kit/memory.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define CODEC_BSHF_SSSE3 1
#include <tmmintrin.h>
#endif

QSL_IMPLEMENT_CLASS(QRIBshfBuffer, QSLObject, "QRIBshfBuffer")

namespace {
constexpr std::uint32_t kMaxCachedKey = 1024;
}

// dest: bit position of each enciphered bit. gather: for each 16-byte half h and destination
// bit b, the source byte indices (low and high half of the block, 0x80 = none) and the source
// bit mask that make that bit plane.
struct QRIBshfBuffer::Plan
{
    std::uint8_t dest[256];
    std::uint8_t gather[2][8][3][16];
};

QRIBshfBuffer::~QRIBshfBuffer() { ReleasePlans(); }

void QRIBshfBuffer::ReleasePlans()
{
    kit::Free(m_plans);
    kit::Free(m_ready);
    kit::Free(m_scratch);
    m_plans = nullptr;
    m_ready = nullptr;
    m_scratch = nullptr;
}

bool QRIBshfBuffer::SetKey(const char* pszPassword)
{
    if (!pszPassword || !*pszPassword)
        pszPassword = codec::kBshfDefaultPassword;
    const std::uint32_t n = kitStrLen(pszPassword);
    bool ok;
    if (n >= 32) {
        ok = m_key.Assign(pszPassword, n);
    } else {
        char k[32];
        std::memcpy(k, pszPassword, n);
        k[n] = static_cast<char>(codec::kBshfExtensionByte);
        const std::uint32_t l1 = n + 1;
        for (std::uint32_t i = l1; i < 32; ++i)
            k[i] = static_cast<char>(static_cast<std::uint8_t>(k[i % l1]) + static_cast<std::uint8_t>(k[i - 1]));
        ok = m_key.Assign(k, 32);
    }
    ReleasePlans();
    m_keyIndex = 0;
    return ok && m_key.GetLength() >= 32;
}

void QRIBshfBuffer::Permutation(const std::uint8_t* key, std::uint32_t length, std::uint32_t k,
                                std::uint8_t dest[256], std::uint8_t used[32])
{
    std::memset(used, 0, 32);
    std::uint32_t a = 0;
    for (std::uint32_t i = 0; i < 256; ++i) {
        a = (a + key[k]) & 0xFF;
        if (++k == length)
            k = 0;
        std::uint32_t c = a >> 3;
        std::uint32_t m = 0x80u >> (a & 7);
        while (used[c] == 0xFF) {
            c = (c + 1) & 31;
            a = (a + 8) & 0xFF;
        }
        while (used[c] & m) {
            if (m == 1) {
                m = 0x80;
                c = (c + 2) & 31;
                a = (a + 9) & 0xFF;
            } else {
                m >>= 1;
                a = (a + 1) & 0xFF;
            }
        }
        used[c] |= static_cast<std::uint8_t>(m);
        std::uint32_t bit = 0;
        while ((0x80u >> bit) != m)
            ++bit;
        dest[i] = static_cast<std::uint8_t>(c * 8 + bit);
    }
}

const QRIBshfBuffer::Plan& QRIBshfBuffer::PlanFor(std::uint32_t k)
{
    const std::uint32_t length = m_key.GetLength();
    Plan* plan = nullptr;
    if (length <= kMaxCachedKey) {
        if (!m_plans) {
            m_plans = static_cast<Plan*>(kit::Allocate(sizeof(Plan) * length));
            m_ready = static_cast<std::uint8_t*>(kit::Allocate(length, QSL_HEAP_ZERO_INIT));
            if (!m_plans || !m_ready) {
                kit::Free(m_plans);
                kit::Free(m_ready);
                m_plans = nullptr;
                m_ready = nullptr;
            }
        }
        if (m_plans) {
            plan = &m_plans[k];
            if (m_ready[k])
                return *plan;
            m_ready[k] = 1;
        }
    }
    if (!plan) {
        if (!m_scratch)
            m_scratch = static_cast<Plan*>(kit::Allocate(sizeof(Plan)));
        plan = m_scratch;
        if (!plan) {
            // No memory for any plan: the object's own fields serve as a last resort.
            static thread_local Plan local;
            plan = &local;
        }
    }
    const std::uint8_t* key = reinterpret_cast<const std::uint8_t*>(m_key.GetString());
    Permutation(key, length, k, plan->dest, m_used);
    std::uint8_t src[256];  // source bit of each destination bit position
    for (std::uint32_t i = 0; i < 256; ++i)
        src[plan->dest[i]] = static_cast<std::uint8_t>(i);
    for (std::uint32_t h = 0; h < 2; ++h)
        for (std::uint32_t b = 0; b < 8; ++b)
            for (std::uint32_t l = 0; l < 16; ++l) {
                const std::uint32_t c = 16 * h + l;
                const std::uint32_t i = src[c * 8 + (7 - b)];  // destination mask 1 << b
                const std::uint32_t sb = i >> 3;
                plan->gather[h][b][0][l] = static_cast<std::uint8_t>(sb < 16 ? sb : 0x80);
                plan->gather[h][b][1][l] = static_cast<std::uint8_t>(sb >= 16 ? sb - 16 : 0x80);
                plan->gather[h][b][2][l] = static_cast<std::uint8_t>(0x80u >> (i & 7));
            }
    return *plan;
}

namespace {

void DecipherPlain(const std::uint8_t* dest, const std::uint8_t* src, std::uint8_t* dst)
{
    std::uint8_t out[32] = {};
    for (std::uint32_t j = 0; j < 32; ++j) {
        std::uint32_t v = src[j];
        while (v) {
            const std::uint32_t bit = 7 - (31 - __builtin_clz(v));  // most significant set bit first
            v &= ~(0x80u >> bit);
            const std::uint32_t d = dest[j * 8 + bit];
            out[d >> 3] |= static_cast<std::uint8_t>(0x80u >> (d & 7));
        }
    }
    std::memcpy(dst, out, 32);
}

#ifdef CODEC_BSHF_SSSE3
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
__attribute__((target("ssse3"))) void DecipherSsse3(const std::uint8_t (*gather)[8][3][16], const std::uint8_t* src,
                                                    std::uint8_t* dst)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    for (int h = 0; h < 2; ++h) {
        __m128i acc = _mm_setzero_si128();
        for (int b = 0; b < 8; ++b) {
            const __m128i il = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather[h][b][0]));
            const __m128i ih = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather[h][b][1]));
            const __m128i sel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather[h][b][2]));
            const __m128i g = _mm_or_si128(_mm_shuffle_epi8(lo, il), _mm_shuffle_epi8(hi, ih));
            const __m128i on = _mm_cmpeq_epi8(_mm_and_si128(g, sel), sel);
            acc = _mm_or_si128(acc, _mm_and_si128(on, _mm_set1_epi8(static_cast<char>(1 << b))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * h), acc);
    }
}

bool HaveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

}  // namespace

void QRIBshfBuffer::DecipherTo(const std::uint8_t* src, std::uint8_t* dst)
{
    const std::uint32_t length = m_key.GetLength();
    if (length == 0) {
        std::memset(dst, 0, 32);
        return;
    }
    const std::uint32_t k = m_keyIndex < length ? m_keyIndex : 0;
    m_keyIndex = k + 1 == length ? 0 : k + 1;
    const Plan& plan = PlanFor(k);
#ifdef CODEC_BSHF_SSSE3
    if (HaveSsse3()) {
        DecipherSsse3(plan.gather, src, dst);
        return;
    }
#endif
    DecipherPlain(plan.dest, src, dst);
}

void QRIBshfBuffer::DecipherBlock() { DecipherTo(m_enciphered, m_deciphered); }

void QRIBshfBuffer::EncipherTo(const std::uint8_t* src, std::uint8_t* dst)
{
    const std::uint32_t length = m_key.GetLength();
    if (length == 0) {
        std::memset(dst, 0, 32);
        return;
    }
    const std::uint32_t k = m_keyIndex < length ? m_keyIndex : 0;
    m_keyIndex = k + 1 == length ? 0 : k + 1;
    const Plan& plan = PlanFor(k);
    std::uint8_t out[32] = {};
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t d = plan.dest[i];
        if (src[d >> 3] & (0x80u >> (d & 7)))
            out[i >> 3] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
    }
    std::memcpy(dst, out, 32);
}

namespace codec {

bool BshfEncipher(const char* pszPassword, const void* data, std::size_t n, std::vector<std::uint8_t>& out)
{
    QRIBshfBuffer* buf = new QRIBshfBuffer;
    if (!buf)
        return false;
    if (!buf->SetKey(pszPassword)) {
        delete buf;
        return false;
    }
    const std::uint8_t* src = static_cast<const std::uint8_t*>(data);
    const std::size_t blocks = (n + 31) / 32;
    const std::size_t base = out.size();
    out.resize(base + blocks * 32);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t plain[32] = {};
        const std::size_t k = n - b * 32 < 32 ? n - b * 32 : 32;
        std::memcpy(plain, src + b * 32, k);
        buf->EncipherTo(plain, out.data() + base + b * 32);
    }
    delete buf;
    return true;
}

}  // namespace codec
