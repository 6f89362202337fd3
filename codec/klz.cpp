// KLZ: LZ77 packets (literals, new matches, four repeat offsets) coded bit by bit with
// adaptive probabilities by a carry-propagating range coder; the encoder and the decoder
// share the model below, so every fact about the code is written once.
#include "codec/klz.h"

#include <algorithm>
#include <cstring>
#include <new>

QSL_IMPLEMENT_CLASS(codec::KlzInputStream, SSystem::SInputStream, "codec::KlzInputStream")

namespace codec {
namespace {

constexpr int kProbBits = 11;
constexpr std::uint16_t kProbInit = 1u << (kProbBits - 1);
constexpr int kMoveBits = 5;
constexpr std::uint32_t kTop = 1u << 24;

constexpr int kStates = 12;
constexpr int kPosStates = 4;    // context of the low two bits of the position
constexpr int kLitContexts = 8;  // context of the previous byte's top three bits
constexpr std::uint32_t kMinLen = 2;
constexpr std::uint32_t kMaxLen = 273;
constexpr int kLenStates = 4;
constexpr int kEndSlotTree = 14;  // slots below take their footer bits through a model
constexpr int kAlignBits = 4;

// State after a packet: below 7 the last packet was a literal.
int AfterLiteral(int s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }
int AfterMatch(int s) { return s < 7 ? 7 : 10; }
int AfterRep(int s) { return s < 7 ? 8 : 11; }
int AfterShortRep(int s) { return s < 7 ? 9 : 11; }

struct LenModel
{
    std::uint16_t choice, choice2;
    std::uint16_t low[kPosStates][8], mid[kPosStates][8], high[256];
};

}  // namespace

struct KlzDecoder::Model
{
    std::uint16_t isMatch[kStates][kPosStates];
    std::uint16_t isRep[kStates], isRep0[kStates], isRep1[kStates], isRep2[kStates];
    std::uint16_t isRep0Long[kStates][kPosStates];
    std::uint16_t lit[kLitContexts][0x300];
    std::uint16_t slot[kLenStates][64];
    std::uint16_t footers[kEndSlotTree][32];
    std::uint16_t align[1 << kAlignBits];
    LenModel len, repLen;
    std::uint32_t rep[4];
    int state;

    void Reset()
    {
        std::uint16_t* p = &isMatch[0][0];
        std::uint16_t* end = reinterpret_cast<std::uint16_t*>(&rep[0]);
        for (; p < end; ++p)
            *p = kProbInit;
        rep[0] = rep[1] = rep[2] = rep[3] = 0;
        state = 0;
    }
};

namespace {

using Model = KlzDecoder::Model;

std::uint32_t SlotOf(std::uint32_t dist0)
{
    if (dist0 < 4)
        return dist0;
    int top = 31;
    while (!(dist0 >> top))
        --top;
    return static_cast<std::uint32_t>(top * 2) + ((dist0 >> (top - 1)) & 1);
}

// ---- encoder ----

class RangeEncoder
{
public:
    explicit RangeEncoder(std::vector<std::uint8_t>& out) : m_out(out) {}
    void Bit(std::uint16_t& p, std::uint32_t bit)
    {
        const std::uint32_t bound = (m_range >> kProbBits) * p;
        if (!bit) {
            m_range = bound;
            p = static_cast<std::uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
        } else {
            m_low += bound;
            m_range -= bound;
            p = static_cast<std::uint16_t>(p - (p >> kMoveBits));
        }
        while (m_range < kTop) {
            m_range <<= 8;
            ShiftLow();
        }
    }
    void Direct(std::uint32_t value, int bits)
    {
        while (bits--) {
            m_range >>= 1;
            if ((value >> bits) & 1)
                m_low += m_range;
            while (m_range < kTop) {
                m_range <<= 8;
                ShiftLow();
            }
        }
    }
    void Tree(std::uint16_t* probs, int bits, std::uint32_t value)
    {
        std::uint32_t m = 1;
        while (bits--) {
            const std::uint32_t b = (value >> bits) & 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    void ReverseTree(std::uint16_t* probs, int bits, std::uint32_t value)
    {
        std::uint32_t m = 1;
        for (int i = 0; i < bits; ++i) {
            const std::uint32_t b = (value >> i) & 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    void Flush()
    {
        for (int i = 0; i < 5; ++i)
            ShiftLow();
    }

private:
    void ShiftLow()
    {
        if (static_cast<std::uint32_t>(m_low) < 0xFF000000u || (m_low >> 32) != 0) {
            const std::uint8_t carry = static_cast<std::uint8_t>(m_low >> 32);
            std::uint8_t temp = m_cache;
            do {
                m_out.push_back(static_cast<std::uint8_t>(temp + carry));
                temp = 0xFF;
            } while (--m_cacheSize != 0);
            m_cache = static_cast<std::uint8_t>(m_low >> 24);
        }
        ++m_cacheSize;
        m_low = (m_low & 0x00FFFFFFu) << 8;
    }

    std::vector<std::uint8_t>& m_out;
    std::uint64_t m_low = 0;
    std::uint32_t m_range = 0xFFFFFFFFu;
    std::uint8_t m_cache = 0;
    std::uint64_t m_cacheSize = 1;
};

void EncodeLen(RangeEncoder& rc, LenModel& m, std::uint32_t len, int ps)
{
    len -= kMinLen;
    if (len < 8) {
        rc.Bit(m.choice, 0);
        rc.Tree(m.low[ps], 3, len);
    } else if (len < 16) {
        rc.Bit(m.choice, 1);
        rc.Bit(m.choice2, 0);
        rc.Tree(m.mid[ps], 3, len - 8);
    } else {
        rc.Bit(m.choice, 1);
        rc.Bit(m.choice2, 1);
        rc.Tree(m.high, 8, len - 16);
    }
}

class Encoder
{
public:
    Encoder(const std::uint8_t* d, RangeEncoder& rc, Model& m) : m_d(d), m_rc(rc), m_m(m) {}

    void Literal(std::size_t pos)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        m_rc.Bit(m_m.isMatch[m_m.state][ps], 0);
        const std::uint8_t prev = pos ? m_d[pos - 1] : 0;
        std::uint16_t* probs = m_m.lit[prev >> 5];
        std::uint32_t sym = 0x100u | m_d[pos];
        if (m_m.state >= 7) {
            std::uint32_t matchByte = m_d[pos - m_m.rep[0] - 1];
            std::uint32_t m = 1;
            bool same = true;
            for (int i = 7; i >= 0; --i) {
                const std::uint32_t b = (sym >> i) & 1;
                if (same) {
                    const std::uint32_t mb = (matchByte >> i) & 1;
                    m_rc.Bit(probs[0x100 + (mb << 8) + m], b);
                    same = mb == b;
                } else {
                    m_rc.Bit(probs[m], b);
                }
                m = (m << 1) | b;
            }
        } else {
            m_rc.Tree(probs, 8, m_d[pos]);
        }
        m_m.state = AfterLiteral(m_m.state);
    }

    void ShortRep(std::size_t pos)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        m_rc.Bit(m_m.isMatch[m_m.state][ps], 1);
        m_rc.Bit(m_m.isRep[m_m.state], 1);
        m_rc.Bit(m_m.isRep0[m_m.state], 0);
        m_rc.Bit(m_m.isRep0Long[m_m.state][ps], 0);
        m_m.state = AfterShortRep(m_m.state);
    }

    void Rep(std::size_t pos, int which, std::uint32_t len)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        const int s = m_m.state;
        m_rc.Bit(m_m.isMatch[s][ps], 1);
        m_rc.Bit(m_m.isRep[s], 1);
        if (which == 0) {
            m_rc.Bit(m_m.isRep0[s], 0);
            m_rc.Bit(m_m.isRep0Long[s][ps], 1);
        } else {
            m_rc.Bit(m_m.isRep0[s], 1);
            const std::uint32_t d = m_m.rep[which];
            if (which == 1) {
                m_rc.Bit(m_m.isRep1[s], 0);
            } else {
                m_rc.Bit(m_m.isRep1[s], 1);
                m_rc.Bit(m_m.isRep2[s], which == 3 ? 1 : 0);
                if (which == 3)
                    m_m.rep[3] = m_m.rep[2];
                m_m.rep[2] = m_m.rep[1];
            }
            m_m.rep[1] = m_m.rep[0];
            m_m.rep[0] = d;
        }
        EncodeLen(m_rc, m_m.repLen, len, ps);
        m_m.state = AfterRep(s);
    }

    void Match(std::size_t pos, std::uint32_t dist0, std::uint32_t len)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        m_rc.Bit(m_m.isMatch[m_m.state][ps], 1);
        m_rc.Bit(m_m.isRep[m_m.state], 0);
        EncodeLen(m_rc, m_m.len, len, ps);
        const std::uint32_t ls = len - kMinLen < kLenStates ? len - kMinLen : kLenStates - 1;
        const std::uint32_t slot = SlotOf(dist0);
        m_rc.Tree(m_m.slot[ls], 6, slot);
        if (slot >= 4) {
            const int footer = static_cast<int>(slot >> 1) - 1;
            const std::uint32_t base = (2u | (slot & 1)) << footer;
            const std::uint32_t rest = dist0 - base;
            if (slot < kEndSlotTree) {
                m_rc.ReverseTree(m_m.footers[slot], footer, rest);
            } else {
                m_rc.Direct(rest >> kAlignBits, footer - kAlignBits);
                m_rc.ReverseTree(m_m.align, kAlignBits, rest & ((1u << kAlignBits) - 1));
            }
        }
        m_m.rep[3] = m_m.rep[2];
        m_m.rep[2] = m_m.rep[1];
        m_m.rep[1] = m_m.rep[0];
        m_m.rep[0] = dist0;
        m_m.state = AfterMatch(m_m.state);
    }

private:
    const std::uint8_t* m_d;
    RangeEncoder& m_rc;
    Model& m_m;
};

struct LevelParams
{
    std::uint32_t window;
    std::uint32_t depth;  // hash-chain candidates tried per position
    std::uint32_t nice;   // a match this long ends the search
};

LevelParams Params(int level)
{
    static const LevelParams k[9] = {
        {1u << 20, 4, 16},  {1u << 22, 8, 24},    {1u << 23, 16, 32},   {1u << 24, 32, 48},    {1u << 25, 48, 64},
        {1u << 26, 64, 96}, {1u << 26, 128, 128}, {1u << 26, 256, 192}, {1u << 26, 1024, 273},
    };
    if (level < 1)
        level = 1;
    if (level > 9)
        level = 9;
    return k[level - 1];
}

std::uint32_t WindowFor(int level, std::uint64_t n)
{
    std::uint32_t w = 4096;
    const std::uint32_t cap = Params(level).window;
    while (w < cap && w < n)
        w <<= 1;
    return w;
}

constexpr int kHashBits = 20;

std::uint32_t Hash3(const std::uint8_t* p)
{
    const std::uint32_t v = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
    return (v * 2654435761u) >> (32 - kHashBits);
}

std::uint32_t MatchLen(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit)
{
    std::uint32_t l = 0;
    while (l < limit && a[l] == b[l])
        ++l;
    return l;
}

// Hash chains over the window: head of each 3-byte hash, and each position's predecessor.
class MatchFinder
{
public:
    bool Init(const std::uint8_t* d, std::size_t n, std::uint32_t window, const LevelParams& p)
    {
        m_d = d;
        m_n = n;
        m_window = window;
        m_p = p;
        m_mask = window - 1;
        m_head.assign(std::size_t(1) << kHashBits, -1);
        m_prev.assign(std::min<std::size_t>(window, n ? n : 1), -1);
        m_mask = static_cast<std::uint32_t>(m_prev.size() == window ? window - 1 : 0xFFFFFFFFu);
        return true;
    }
    void Insert(std::size_t pos)
    {
        if (pos + 3 > m_n)
            return;
        const std::uint32_t h = Hash3(m_d + pos);
        m_prev[Slot(pos)] = m_head[h];
        m_head[h] = static_cast<std::int64_t>(pos);
    }
    // Longest match at pos among the candidates (before inserting pos); 0 when none of 3+.
    std::uint32_t Find(std::size_t pos, std::uint32_t& dist0) const
    {
        if (pos + 3 > m_n)
            return 0;
        const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxLen, m_n - pos));
        std::int64_t cand = m_head[Hash3(m_d + pos)];
        std::uint32_t best = 0, depth = m_p.depth;
        while (cand >= 0 && depth--) {
            const std::size_t c = static_cast<std::size_t>(cand);
            if (pos - c > m_window)
                break;
            if (m_d[c + best] == m_d[pos + best]) {
                const std::uint32_t l = MatchLen(m_d + c, m_d + pos, limit);
                if (l > best) {
                    best = l;
                    dist0 = static_cast<std::uint32_t>(pos - c - 1);
                    if (l >= m_p.nice || l == limit)
                        break;
                }
            }
            const std::int64_t next = m_prev[Slot(c)];
            if (next >= cand)
                break;  // the slot was reused by a newer position
            cand = next;
        }
        return best >= 3 ? best : 0;
    }

private:
    std::size_t Slot(std::size_t pos) const { return m_mask == 0xFFFFFFFFu ? pos : (pos & m_mask); }
    const std::uint8_t* m_d = nullptr;
    std::size_t m_n = 0;
    std::uint32_t m_window = 0, m_mask = 0;
    LevelParams m_p{};
    std::vector<std::int64_t> m_head, m_prev;
};

// Rough bit costs deciding between packets: a new match pays for its distance.
std::uint32_t DistCost(std::uint32_t dist0)
{
    std::uint32_t b = 0;
    while (dist0 >> b)
        ++b;
    return b + 6;
}

}  // namespace

std::uint32_t KlzLevelWindow(int level) { return Params(level).window; }

std::uint64_t KlzEncoderMemory(int level, std::uint64_t n)
{
    const std::uint64_t w = WindowFor(level, n);
    return (std::uint64_t(8) << kHashBits) + 8 * (n < w ? n : w) + n / 2 + 65536;
}

bool KlzEncode(const void* data, std::size_t n, const KlzOptions& options, std::vector<std::uint8_t>& body,
               std::uint32_t& window)
{
    const std::uint8_t* d = static_cast<const std::uint8_t*>(data);
    const LevelParams p = Params(options.level);
    window = WindowFor(options.level, n);
    try {
        body.clear();
        body.reserve(kKlzHeaderBytes + n / 2 + 64);
        for (int i = 0; i < 8; ++i)
            body.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
        Model* m = new Model;
        m->Reset();
        RangeEncoder rc(body);
        Encoder enc(d, rc, *m);
        MatchFinder mf;
        mf.Init(d, n, window, p);
        std::size_t pos = 0;
        while (pos < n) {
            const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxLen, n - pos));
            // Repeat offsets first: they cost no distance.
            std::uint32_t repLen = 0;
            int repIdx = 0;
            for (int r = 0; r < 4; ++r) {
                const std::uint32_t dist = m->rep[r] + 1;
                if (dist > pos || dist > window)
                    continue;
                const std::uint32_t l = MatchLen(d + pos - dist, d + pos, limit);
                if (l > repLen) {
                    repLen = l;
                    repIdx = r;
                }
            }
            std::uint32_t dist0 = 0;
            std::uint32_t len = mf.Find(pos, dist0);
            // A new match wins over a repeat only by more than its distance costs in length.
            if (repLen >= kMinLen && (len == 0 || repLen * 8 + 2 >= len * 8 - DistCost(dist0)))
                len = 0;
            else
                repLen = 0;
            if (len && len < limit && pos + 1 < n) {
                // One step of lazy evaluation: a longer match one byte on beats this one.
                mf.Insert(pos);
                std::uint32_t d1 = 0;
                const std::uint32_t l1 = mf.Find(pos + 1, d1);
                if (l1 > len + 1 || (l1 == len + 1 && DistCost(d1) <= DistCost(dist0))) {
                    enc.Literal(pos);
                    ++pos;
                    continue;
                }
                enc.Match(pos, dist0, len);
                for (std::size_t i = 1; i < len; ++i)
                    mf.Insert(pos + i);
                pos += len;
                continue;
            }
            if (repLen >= kMinLen) {
                enc.Rep(pos, repIdx, repLen);
                for (std::size_t i = 0; i < repLen; ++i)
                    mf.Insert(pos + i);
                pos += repLen;
                continue;
            }
            if (len) {
                enc.Match(pos, dist0, len);
                for (std::size_t i = 0; i < len; ++i)
                    mf.Insert(pos + i);
                pos += len;
                continue;
            }
            if (pos > m->rep[0] && m->state >= 7 && d[pos] == d[pos - m->rep[0] - 1])
                enc.ShortRep(pos);
            else
                enc.Literal(pos);
            mf.Insert(pos);
            ++pos;
        }
        rc.Flush();
        delete m;
    } catch (const std::bad_alloc&) {
        body.clear();
        return false;
    }
    return true;
}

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

namespace {

// Range decoder over the decoder's input buffer; a read past the input marks it short, and
// the packet being decoded is then dropped.
struct RangeDecoder
{
    std::uint32_t range, code;
    const std::uint8_t* in;
    std::uint32_t pos, end;
    bool shortInput;
    KlzDecoder* owner;
    bool (*refill)(KlzDecoder*, RangeDecoder&);

    std::uint8_t Byte()
    {
        if (pos == end && !refill(owner, *this)) {
            shortInput = true;
            return 0;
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

}  // namespace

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

// Decodes one packet into the window; false (and failed for good) on a fault.
bool KlzDecoder::DecodeOne()
{
    struct Access
    {
        static bool Refill(KlzDecoder* d, RangeDecoder& rd)
        {
            if (!d->Fill())
                return false;
            rd.pos = d->m_inPos;
            rd.end = d->m_inEnd;
            return true;
        }
    };
    Model& m = *m_model;
    RangeDecoder rd{m_range, m_code, m_in, m_inPos, m_inEnd, false, this, &Access::Refill};
    const int ps = static_cast<int>(m_pos & (kPosStates - 1));
    const std::uint32_t wpos = static_cast<std::uint32_t>(m_pos % m_windowSize);
    const int s = m.state;
    std::uint32_t len = 0;
    bool ok = true;
    if (!rd.Bit(m.isMatch[s][ps])) {
        const std::uint8_t prev = m_pos ? m_window[(wpos + m_windowSize - 1) % m_windowSize] : 0;
        std::uint16_t* probs = m.lit[prev >> 5];
        std::uint32_t sym = 1;
        if (s >= 7) {
            if (m.rep[0] >= m_pos || m.rep[0] >= m_windowSize) {
                ok = false;
            } else {
                std::uint32_t matchByte = m_window[(wpos + m_windowSize - m.rep[0] - 1) % m_windowSize];
                while (sym < 0x100) {
                    const std::uint32_t mb = (matchByte >> 7) & 1;
                    matchByte <<= 1;
                    const std::uint32_t b = rd.Bit(probs[0x100 + (mb << 8) + sym]);
                    sym = (sym << 1) | b;
                    if (mb != b)
                        break;
                }
            }
        }
        while (ok && sym < 0x100)
            sym = (sym << 1) | rd.Bit(probs[sym]);
        if (ok && !rd.shortInput) {
            m_window[wpos] = static_cast<std::uint8_t>(sym);
            ++m_pos;
            m.state = AfterLiteral(s);
        }
    } else if (!rd.Bit(m.isRep[s])) {
        len = rd.Len(m.len, ps);
        const std::uint32_t ls = len - kMinLen < kLenStates ? len - kMinLen : kLenStates - 1;
        const std::uint32_t slot = rd.Tree(m.slot[ls], 6);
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
    if (len && ok) {
        // A copy reaches only bytes decoded and still in the window, and ends with the content.
        if (m.rep[0] >= m_pos || m.rep[0] >= m_windowSize || len > m_length - m_pos)
            ok = false;
    }
    if (!ok || rd.shortInput) {
        // The model is left part-updated: a failed decoder never decodes again.
        m_fault = Fault::Damaged;
        return false;
    }
    m_range = rd.range;
    m_code = rd.code;
    m_inPos = rd.pos;
    m_inEnd = rd.end;
    m_pending = len;
    return true;
}

std::uint32_t KlzDecoder::Read(void* buffer, std::uint32_t n)
{
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t got = 0;
    if (!m_started || m_fault != Fault::None || (!m_begun && !Begin()))
        return 0;
    while (got < n) {
        // Deliver the bytes decoded but not yet delivered.
        while (got < n && m_copied < m_pos)
            out[got++] = m_window[m_copied++ % m_windowSize];
        if (got == n)
            break;
        if (m_pending) {
            const std::uint32_t dist = m_model->rep[0] + 1;
            std::uint32_t k = m_pending;
            if (k > n - got)
                k = n - got;
            for (std::uint32_t i = 0; i < k; ++i) {
                const std::uint32_t w = static_cast<std::uint32_t>(m_pos % m_windowSize);
                const std::uint8_t b = m_window[(w + m_windowSize - dist) % m_windowSize];
                m_window[w] = b;
                out[got++] = b;
                ++m_pos;
            }
            m_copied = m_pos;
            m_pending -= k;
            continue;
        }
        if (m_fault != Fault::None || m_pos >= m_length || !DecodeOne())
            break;
    }
    return got;
}

}  // namespace codec
