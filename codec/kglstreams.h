// The stream host of QRISA-N: bit stream over an input stream, and the decoding contexts on it.
#pragma once

#include <cstdint>

#include "codec/bitinput.h"
#include "codec/inputstream.h"
#include "codec/qrisan_core.h"

namespace QRISA {

// Big-endian bit input over an SSystem::SInputStream, buffered 64 KiB at a time.
class KGLDecodeBitStream : public QSLObject
{
    QSL_DECLARE_CLASS(KGLDecodeBitStream)
public:
    KGLDecodeBitStream();
    ~KGLDecodeBitStream() override;
    KGLDecodeBitStream(const KGLDecodeBitStream&) = delete;
    KGLDecodeBitStream& operator=(const KGLDecodeBitStream&) = delete;

    void SetSource(SSystem::SInputStream* pSource) { m_pSource = pSource; }
    SSystem::SInputStream* GetSource() const { return m_pSource; }
    // Forgets buffered bits and bytes (bit count and unread count 0).
    void ResetInput()
    {
        m_bits.bitCount = 0;
        m_bits.unread = 0;
    }

    bool LoadWord();
    // The next n bits (1..32), first bit most significant; at the end, the bits gathered so far.
    std::uint32_t FetchBits(std::uint32_t n);

    codec::BitInput m_bits;
    std::uint32_t m_bufferSize = 0;
    std::uint8_t* m_buffer = nullptr;

private:
    SSystem::SInputStream* m_pSource = nullptr;
};

class KGLAbstractDecodeContext : public SSystem::SInputStream
{
    QSL_DECLARE_CLASS(KGLAbstractDecodeContext)
};

// Arithmetic decoder over a bit stream; owns the three phrase tables of the QRISA-N model.
class KGLQRISADecodeContext : public KGLAbstractDecodeContext
{
    QSL_DECLARE_CLASS(KGLQRISADecodeContext)
public:
    explicit KGLQRISADecodeContext(KGLDecodeBitStream* pBits) : m_pBits(pBits) {}
    ~KGLQRISADecodeContext() override;
    KGLQRISADecodeContext(const KGLQRISADecodeContext&) = delete;
    KGLQRISADecodeContext& operator=(const KGLQRISADecodeContext&) = delete;

    // Only the QRISA-N subclass decodes anything.
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;

    std::int32_t DecodeIndex(codec::SymbolModel& table);
    // code register = the first 32 bits, augend 0xFFFF, pad counter 0.
    void StartDecoder();

protected:
    struct Coder;
    friend struct Coder;
    KGLDecodeBitStream* m_pBits;
    std::uint32_t m_code = 0;
    std::uint32_t m_augend = 0xFFFF;
    std::uint32_t m_pad = 0;
    codec::SymbolModel* m_phrase = nullptr;  // three tables from the ordinary heap
};

class KGLQRISANDecodeContext : public KGLQRISADecodeContext
{
    QSL_DECLARE_CLASS(KGLQRISANDecodeContext)
public:
    explicit KGLQRISANDecodeContext(KGLDecodeBitStream* pBits) : KGLQRISADecodeContext(pBits) {}
    ~KGLQRISANDecodeContext() override;

    void StartQrisaN();
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;

private:
    codec::QrisaNState m_qn;
};

}  // namespace QRISA
