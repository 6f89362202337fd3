// Stream host of QRISA-N: bit stream, arithmetic decoding with end padding, model driver.
#include "codec/kglstreams.h"

#include "codec/arith_coder.h"
#include "codec/stubs.h"

QSL_IMPLEMENT_CLASS(QRISA::KGLDecodeBitStream, QSLObject, "QRISA::KGLDecodeBitStream")
QSL_IMPLEMENT_CLASS(QRISA::KGLAbstractDecodeContext, SSystem::SInputStream, "QRISA::KGLAbstractDecodeContext")
QSL_IMPLEMENT_CLASS(QRISA::KGLQRISADecodeContext, QRISA::KGLAbstractDecodeContext, "QRISA::KGLQRISADecodeContext")
QSL_IMPLEMENT_CLASS(QRISA::KGLQRISANDecodeContext, QRISA::KGLQRISADecodeContext, "KGLQRISANDecodeContext")

namespace {
constexpr std::uint32_t kBufferSize = 65536;

void* StubAlloc(std::size_t n) { return qsl_stub_malloc(n); }
void StubFree(void* p) { qsl_stub_free(p); }
}  // namespace

namespace QRISA {

KGLDecodeBitStream::KGLDecodeBitStream()
{
    m_buffer = static_cast<std::uint8_t*>(qsl_stub_malloc(kBufferSize));
    m_bufferSize = m_buffer ? kBufferSize : 0;
}

KGLDecodeBitStream::~KGLDecodeBitStream()
{
    if (m_buffer)
        qsl_stub_free(m_buffer);
}

bool KGLDecodeBitStream::LoadWord()
{
    return m_bits.LoadWord(m_buffer, m_bufferSize, [this](std::uint8_t* b, std::uint32_t n) -> std::uint32_t {
        if (!m_pSource)
            return 0;
        const std::uint32_t got = m_pSource->Read(b, n);
        return got > n ? n : got;
    });
}

std::uint32_t KGLDecodeBitStream::FetchBits(std::uint32_t n)
{
    std::uint32_t v = 0;
    while (n > 0) {
        if (m_bits.bitCount == 0 && !LoadWord())
            return v;
        const std::uint32_t k = n < m_bits.bitCount ? n : m_bits.bitCount;
        v = (k == 32 ? 0 : v << k) | m_bits.Take(k);
        n -= k;
    }
    return v;
}

KGLQRISADecodeContext::~KGLQRISADecodeContext()
{
    if (m_phrase)
        qsl_stub_free(m_phrase);
}

std::uint32_t KGLQRISADecodeContext::Read(void*, std::uint32_t) { return 0; }

void KGLQRISADecodeContext::StartDecoder()
{
    m_code = m_pBits ? m_pBits->FetchBits(32) : 0;
    m_augend = 0xFFFF;
    m_pad = 0;
}

// The arithmetic decoder's registers and the bit stream's bit input as locals of the
// decoding loop; stored back by Save.
struct KGLQRISADecodeContext::Coder
{
    std::uint32_t code;
    std::uint32_t augend;
    std::uint32_t pad;
    codec::BitInput bits;
    KGLQRISADecodeContext* host;

    explicit Coder(KGLQRISADecodeContext& c) : host(&c) { Reload(); }
    void Save()
    {
        host->m_code = code;
        host->m_augend = augend;
        host->m_pad = pad;
        if (host->m_pBits)
            host->m_pBits->m_bits = bits;
    }
    void Reload()
    {
        code = host->m_code;
        augend = host->m_augend;
        pad = host->m_pad;
        bits = host->m_pBits ? host->m_pBits->m_bits : codec::BitInput();
    }

    bool Load()
    {
        KGLDecodeBitStream* b = host->m_pBits;
        b->m_bits = bits;
        const bool ok = b->LoadWord();
        bits = b->m_bits;
        return ok;
    }

    // The step both hosts share (see ArithDecodeIndex).
    QN_ALWAYS_INLINE std::int32_t DecodeIndex(codec::SymbolModel& table)
    {
        if (!host->m_pBits)
            return -1;
        return codec::ArithDecodeIndex(table, code, augend, pad, bits, [this] { return Load(); });
    }
    QN_ALWAYS_INLINE std::int32_t DecodeIndexAside(codec::SymbolModel& table) { return DecodeIndex(table); }
};

std::int32_t KGLQRISADecodeContext::DecodeIndex(codec::SymbolModel& table)
{
    return codec::DecodeIndexThrough<Coder>(*this, table);
}

KGLQRISANDecodeContext::~KGLQRISANDecodeContext() { m_qn.Free(StubFree, false); }

void KGLQRISANDecodeContext::StartQrisaN()
{
    m_qn.ready = false;
    if (!m_phrase)
        m_phrase = static_cast<codec::SymbolModel*>(qsl_stub_malloc(sizeof(codec::SymbolModel) * 3));
    m_qn.phrase = m_phrase;
    if (!m_qn.Allocate(StubAlloc, false))
        return;
    m_qn.Reset();
    StartDecoder();
}

std::uint32_t KGLQRISANDecodeContext::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    return codec::QrisaNReadThrough<Coder>(*this, m_qn, ptrBuffer, nBytes);
}

}  // namespace QRISA
