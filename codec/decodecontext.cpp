// QRISADecodeContext: raw input buffering, BSHF deciphering and the kit host of QRISA-N.
#include "codec/decodecontext.h"

#include <cstring>
#include <new>

#include "codec/arith_coder.h"
#include "kit/memory.h"

// Pulls raw bytes from a file or from another context and turns them into decoded bytes in
// whichever mode was started last. Read picks the mode's reader, and both modes refill the same
// raw buffer through ReadRawBytes and track it with the position and unread count in m_bits.
// Contexts chain because ReadRawBytes calls the preceding context's Read. The source has to be set
// before StartQrisaN, which already consumes input to seed the arithmetic decoder.
QSL_IMPLEMENT_CLASS(QRISADecodeContext, QSLObject, "QRISADecodeContext")

namespace {
constexpr std::uint32_t kRawSize = 65536;

void* KitAlloc(std::size_t n) { return kit::Allocate(n); }
void KitFree(void* p) { kit::Free(p); }
}  // namespace

QRISADecodeContext::QRISADecodeContext()
{
    m_raw = static_cast<std::uint8_t*>(kit::Allocate(kRawSize));
    // The size stays 0 without a buffer; both modes test m_raw before they decode.
    m_rawSize = m_raw ? kRawSize : 0;
}

QRISADecodeContext::~QRISADecodeContext()
{
    m_qn.Free(KitFree, true);
    delete m_pBshf;
    kit::Free(m_raw);
}

std::uint32_t QRISADecodeContext::ReadRawBytes(void* ptrBuffer, std::uint32_t nBytes)
{
    std::uint32_t got = 0;
    if (m_pFile) {
        got = m_pFile->Read(ptrBuffer, nBytes);
    } else if (m_pPrev) {
        got = m_pPrev->Read(ptrBuffer, nBytes);  // its busy flag breaks a cycle of contexts
    }
    // The count becomes the unread length of the raw buffer, so a source that reports more than
    // was asked must not push it past the end.
    return got > nBytes ? nBytes : got;
}

void QRISADecodeContext::SetSourceFile(QSLFileObject* pFile)
{
    m_pFile = pFile;
    // Passing null leaves a preceding context in place; only a real file replaces it.
    if (pFile)
        m_pPrev = nullptr;
}

void QRISADecodeContext::SetPrecedingContext(QRISADecodeContext* pContext)
{
    m_pPrev = pContext == this ? nullptr : pContext;
    if (m_pPrev)
        m_pFile = nullptr;
}

std::uint32_t QRISADecodeContext::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    // In a cycle A to B to A, the inner call on A returns 0, which B takes as the end of its
    // input.
    if (m_busy)
        return 0;
    m_busy = true;
    std::uint32_t r = 0;
    if (m_mode == Mode::Bshf)
        r = ReadBshf(ptrBuffer, nBytes);
    else if (m_mode == Mode::QrisaN)
        r = ReadQrisaN(ptrBuffer, nBytes);
    m_busy = false;
    return r;
}

// ---- BSHF mode -------------------------------------------------------------------------

void QRISADecodeContext::StartBshf(const char* pszPassword)
{
    if (!m_pBshf)
        m_pBshf = new QRIBshfBuffer;  // null when memory runs out: the mode then yields nothing
    m_mode = Mode::Bshf;
    // 32 marks the deciphered block as used up, so the first read fetches a new one.
    m_outPos = 32;
    m_rawEnded = false;
    // Without its key the buffer is dropped, and ReadBshf then returns 0.
    if (m_pBshf && !m_pBshf->SetKey(pszPassword)) {
        delete m_pBshf;
        m_pBshf = nullptr;
    }
}

std::uint32_t QRISADecodeContext::ReadBshf(void* ptrBuffer, std::uint32_t nBytes)
{
    if (!m_pBshf || !m_raw)
        return 0;
    std::uint8_t* dst = static_cast<std::uint8_t*>(ptrBuffer);
    std::uint32_t done = 0;
    while (done < nBytes) {
        // Leftovers go out first: after a read of 10 bytes, a read of 40 takes the remaining 22
        // here and 18 from the next block.
        if (m_outPos < 32) {
            std::uint32_t k = 32 - m_outPos;
            if (k > nBytes - done)
                k = nBytes - done;
            std::memcpy(dst + done, m_pBshf->m_deciphered + m_outPos, k);
            m_outPos += k;
            done += k;
            continue;
        }
        if (m_rawEnded)
            break;
        if (m_bits.unread >= 32 && nBytes - done >= 32) {
            // A whole block both in and out: decipher in place of the caller's bytes.
            m_pBshf->DecipherTo(m_bits.pos, dst + done);
            m_bits.pos += 32;
            m_bits.unread -= 32;
            done += 32;
            continue;
        }
        std::uint32_t got = 0;
        // A block may straddle two refills: with 20 bytes unread, those are copied, the buffer is
        // refilled and 12 more follow.
        while (got < 32) {
            if (m_bits.unread == 0) {
                const std::uint32_t r = ReadRawBytes(m_raw, m_rawSize);
                if (r == 0) {
                    // An incomplete last block is dropped, so 70 raw bytes give 64. The flag holds
                    // until the next StartBshf.
                    m_rawEnded = true;
                    return done;
                }
                m_bits.pos = m_raw;
                m_bits.unread = r;
            }
            std::uint32_t k = 32 - got;
            if (k > m_bits.unread)
                k = m_bits.unread;
            std::memcpy(m_pBshf->m_enciphered + got, m_bits.pos, k);
            m_bits.pos += k;
            m_bits.unread -= k;
            got += k;
        }
        m_pBshf->DecipherBlock();
        m_outPos = 0;
    }
    return done;
}

// ---- QRISA-N mode -----------------------------------------------------------------------

// The arithmetic decoder's registers as locals of the decoding loop; stored back by Save.
struct QRISADecodeContext::Coder
{
    std::uint32_t code;
    std::uint32_t augend;
    std::uint32_t pad;
    codec::BitInput bits;
    QRISADecodeContext* host;

    explicit Coder(QRISADecodeContext& c) : host(&c) { Reload(); }
    // FetchBits works on the host's own registers, so using it while a Coder is live needs Save
    // before and Reload after.
    void Save()
    {
        host->m_code = code;
        host->m_augend = augend;
        host->m_pad = pad;
        host->m_bits = bits;
    }
    void Reload()
    {
        code = host->m_code;
        augend = host->m_augend;
        pad = host->m_pad;
        bits = host->m_bits;
    }

    bool Load()
    {
        codec::BitInput b = bits;  // only the copy's address leaves the loop
        const bool ok = host->LoadWordInto(b);
        bits = b;
        return ok;
    }

    // The step both hosts share (see ArithDecodeIndex).
    QN_ALWAYS_INLINE std::int32_t DecodeIndex(codec::SymbolModel& table)
    {
        return codec::ArithDecodeIndex(table, code, augend, pad, bits, [this] { return Load(); });
    }
    QN_ALWAYS_INLINE std::int32_t DecodeIndexAside(codec::SymbolModel& table) { return DecodeIndex(table); }
};

bool QRISADecodeContext::LoadWordInto(codec::BitInput& bits)
{
    return bits.LoadWord(m_raw, m_rawSize, [this](std::uint8_t* b, std::uint32_t n) { return ReadRawBytes(b, n); });
}

bool QRISADecodeContext::LoadWord() { return LoadWordInto(m_bits); }

// Gathers bits most significant first: with 5 left in the register, a request for 12 takes those
// 5, loads a word, shifts them up by 7 and adds 7 more. A failed load puts the register and count
// back and returns 0, which looks the same as zero bits.
std::uint32_t QRISADecodeContext::FetchBits(std::uint32_t n)
{
    const std::uint32_t savedCount = m_bits.bitCount, savedReg = m_bits.bitReg;
    std::uint32_t v = 0;
    while (n > 0) {
        if (m_bits.bitCount == 0 && !LoadWord()) {
            m_bits.bitCount = savedCount;
            m_bits.bitReg = savedReg;
            return 0;
        }
        const std::uint32_t k = n < m_bits.bitCount ? n : m_bits.bitCount;
        // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for a whole
        // word.
        v = (k == 32 ? 0 : v << k) | m_bits.Take(k);
        n -= k;
    }
    return v;
}

std::int32_t QRISADecodeContext::DecodeIndex(codec::SymbolModel& table)
{
    return codec::DecodeIndexThrough<Coder>(*this, table);
}

void QRISADecodeContext::StartQrisaN()
{
    m_mode = Mode::QrisaN;
    // Cleared before the steps that can fail, so a failed restart does not keep the ready state of
    // an earlier one.
    m_qn.ready = false;
    if (!m_raw || !m_qn.Allocate(KitAlloc, true))
        return;
    m_qn.Reset();
    m_code = FetchBits(32);
    m_augend = 0xFFFF;
    m_pad = 0;
}

std::uint32_t QRISADecodeContext::ReadQrisaN(void* ptrBuffer, std::uint32_t nBytes)
{
    return codec::QrisaNReadThrough<Coder>(*this, m_qn, ptrBuffer, nBytes);
}
