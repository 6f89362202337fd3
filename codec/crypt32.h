// Crypt32: the password cipher on 32-bit words, its key schedule and its deciphering stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/inputstream.h"

namespace QRISA {

// Key and block state of a Crypt32 stream; a plain record embedded in the stream classes.
struct KGLSimpleCrypt32Context
{
    static const QSLClassInfo classInfo;

    std::uint8_t m_block[32] = {};  // eight little-endian words being collected
    std::uint8_t m_key[32] = {};    // eight little-endian key words
    std::uint32_t m_passwordCrc = 0;
    std::uint32_t m_multiplier = 0;  // deciphering multiplier
    std::uint32_t m_fill = 0;        // bytes collected in m_block
    SSystem::SInputStream* m_pStream = nullptr;

    // Keys the cipher from a UTF-16 password (null = none): sets key, password CRC and fill.
    void DeriveKey(const char16_t* pwszPassword);
    void SetMultiplier(std::uint32_t m) { m_multiplier = m; }
    std::uint32_t GetPasswordCrc() const { return m_passwordCrc; }
};

// Deciphers the bytes of its source, reading it 512 bytes at a time.
class KGLDecrypt32InputStream : public SSystem::SInputStream, public KGLSimpleCrypt32Context
{
    QSL_DECLARE_CLASS(KGLDecrypt32InputStream)
public:
    explicit KGLDecrypt32InputStream(SSystem::SInputStream* pSource);
    bool IsKindOf(const QSLClassInfo* pClass) const override;
    // For KGLSimpleCrypt32Context::classInfo the result is the embedded record, reinterpreted;
    // use Crypt32ContextOf to get it typed.
    QSLObject* DynamicCast(const QSLClassInfo* pClass) override;
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;

private:
    void DecipherWords(std::uint32_t words);

    std::uint8_t m_out[544];
    std::uint32_t m_outCount = 0;
    std::uint32_t m_outPos = 0;
    bool m_ended = false;
};

KGLSimpleCrypt32Context* Crypt32ContextOf(QSLObject* p);

}  // namespace QRISA

namespace codec {

// The password as the cipher is keyed with it: narrow text (the system code page, 932)
// widened to UTF-16; null or empty gives an empty password. False, with out empty, when the
// text cannot be converted: a key derived from anything else would not be the password's.
bool Crypt32WidenPassword(const char* password, std::u16string& out);

// The key bytes and password CRC that DeriveKey produces for a password.
void Crypt32DeriveKey(const char16_t* pwszPassword, std::uint8_t key[32], std::uint32_t& passwordCrc);

// Multiplicative inverse of an odd number modulo 2^32.
std::uint32_t Crypt32Inverse(std::uint32_t odd);

// Enciphers data for a reader whose deciphering multiplier is decMultiplier (odd): the data is
// padded with zero bytes to whole words, then each block word k becomes
// (word XOR key word k) * inverse(decMultiplier). Appends to out.
void Crypt32Encipher(const std::uint8_t key[32], std::uint32_t decMultiplier, const void* data,
                     std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace codec
