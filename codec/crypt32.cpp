// Crypt32 key schedule, deciphering stream and the writer's enciphering.
#include "codec/crypt32.h"

#include <cstring>

#include "codec/crc32.h"
#include "codec/settings.h"
#include "kit/bytes.h"
#include "platform/codepage.h"

const QSLClassInfo QRISA::KGLSimpleCrypt32Context::classInfo = { "QRISA::KGLSimpleCrypt32Context", nullptr,
                                                                   nullptr };
QSL_IMPLEMENT_CLASS(QRISA::KGLDecrypt32InputStream, SSystem::SInputStream, "QRISA::KGLDecrypt32InputStream")

namespace {

// Each UTF-16 unit by itself as UTF-8 (surrogate halves become 3-byte sequences).
std::vector<std::uint8_t> PasswordBytes(const char16_t* pw)
{
    std::vector<std::uint8_t> b;
    if (!pw)
        return b;
    for (; *pw; ++pw) {
        std::uint32_t u = *pw;
        if (u < 0x80) {
            b.push_back(std::uint8_t(u));
        } else if (u < 0x800) {
            b.push_back(std::uint8_t(0xC0 | (u >> 6)));
            b.push_back(std::uint8_t(0x80 | (u & 0x3F)));
        } else {
            b.push_back(std::uint8_t(0xE0 | (u >> 12)));
            b.push_back(std::uint8_t(0x80 | ((u >> 6) & 0x3F)));
            b.push_back(std::uint8_t(0x80 | (u & 0x3F)));
        }
    }
    return b;
}

}  // namespace

namespace codec {

void Crypt32DeriveKey(const char16_t* pwszPassword, std::uint8_t key[32], std::uint32_t& passwordCrc)
{
    std::vector<std::uint8_t> b = PasswordBytes(pwszPassword);
    const std::size_t count = b.size();
    passwordCrc = count ? Crc32(b.data(), count) : 0;
    std::memset(key, 0, 32);
    for (std::size_t i = 0; i < count; ++i)
        key[i % 32] ^= std::uint8_t(~b[i]);
    if (count > 0) {
        std::size_t j = count % 32, pos = 0;
        std::uint8_t m = kCrypt32StartMultiplier;
        while (j < 32) {
            key[j] ^= std::uint8_t(m * std::uint8_t(~b[pos]));
            ++j;
            if (++pos == count) {
                pos = 0;
                m = std::uint8_t(m * kCrypt32MultiplierStep + kCrypt32MultiplierIncrement);
            }
        }
    }
}

std::uint32_t Crypt32Inverse(std::uint32_t odd)
{
    std::uint32_t x = odd;  // correct to 3 bits; each step doubles the correct bits
    for (int i = 0; i < 5; ++i)
        x *= 2u - odd * x;
    return x;
}

void Crypt32Encipher(const std::uint8_t key[32], std::uint32_t decMultiplier, const void* data, std::size_t n,
                     std::vector<std::uint8_t>& out)
{
    const std::uint32_t enc = Crypt32Inverse(decMultiplier | 1u);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(data);
    const std::size_t words = (n + 3) / 4;
    const std::size_t base = out.size();
    out.resize(base + words * 4, 0);
    std::uint8_t* dst = out.data() + base;
    if (n)
        std::memcpy(dst, src, n);
    for (std::size_t w = 0; w < words; ++w)
        kit::StoreLE32(dst + 4 * w, (kit::LoadLE32(dst + 4 * w) ^ kit::LoadLE32(key + 4 * (w % 8))) * enc);
}

bool Crypt32WidenPassword(const char* password, std::u16string& out)
{
    out.clear();
    if (!password || !*password)
        return true;
    const int need = plat::AnsiToWide(password, -1, nullptr, 0);
    if (need <= 0)
        return false;
    out.assign(static_cast<std::size_t>(need), u'\0');
    if (plat::AnsiToWide(password, -1, &out[0], need) != need) {
        out.clear();
        return false;
    }
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return true;
}

}  // namespace codec

namespace QRISA {

void KGLSimpleCrypt32Context::DeriveKey(const char16_t* pwszPassword)
{
    codec::Crypt32DeriveKey(pwszPassword, m_key, m_passwordCrc);
    m_fill = 0;
}

KGLSimpleCrypt32Context* Crypt32ContextOf(QSLObject* p)
{
    return p ? reinterpret_cast<KGLSimpleCrypt32Context*>(p->DynamicCast(&KGLSimpleCrypt32Context::classInfo))
             : nullptr;
}

KGLDecrypt32InputStream::KGLDecrypt32InputStream(SSystem::SInputStream* pSource)
{
    m_pStream = pSource;
}

bool KGLDecrypt32InputStream::IsKindOf(const QSLClassInfo* pClass) const
{
    return pClass == &KGLSimpleCrypt32Context::classInfo || SSystem::SInputStream::IsKindOf(pClass);
}

QSLObject* KGLDecrypt32InputStream::DynamicCast(const QSLClassInfo* pClass)
{
    if (pClass == &KGLSimpleCrypt32Context::classInfo)
        return reinterpret_cast<QSLObject*>(static_cast<KGLSimpleCrypt32Context*>(this));
    return SSystem::SInputStream::DynamicCast(pClass);
}

// Deciphers the first `words` words of the block and appends them to the output buffer.
void KGLDecrypt32InputStream::DecipherWords(std::uint32_t words)
{
    std::uint8_t* dst = m_out + m_outCount;
    const std::uint32_t mul = m_multiplier;
    for (std::uint32_t k = 0; k < words; ++k)
        kit::StoreLE32(dst + 4 * k, (kit::LoadLE32(m_block + 4 * k) * mul) ^ kit::LoadLE32(m_key + 4 * k));
    m_outCount += 4 * words;
    m_fill = 0;
}

std::uint32_t KGLDecrypt32InputStream::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    std::uint8_t* dst = static_cast<std::uint8_t*>(ptrBuffer);
    std::uint32_t done = 0;
    while (done < nBytes) {
        if (m_outPos < m_outCount) {
            std::uint32_t k = m_outCount - m_outPos;
            if (k > nBytes - done)
                k = nBytes - done;
            std::memcpy(dst + done, m_out + m_outPos, k);
            m_outPos += k;
            done += k;
            continue;
        }
        if (m_ended || !m_pStream)
            break;
        std::uint8_t scratch[512];
        std::uint32_t got = m_pStream->Read(scratch, sizeof scratch);
        if (got > sizeof scratch)
            got = sizeof scratch;
        if (got == 0)
            m_ended = true;
        m_outCount = 0;
        m_outPos = 0;
        const std::uint8_t* s = scratch;
        while (got > 0) {
            if (m_fill == 0 && got >= 32) {
                std::memcpy(m_block, s, 32);
                DecipherWords(8);
                s += 32;
                got -= 32;
                continue;
            }
            std::uint32_t k = 32 - m_fill;
            if (k > got)
                k = got;
            std::memcpy(m_block + m_fill, s, k);
            m_fill += k;
            s += k;
            got -= k;
            if (m_fill == 32)
                DecipherWords(8);
        }
        if (m_ended && m_fill > 0) {
            std::memset(m_block + m_fill, 0, 32 - m_fill);
            DecipherWords((m_fill + 3) / 4);
        }
    }
    return done;
}

}  // namespace QRISA
