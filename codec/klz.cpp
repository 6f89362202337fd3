// KLZ's streaming decoder: LZ77 packets (literals, new matches, four repeat offsets) read bit
// by bit with adaptive probabilities through a range decoder into a window of bounded size.
#include "codec/klz.h"

#include <cstring>
#include <new>

#include "codec/klz_model.h"

QSL_IMPLEMENT_CLASS(codec::KlzInputStream, SSystem::SInputStream, "codec::KlzInputStream")

namespace codec {

using namespace klz;

// ---- decoder ----

KlzDecoder::~KlzDecoder()
{
    if (m_window && m_alloc)
        m_free(m_window);
    else if (m_window)
        ::operator delete(m_window, std::nothrow);
}

void KlzDecoder::Start(SSystem::SInputStream* source, Alloc alloc, Free free)
{
    m_source = source;
    m_alloc = alloc && free ? alloc : nullptr;
    m_free = free;
    m_started = m_window == nullptr;  // once per decoder
    m_fault = m_started ? Fault::None : Fault::Damaged;
}

bool KlzDecoder::Begin()
{
    m_begun = true;
    m_inPos = m_inEnd = 0;
    m_inEnded = false;
    m_pos = m_copied = 0;
    m_wpos = 0;
    m_pending = 0;
    std::uint8_t h[kKlzHeaderBytes];
    for (std::uint32_t i = 0; i < kKlzHeaderBytes; ++i) {
        if (m_inPos == m_inEnd && !Fill()) {
            m_fault = Fault::Damaged;
            return false;
        }
        h[i] = m_in[m_inPos++];
    }
    m_length = 0;
    for (int i = 7; i >= 0; --i)
        m_length = (m_length << 8) | h[kKlzHeaderLength + i];
    const std::uint32_t w = h[kKlzHeaderWindow] | (h[kKlzHeaderWindow + 1] << 8) | (h[kKlzHeaderWindow + 2] << 16) |
                            (static_cast<std::uint32_t>(h[kKlzHeaderWindow + 3]) << 24);
    if (w == 0 || w > kKlzMaxWindow) {
        m_fault = Fault::BadWindow;
        return false;
    }
    void* win = m_alloc ? m_alloc(w) : ::operator new(w, std::nothrow);
    if (!win) {
        m_fault = Fault::NoMemory;
        return false;
    }
    m_window = static_cast<std::uint8_t*>(win);
    m_windowSize = w;
    static_assert(sizeof(Model) <= sizeof(m_modelSpace), "model space");
    m_model = new (m_modelSpace) Model;
    m_model->Reset();
    if (!InitCoder()) {
        m_fault = Fault::Damaged;
        return false;
    }
    return true;
}

bool KlzDecoder::Fill()
{
    if (m_inEnded)
        return false;
    m_inPos = 0;
    m_inEnd = m_source ? m_source->Read(m_in, sizeof m_in) : 0;
    if (m_inEnd == 0)
        m_inEnded = true;
    return m_inEnd != 0;
}

// Range decoder over the decoder's input buffer; a read past the input marks it short, and
// the packet being decoded is then dropped. The unchecked form decodes a packet while the
// buffer holds more bytes than any packet takes (one per bit at most: a bit's probability
// shrinks the range by less than 2^8), so that it never refills.
constexpr std::uint32_t kUncheckedInput = 64;

template <bool kChecked>
struct KlzDecoder::BasicCoder
{
    std::uint32_t range, code;
    const std::uint8_t* in;
    std::uint32_t pos, end;
    bool shortInput;
    KlzDecoder* owner;

    std::uint8_t Byte()
    {
        if constexpr (kChecked) {
            if (pos == end && !owner->Refill(*this)) {
                shortInput = true;
                return 0;
            }
        }
        return in[pos++];
    }
    void Normalize()
    {
        while (range < kTop) {
            range <<= 8;
            code = (code << 8) | Byte();
        }
    }
    std::uint32_t Bit(std::uint16_t& p)
    {
        const std::uint32_t bound = (range >> kProbBits) * p;
        std::uint32_t bit;
        if (code < bound) {
            range = bound;
            p = static_cast<std::uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
            bit = 0;
        } else {
            code -= bound;
            range -= bound;
            p = static_cast<std::uint16_t>(p - (p >> kMoveBits));
            bit = 1;
        }
        Normalize();
        return bit;
    }
    // The same as Bit, with the choice made by masks instead of a branch (literal bits are
    // hard to predict).
    std::uint32_t BitMasked(std::uint16_t& p)
    {
        const std::uint32_t bound = (range >> kProbBits) * p;
        const std::uint32_t bit = code >= bound ? 1u : 0u;
        const std::uint32_t mask = 0u - bit;
        code -= bound & mask;
        range = (bound & ~mask) | ((range - bound) & mask);
        const std::uint32_t q = p;
        p = static_cast<std::uint16_t>(bit ? q - (q >> kMoveBits) : q + (((1u << kProbBits) - q) >> kMoveBits));
        Normalize();
        return bit;
    }
    std::uint32_t Direct(int bits)
    {
        std::uint32_t v = 0;
        while (bits--) {
            range >>= 1;
            std::uint32_t b = code >= range ? 1u : 0u;
            if (b)
                code -= range;
            v = (v << 1) | b;
            Normalize();
        }
        return v;
    }
    std::uint32_t Tree(std::uint16_t* probs, int bits)
    {
        std::uint32_t m = 1;
        for (int i = 0; i < bits; ++i)
            m = (m << 1) | Bit(probs[m]);
        return m - (1u << bits);
    }
    std::uint32_t ReverseTree(std::uint16_t* probs, int bits)
    {
        std::uint32_t m = 1, v = 0;
        for (int i = 0; i < bits; ++i) {
            const std::uint32_t b = Bit(probs[m]);
            m = (m << 1) | b;
            v |= b << i;
        }
        return v;
    }
    std::uint32_t Len(LenModel& m, int ps)
    {
        if (!Bit(m.choice))
            return kMinLen + Tree(m.low[ps], 3);
        if (!Bit(m.choice2))
            return kMinLen + 8 + Tree(m.mid[ps], 3);
        return kMinLen + 16 + Tree(m.high, 8);
    }
};

bool KlzDecoder::Refill(Coder& rd)
{
    if (!Fill())
        return false;
    rd.pos = m_inPos;
    rd.end = m_inEnd;
    return true;
}

bool KlzDecoder::InitCoder()
{
    // The first byte of the code is always zero (the coder's empty cache).
    std::uint8_t b[5];
    for (int i = 0; i < 5; ++i) {
        if (m_inPos == m_inEnd && !Fill())
            return false;
        b[i] = m_in[m_inPos++];
    }
    if (b[0] != 0)
        return false;
    m_code = (std::uint32_t(b[1]) << 24) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 8) | b[4];
    m_range = 0xFFFFFFFFu;
    return true;
}

// Decodes one packet: a literal goes to the window and to out[got++], a copy's length to
// m_pending. False (and failed for good) on a fault; the packet is then dropped.
template <bool kChecked>
bool KlzDecoder::DecodeOne(BasicCoder<kChecked>& io, std::uint8_t* out, std::uint32_t& got)
{
    // A copy of the coder the compiler can keep in registers (the unchecked one never lets
    // its address out).
    BasicCoder<kChecked> rd = io;
    Model& m = *m_model;
    const int ps = static_cast<int>(m_pos & (kPosStates - 1));
    const std::uint32_t ws = m_windowSize;
    const int s = m.state;
    std::uint32_t len = 0;
    if (!rd.Bit(m.isMatch[s][ps])) {
        const std::uint8_t prev = m_pos ? m_window[(m_wpos ? m_wpos : ws) - 1] : 0;
        std::uint16_t* probs = m.lit[prev >> 5];
        std::uint32_t sym = 1;
        if (s >= 7) {
            if (m.rep[0] >= m_pos || m.rep[0] >= ws)
                return Fail();
            const std::uint32_t dist = m.rep[0] + 1;
            // While the bits agree with the byte at the last distance, its bit picks the
            // probability (at 0x100 + (bit << 8) + sym); from the first that differs, the
            // plain tree's (offs drops to 0).
            std::uint32_t matchByte = m_window[m_wpos >= dist ? m_wpos - dist : m_wpos + ws - dist];
            std::uint32_t offs = 0x100;
            while (sym < 0x100) {
                matchByte <<= 1;
                const std::uint32_t matchBit = matchByte & offs;
                const std::uint32_t b = rd.BitMasked(probs[offs + matchBit + sym]);
                sym = (sym << 1) | b;
                offs &= b ? matchBit : ~matchBit;
            }
        }
        while (sym < 0x100)
            sym = (sym << 1) | rd.BitMasked(probs[sym]);
        if (rd.shortInput)
            return Fail();
        m_window[m_wpos] = static_cast<std::uint8_t>(sym);
        out[got++] = static_cast<std::uint8_t>(sym);
        if (++m_wpos == ws)
            m_wpos = 0;
        ++m_pos;
        m.state = AfterLiteral(s);
        io = rd;
        return true;
    }
    if (!rd.Bit(m.isRep[s])) {
        len = rd.Len(m.len, ps);
        const std::uint32_t slot = rd.Tree(m.slot[LenState(len)], 6);
        std::uint32_t dist0 = slot;
        if (slot >= 4) {
            const int footer = static_cast<int>(slot >> 1) - 1;
            dist0 = (2u | (slot & 1)) << footer;
            if (slot < kEndSlotTree) {
                dist0 += rd.ReverseTree(m.footers[slot], footer);
            } else {
                dist0 += rd.Direct(footer - kAlignBits) << kAlignBits;
                dist0 += rd.ReverseTree(m.align, kAlignBits);
            }
        }
        m.rep[3] = m.rep[2];
        m.rep[2] = m.rep[1];
        m.rep[1] = m.rep[0];
        m.rep[0] = dist0;
        m.state = AfterMatch(s);
    } else if (!rd.Bit(m.isRep0[s])) {
        if (!rd.Bit(m.isRep0Long[s][ps])) {
            len = 1;
            m.state = AfterShortRep(s);
        } else {
            len = rd.Len(m.repLen, ps);
            m.state = AfterRep(s);
        }
    } else {
        std::uint32_t d;
        if (!rd.Bit(m.isRep1[s])) {
            d = m.rep[1];
        } else if (!rd.Bit(m.isRep2[s])) {
            d = m.rep[2];
            m.rep[2] = m.rep[1];
        } else {
            d = m.rep[3];
            m.rep[3] = m.rep[2];
            m.rep[2] = m.rep[1];
        }
        m.rep[1] = m.rep[0];
        m.rep[0] = d;
        len = rd.Len(m.repLen, ps);
        m.state = AfterRep(s);
    }
    // A copy reaches only bytes decoded and still in the window, and ends with the content.
    if (rd.shortInput || m.rep[0] >= m_pos || m.rep[0] >= ws || len > m_length - m_pos)
        return Fail();
    m_pending = len;
    io = rd;
    return true;
}

bool KlzDecoder::Fail()
{
    // The model is left part-updated: a failed decoder never decodes again.
    m_fault = Fault::Damaged;
    return false;
}

// Copies up to n bytes of the current match to the window and to out.
void KlzDecoder::CopyMatch(std::uint8_t* out, std::uint32_t n)
{
    const std::uint32_t ws = m_windowSize;
    const std::uint32_t dist = m_model->rep[0] + 1;
    std::uint32_t src = m_wpos >= dist ? m_wpos - dist : m_wpos + ws - dist;
    std::uint32_t k = m_pending < n ? m_pending : n;
    m_pending -= k;
    m_pos += k;
    std::uint8_t* w = m_window;
    if (src + k <= ws && m_wpos + k <= ws) {
        std::uint8_t* dst = w + m_wpos;
        const std::uint8_t* from = w + src;
        if (dist >= k) {
            // The source may lie after the destination (a distance near the window's size):
            // the copy reads the window's old bytes either way.
            std::memmove(dst, from, k);
        } else {
            for (std::uint32_t i = 0; i < k; ++i)
                dst[i] = from[i];
        }
        std::memcpy(out, dst, k);
        m_wpos += k;
        if (m_wpos == ws)
            m_wpos = 0;
        return;
    }
    while (k--) {
        const std::uint8_t b = w[src];
        w[m_wpos] = b;
        *out++ = b;
        if (++src == ws)
            src = 0;
        if (++m_wpos == ws)
            m_wpos = 0;
    }
}

std::uint32_t KlzDecoder::Read(void* buffer, std::uint32_t n)
{
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t got = 0;
    if (!m_started || m_fault != Fault::None || (!m_begun && !Begin()))
        return 0;
    Coder rd{m_range, m_code, m_in, m_inPos, m_inEnd, false, this};
    while (got < n) {
        if (m_pending) {
            const std::uint32_t before = m_pending < n - got ? m_pending : n - got;
            CopyMatch(out + got, n - got);
            got += before;
            continue;
        }
        if (m_pos >= m_length)
            break;
        if (rd.end - rd.pos >= kUncheckedInput) {
            // Packets while the buffer holds enough and no copy is pending.
            BasicCoder<false> fast{rd.range, rd.code, rd.in, rd.pos, rd.end, false, this};
            bool ok;
            do
                ok = DecodeOne(fast, out, got);
            while (ok && got < n && !m_pending && m_pos < m_length && fast.end - fast.pos >= kUncheckedInput);
            rd.range = fast.range;
            rd.code = fast.code;
            rd.pos = fast.pos;
            if (!ok)
                break;
        } else if (!DecodeOne(rd, out, got)) {
            break;
        }
    }
    m_range = rd.range;
    m_code = rd.code;
    m_inPos = rd.pos;
    m_inEnd = rd.end;
    m_copied = m_pos;
    return got;
}

}  // namespace codec
