// KLZ's encoder: a greedy parse over hash chains for the fast levels and, for the others, a
// near-optimal parse (a shortest path over literal, match and repeat choices priced with the
// model's current probabilities) over a binary-tree match finder reaching the whole window.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/klz.h"
#include "codec/klz_model.h"
#include "platform/sync.h"

namespace codec {

using namespace klz;

namespace {

using Model = KlzDecoder::Model;

// Carry-propagating range coder appending to m_out. m_range is the width of the current interval;
// m_low is its lower end in 64 bits, so that an addition overflowing 32 bits stays visible as bit
// 32 until ShiftLow passes it on. Bits must be coded in exactly the order a decoder asks for them,
// and Flush must come last.
class RangeEncoder
{
public:
    explicit RangeEncoder(std::vector<std::uint8_t>& out) : m_out(out) {}
    // p is the probability of a zero in units of 1 / 2^kProbBits. A zero takes the lower part of
    // the range and a one the rest, then p moves towards the bit just coded by 1 / 2^kMoveBits of
    // the remaining way. The shift rounds down to nothing near either end, so a p that starts
    // strictly inside the scale stays inside and neither part becomes empty.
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
        // Keeps enough bits in the range for the next split: without this the shift by kProbBits
        // would soon leave a bound of 0. Each turn moves one byte out of the low end.
        while (m_range < kTop) {
            m_range <<= 8;
            ShiftLow();
        }
    }
    // Codes the low bits of value, highest first, with no model: each halves the range and costs
    // one bit whatever its value, and a one takes the upper half.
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
    // Codes value from its highest bit down, each bit with the probability chosen by the bits
    // before it. m starts at 1 and gathers those bits, so entry 0 is unused and 1 << bits entries
    // are enough. The value 5 (101) in 3 bits uses probs[1], probs[3] and probs[6].
    void Tree(std::uint16_t* probs, int bits, std::uint32_t value)
    {
        std::uint32_t m = 1;
        while (bits--) {
            const std::uint32_t b = (value >> bits) & 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    // As Tree, but from the lowest bit up, so that the low bits of a distance become the context
    // of the higher ones. The value 6 (110) in 3 bits uses probs[1], probs[2] and probs[5].
    void ReverseTree(std::uint16_t* probs, int bits, std::uint32_t value)
    {
        std::uint32_t m = 1;
        for (int i = 0; i < bits; ++i) {
            const std::uint32_t b = (value >> i) & 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    // Five shifts push out the held byte and the four bytes of m_low. Until then the last packets
    // are not fully in the output; nothing may be coded afterwards.
    void Flush()
    {
        for (int i = 0; i < 5; ++i)
            ShiftLow();
    }

private:
    // Moves the top byte of the low 32 bits out of m_low. A byte of 0xFF could still turn to 0x00
    // by a later carry, so such bytes are only counted in m_cacheSize, behind m_cache, until the
    // carry is known. With m_cache 0x41, m_cacheSize 3 and m_low 0x123456789, it writes 0x42,
    // 0x00, 0x00, holds 0x23 and leaves 0x45678900.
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
    // Bytes held back: m_cache and the 0xFF bytes after it. It starts at 1 for the initial zero
    // m_cache, so the first byte written comes from that and not from coded data.
    std::uint64_t m_cacheSize = 1;
};

// len must be at least kMinLen. Its excess is coded in one of three ranges: 0..7 and 8..15 by
// small trees per position state, 16..271 by one tree shared by all of them. An excess of 10 is
// choice 1, choice2 0, then 2 in the mid tree. Pricer::Lengths prices this same layout.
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

// Turns one parse decision at a time into model bits, and moves the model's state and repeat
// offsets on afterwards. Both parsers read m_m to choose their next packet, so the packets must be
// coded in content order, each at the position where the one before it ended.
class Encoder
{
public:
    Encoder(const std::uint8_t* d, RangeEncoder& rc, Model& m) : m_d(d), m_rc(rc), m_m(m) {}

    void Literal(std::size_t pos)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        m_rc.Bit(m_m.isMatch[m_m.state][ps], 0);
        // Position 0 has no byte before it and takes 0 as its context. Only the top three bits of
        // the previous byte choose the probability set.
        const std::uint8_t prev = pos ? m_d[pos - 1] : 0;
        std::uint16_t* probs = m_m.lit[prev >> 5];
        std::uint32_t sym = 0x100u | m_d[pos];
        // From state 7 up, the byte that stands at the latest distance serves as a prediction, so
        // rep[0] must be below pos here. While the literal's bits agree with it, they use the sets
        // at 0x100 (predicted bit 0) or 0x200 (predicted bit 1); from the first bit that differs
        // on, the prediction says nothing more and the plain tree takes over.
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

    // One byte copied from distance rep[0] + 1. It carries no length and leaves the repeat offsets
    // as they are.
    void ShortRep(std::size_t pos)
    {
        const int ps = static_cast<int>(pos & (kPosStates - 1));
        m_rc.Bit(m_m.isMatch[m_m.state][ps], 1);
        m_rc.Bit(m_m.isRep[m_m.state], 1);
        m_rc.Bit(m_m.isRep0[m_m.state], 0);
        m_rc.Bit(m_m.isRep0Long[m_m.state][ps], 0);
        m_m.state = AfterShortRep(m_m.state);
    }

    // Codes a match at one of the four last distances and brings that distance to the front, the
    // others keeping their order: with offsets a, b, c, d and which 2 they become c, a, b, d.
    // OptimalParser::Resolve must reorder them identically, or its paths are priced for offsets
    // the coder does not have.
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
            // Taken before the shifts below overwrite its place.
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

    // dist0 is the distance less one. The length goes first because it selects the slot tree. The
    // slot stands for the top bits of dist0, and what remains is coded after it.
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
            // First dist0 of the slot. For dist0 37 in slot 10 the footer has 4 bits, the base is
            // 2 << 4 = 32 and the rest is 5. Slots below 4 have no rest.
            const std::uint32_t base = (2u | (slot & 1)) << footer;
            const std::uint32_t rest = dist0 - base;
            if (slot < kEndSlotTree) {
                m_rc.ReverseTree(m_m.footers[slot], footer, rest);
            } else {
                // For far distances the upper footer bits are coded flat, and only the lowest
                // kAlignBits are modelled, in one tree that all these slots share.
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

// What a level sets. The windows must be powers of two: WindowFor doubles up to them and
// MatchFinder uses the window less one as a mask.
struct LevelParams
{
    std::uint32_t window;
    std::uint32_t depth;  // match-finder candidates tried per position
    std::uint32_t nice;   // a match this long ends the search
    bool optimal;         // the priced parse over the binary tree, else greedy over hash chains
};

// Levels outside 1..9 are taken as the nearest of them.
LevelParams Params(int level)
{
    static const LevelParams k[9] = {
        {1u << 20, 4, 16, false}, {1u << 22, 8, 24, false},  {1u << 23, 16, 32, false},
        {1u << 24, 16, 32, true}, {1u << 25, 16, 48, true},  {1u << 26, 24, 64, true},
        {1u << 26, 32, 96, true}, {1u << 26, 64, 128, true}, {1u << 26, 96, 128, true},
    };
    if (level < 1)
        level = 1;
    if (level > 9)
        level = 9;
    return k[level - 1];
}

// Doubles from 4096 until the window holds n bytes or the next doubling would pass the cap. At
// level 6, n = 100000 gives 131072; with a maxWindow of 100000 it gives 65536. An empty content
// gets 4096, and a maxWindow below 4096 counts as 4096.
std::uint32_t WindowFor(int level, std::uint64_t n, std::uint32_t maxWindow = 0)
{
    std::uint32_t w = 4096;
    const std::uint32_t cap = maxWindow ? std::min(std::max<std::uint32_t>(maxWindow, w), Params(level).window)
                                        : Params(level).window;
    while (w * 2 <= cap && w < n)
        w <<= 1;
    return w;
}

constexpr int kHashBits = 20;

// Reads three bytes, which the caller must have checked for. The top bits of the product are kept
// because they depend on all the input bits, the low ones do not.
std::uint32_t Hash3(const std::uint8_t* p)
{
    const std::uint32_t v = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
    return (v * 2654435761u) >> (32 - kHashBits);
}

// limit must keep b inside the content. The two runs may overlap, as in a match longer than its
// distance.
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
        // One link per position of the window, or per position of the content when that is
        // shorter; at least one entry even for an empty content.
        m_prev.assign(std::min<std::size_t>(window, n ? n : 1), -1);
        // With a full window the links form a ring indexed by the low bits of the position. For a
        // shorter content they are indexed by the position itself, which the all-ones mask tells
        // Slot.
        m_mask = static_cast<std::uint32_t>(m_prev.size() == window ? window - 1 : 0xFFFFFFFFu);
        return true;
    }
    // Positions must come in increasing order and once each, since a chain runs from newer to
    // older. The last two positions of the content have no three bytes to hash and stay out.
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
        // Walks the chain of this hash from the newest position back, so of equally long matches
        // the nearest is kept. dist0 means something only when the result is not 0.
        std::int64_t cand = m_head[Hash3(m_d + pos)];
        std::uint32_t best = 0, depth = m_p.depth;
        while (cand >= 0 && depth--) {
            const std::size_t c = static_cast<std::size_t>(cand);
            // Everything further down the chain is older still, so the walk can end here.
            if (pos - c > m_window)
                break;
            // A candidate that differs at offset best cannot beat a match of best bytes, so one
            // comparison saves measuring it. best is below limit here, because a match reaching
            // limit has ended the loop.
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
        // Different bytes can share a hash, so a candidate may agree in fewer than three bytes.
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

// Rough cost of a new distance for the greedy parse: the number of bits in dist0, plus 6. dist0 =
// 1000 needs 10 bits and gives 16; dist0 = 0 gives 6.
std::uint32_t DistCost(std::uint32_t dist0)
{
    std::uint32_t b = 0;
    while (dist0 >> b)
        ++b;
    return b + 6;
}

// ---- prices: sixteenths of a bit ----

constexpr int kPriceShift = 4;
// Marks a node no path has reached yet; above any sum of prices a search can build.
constexpr std::uint32_t kInfinity = 1u << 30;

// Entry i is the price of a zero whose probability lies in the 16 values from i * 16 up, taken at
// their middle, which also keeps the logarithm away from 0. A probability of one half comes to 16,
// that is one bit. kPriceShift sets both the step of the table and the unit of the prices.
struct BitPrices
{
    std::uint32_t zero[(1u << kProbBits) >> kPriceShift];
    BitPrices()
    {
        for (std::uint32_t i = 0; i < sizeof zero / sizeof zero[0]; ++i) {
            const double p = (double(i << kPriceShift) + (1u << (kPriceShift - 1))) / double(1u << kProbBits);
            zero[i] = static_cast<std::uint32_t>(-std::log2(p) * (1u << kPriceShift) + 0.5);
        }
    }
};

const BitPrices& Bits()
{
    static const BitPrices prices;
    return prices;
}

// Price of coding bit b with probability p (of a zero).
inline std::uint32_t BitPrice(std::uint16_t p, std::uint32_t b)
{
    // A one has the complementary probability and uses the same table. p must lie strictly between
    // 0 and 1 << kProbBits: at either end one of the two bits would index past the table.
    return Bits().zero[(b ? (1u << kProbBits) - p : p) >> kPriceShift];
}

// Follows RangeEncoder::Tree step by step but leaves the probabilities alone.
std::uint32_t TreePrice(const std::uint16_t* probs, int bits, std::uint32_t value)
{
    std::uint32_t price = 0, m = 1;
    while (bits--) {
        const std::uint32_t b = (value >> bits) & 1;
        price += BitPrice(probs[m], b);
        m = (m << 1) | b;
    }
    return price;
}

std::uint32_t ReverseTreePrice(const std::uint16_t* probs, int bits, std::uint32_t value)
{
    std::uint32_t price = 0, m = 1;
    for (int i = 0; i < bits; ++i) {
        const std::uint32_t b = (value >> i) & 1;
        price += BitPrice(probs[m], b);
        m = (m << 1) | b;
    }
    return price;
}

// The literal's price as Encoder::Literal codes it.
std::uint32_t LiteralPrice(const Model& m, int state, std::uint8_t prev, std::uint32_t sym, std::uint32_t matchByte)
{
    const std::uint16_t* probs = m.lit[prev >> 5];
    // The state is that of a node on a path still being weighed, so it is passed in and not read
    // from the model. Below 7 matchByte is not looked at, and callers pass 0.
    if (state < 7)
        return TreePrice(probs, 8, sym);
    std::uint32_t price = 0, ctx = 1;
    bool same = true;
    for (int i = 7; i >= 0; --i) {
        const std::uint32_t b = (sym >> i) & 1;
        if (same) {
            const std::uint32_t mb = (matchByte >> i) & 1;
            price += BitPrice(probs[0x100 + (mb << 8) + ctx], b);
            same = mb == b;
        } else {
            price += BitPrice(probs[ctx], b);
        }
        ctx = (ctx << 1) | b;
    }
    return price;
}

// Tables of the prices of lengths and distances, refreshed from the model as it adapts.
class Pricer
{
public:
    static constexpr std::uint32_t kLens = kMaxLen - kMinLen + 1;

    // Sums the choice bits once per range and adds the tree's price. The entry for a length stands
    // at length - kMinLen.
    void Lengths(const LenModel& m, std::uint32_t (*t)[kLens])
    {
        for (int ps = 0; ps < kPosStates; ++ps) {
            const std::uint32_t a0 = BitPrice(m.choice, 0), a1 = BitPrice(m.choice, 1);
            const std::uint32_t b0 = a1 + BitPrice(m.choice2, 0), b1 = a1 + BitPrice(m.choice2, 1);
            for (std::uint32_t l = 0; l < kLens; ++l)
                t[ps][l] = l < 8    ? a0 + TreePrice(m.low[ps], 3, l)
                           : l < 16 ? b0 + TreePrice(m.mid[ps], 3, l - 8)
                                    : b1 + TreePrice(m.high, 8, l - 16);
        }
    }
    // Fills slot first, since full is built from it. From kEndSlotTree up, a slot's price already
    // includes its flat bits at 16 units each, so that only the align tree is left to add; below
    // that, the footer's price is in full alone.
    void Distances(const Model& m)
    {
        for (int ls = 0; ls < kLenStates; ++ls) {
            for (std::uint32_t s = 0; s < 64; ++s) {
                const int footer = static_cast<int>(s >> 1) - 1;
                slot[ls][s] = TreePrice(m.slot[ls], 6, s) +
                              (s >= kEndSlotTree ? std::uint32_t(footer - kAlignBits) << kPriceShift : 0);
            }
            for (std::uint32_t d = 0; d < kFullDistances; ++d) {
                const std::uint32_t s = SlotOf(d);
                std::uint32_t price = slot[ls][s];
                if (s >= 4) {
                    const int footer = static_cast<int>(s >> 1) - 1;
                    price += ReverseTreePrice(m.footers[s], footer, d - ((2u | (s & 1)) << footer));
                }
                full[ls][d] = price;
            }
        }
        for (std::uint32_t i = 0; i < (1u << kAlignBits); ++i)
            align[i] = ReverseTreePrice(m.align, kAlignBits, i);
    }
    // Near distances have an exact entry. For the others the low bits of dist0 itself can index
    // align, because the slot's base is a multiple of 1 << kAlignBits and does not disturb them.
    std::uint32_t Distance(std::uint32_t dist0, std::uint32_t len) const
    {
        const std::uint32_t ls = LenState(len);
        if (dist0 < kFullDistances)
            return full[ls][dist0];
        return slot[ls][SlotOf(dist0)] + align[dist0 & ((1u << kAlignBits) - 1)];
    }

    std::uint32_t len[kPosStates][kLens], repLen[kPosStates][kLens];

private:
    std::uint32_t slot[kLenStates][64];
    std::uint32_t full[kLenStates][kFullDistances];
    std::uint32_t align[1u << kAlignBits];
};

// ---- binary-tree match finder ----

struct Pair
{
    std::uint32_t len, dist0;
};
// Enough for one call of BinaryTree::Find: the lengths it reports start at 2 or more, strictly
// increase and end at kMaxLen at the latest.
constexpr std::uint32_t kMaxPairs = kMaxLen + 2;

// p may have any alignment, hence the copy.
std::uint32_t Read32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Every position joins a binary tree of the window's earlier positions sorted by the bytes
// that follow them (each node's two children in a cyclic array a little larger than the
// window), found through hashes of its first 4 bytes; its first 2 and 3 bytes have hash
// heads of their own so that short close matches are found too. Stored positions are
// 1-based from m_base (0: none), rebased before they overflow.
//
// The trees of the quarters of the 4-byte hash's values share no node, so four walkers can
// each keep one quarter (an owner of 0..3; -1 keeps all) on threads of their own over the
// same arrays (the store), each with its own 2- and 3-byte heads.
struct TreeStore
{
    // head4 holds the newest position of each 4-byte hash, the root of its tree. son holds two
    // links per cyclic slot: first the subtree of smaller suffixes, then that of larger ones.
    std::vector<std::uint32_t> head4, son;
};

// Each call of Find handles the position after the last one, so no position can be passed over or
// asked for twice. A walker that keeps one quarter still has to step through all the positions.
class BinaryTree
{
public:
    static constexpr std::uint32_t kNotMine = 0xFFFFFFFFu;
    static constexpr int kOwnerBits = 2;  // walkers: 1 << kOwnerBits

    // slack: how far behind the other walker may be, so that it never reads a node this one
    // reuses.
    void Init(TreeStore& store, bool allocate, const std::uint8_t* d, std::size_t n, std::uint32_t window,
              std::uint32_t depth, std::uint32_t nice, int owner, std::uint32_t slack)
    {
        m_d = d;
        m_n = n;
        m_window = window;
        m_depth = depth;
        m_nice = nice;
        m_owner = owner;
        // The window plus one slot, so that a candidate a whole window back is not yet overwritten
        // by the current node. The slack adds room for a walker running ahead, whose nodes land in
        // the shared array. A short content never needs more than n + 1.
        m_cycSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(window) + 1 + slack, n + 1));
        // The largest power of two not above the window, kept within 16 to 24 bits: a 4096-byte
        // window gets 16 bits, one of 1 << 20 gets 20, one of 1 << 26 gets 24. KlzEncoderMemory
        // repeats this rule.
        int bits = 16;
        while (bits < 24 && (1u << (bits + 1)) <= window)
            ++bits;
        m_hashBits = bits;
        // Only one walker may allocate, and it must be initialised first: the others take pointers
        // into the same arrays.
        if (allocate) {
            store.head4.assign(std::size_t(1) << bits, 0);
            store.son.assign(std::size_t(2) * m_cycSize, 0);
        }
        m_head4 = store.head4.data();
        m_son = store.son.data();
        m_store = &store;
        m_head3.assign(std::size_t(1) << 16, 0);
        m_head2.assign(std::size_t(1) << 16, 0);
    }

    std::size_t Pos() const { return m_pos; }

    // The matches at the next position (lengths increasing, each with the smallest distance
    // found for it), and the position joins the tree; kNotMine (and only the short heads
    // learn the position) when the other walker keeps it.
    std::uint32_t Find(Pair* out)
    {
        const std::size_t i = m_pos;
        const std::size_t avail = m_n - i;
        std::uint32_t count = 0;
        std::uint32_t* node = &m_son[std::size_t(2) * m_cyc];
        // The last three positions cannot be hashed. They have no matches, and owner 0 answers for
        // them so that exactly one walker claims each position.
        if (avail < 4) {
            if (m_owner > 0) {
                Advance();
                return kNotMine;
            }
            node[0] = node[1] = 0;
            Advance();
            return 0;
        }
        const std::uint8_t* cur = m_d + i;
        // The tree compares no further than the nice length; a match that reaches it is lengthened
        // at the end.
        const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(m_nice, avail));
        const std::uint32_t maxLen = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxLen, avail));
        const std::uint32_t now = static_cast<std::uint32_t>(i - m_base + 1);
        const std::uint32_t h2 = cur[0] | (std::uint32_t(cur[1]) << 8);
        const std::uint32_t h3 = ((cur[0] | (std::uint32_t(cur[1]) << 8) | (std::uint32_t(cur[2]) << 16)) *
                                  2654435761u) >>
                                 16;
        const std::uint32_t h4 = (Read32(cur) * 2654435761u) >> (32 - m_hashBits);
        const std::uint32_t c2 = m_head2[h2], c3 = m_head3[h3];
        // Learned before the ownership test: these heads are the walker's own and must know the
        // positions of all quarters, or the short matches would depend on how the work is split.
        m_head2[h2] = m_head3[h3] = now;
        // The top two bits of the hash name the owner. They also split head4 into quarters, so
        // walkers never touch each other's roots.
        if (m_owner >= 0 && static_cast<int>(h4 >> (m_hashBits - kOwnerBits)) != m_owner) {
            Advance();
            return kNotMine;
        }
        std::uint32_t c4 = m_head4[h4];
        m_head4[h4] = now;
        // Starting at 1 keeps matches of a single byte out of the list.
        std::uint32_t best = 1;
        // The 2-byte head goes first: it is at least as near as any true 3-byte match, so the list
        // grows in length and distance together. The 3-byte head is hashed and may name other
        // bytes, hence the measuring.
        for (std::uint32_t c : {c2, c3}) {
            if (c == 0 || now - c > m_window)
                continue;
            const std::uint32_t delta = now - c;
            const std::uint8_t* cand = cur - delta;
            std::uint32_t l = 0;
            while (l < limit && cand[l] == cur[l])
                ++l;
            if (l > best) {
                best = l;
                out[count++] = Pair{l, delta - 1};
            }
        }
        std::uint32_t* left = node;       // the subtree of smaller suffixes ends here
        std::uint32_t* right = node + 1;  // and that of larger ones here
        // Bytes shared with the last smaller and the last larger suffix passed on the way down.
        std::uint32_t lenLeft = 0, lenRight = 0;
        for (std::uint32_t depth = m_depth;;) {
            const std::uint32_t delta = now - c4;
            // When the depth runs out, both open ends are closed and the nodes below are dropped
            // from the tree. That bounds the time per position at the price of some older
            // candidates.
            if (c4 == 0 || delta > m_window || depth-- == 0) {
                *left = *right = 0;
                break;
            }
            // The candidate's slot lies delta behind the current one, wrapping around: with 10
            // slots, m_cyc 2 and delta 5 it is slot 7.
            std::uint32_t* pair = &m_son[std::size_t(2) * (m_cyc >= delta ? m_cyc - delta : m_cyc + m_cycSize - delta)];
            const std::uint8_t* cand = cur - delta;
            // The candidate sorts between the two suffixes last passed, so it shares at least the
            // shorter of the two prefixes and comparing can start there. With 5 and 3 bytes shared
            // it starts at offset 3.
            std::uint32_t l = std::min(lenLeft, lenRight);
            if (cand[l] == cur[l]) {
                while (++l < limit && cand[l] == cur[l]) {
                }
                if (l > best) {
                    best = l;
                    out[count++] = Pair{l, delta - 1};
                }
                if (l == limit) {
                    // As long as the search goes: the candidate's place in the tree is ours.
                    *left = pair[0];
                    *right = pair[1];
                    break;
                }
            }
            // A smaller candidate takes its own smaller subtree along to the left end, and the
            // search goes on among its larger ones; the other case mirrors this. l is below limit
            // here, so both bytes exist.
            if (cand[l] < cur[l]) {
                *left = c4;
                left = pair + 1;
                c4 = *left;
                lenLeft = l;
            } else {
                *right = c4;
                right = pair;
                c4 = *right;
                lenRight = l;
            }
        }
        // Only the longest match can have been cut at the nice length. It is measured on to the
        // full length here, as the parse takes such a match whole.
        if (count && out[count - 1].len == limit && limit < maxLen) {
            Pair& last = out[count - 1];
            const std::uint8_t* cand = cur - last.dist0 - 1;
            while (last.len < maxLen && cand[last.len] == cur[last.len])
                ++last.len;
        }
        Advance();
        return count;
    }

private:
    void Advance()
    {
        ++m_pos;
        if (++m_cyc == m_cycSize)
            m_cyc = 0;
        if (m_pos - m_base >= kRebaseAt)
            Rebase();
    }
    void Rebase()
    {
        // Only a walker that keeps every position rebases (the threads stop short of it).
        const std::uint32_t sub = static_cast<std::uint32_t>(m_pos - m_base) - m_window - 1;
        // Lowers all stored positions by the same amount, so distances stay as they were, and
        // turns those already out of the window into 0. Afterwards m_pos - m_base is the window
        // plus one.
        for (std::vector<std::uint32_t>* v : {&m_store->son, &m_store->head4, &m_head2, &m_head3})
            for (std::uint32_t& x : *v)
                x = x > sub ? x - sub : 0;
        m_base += sub;
    }

public:
    // Leaves the 1-based positions well inside 32 bits. Split refuses contents this long, because
    // moving the shared arrays would disturb the other walkers.
    static constexpr std::size_t kRebaseAt = 0xC0000000u;

private:
    const std::uint8_t* m_d = nullptr;
    std::size_t m_n = 0, m_pos = 0, m_base = 0;
    // m_cyc is the slot of m_pos in the cyclic array of m_cycSize nodes.
    std::uint32_t m_window = 0, m_depth = 0, m_nice = 0, m_cycSize = 1, m_cyc = 0;
    int m_hashBits = 16, m_owner = -1;
    TreeStore* m_store = nullptr;
    std::uint32_t *m_head4 = nullptr, *m_son = nullptr;
    std::vector<std::uint32_t> m_head3, m_head2;
};

// The matches of every position in order. Large contents are searched by four walkers, each
// a chunk or more ahead of the parse on a thread of its own (or, when its thread cannot
// start, on demand on the parse's); smaller ones by one walker inline. The matches are the
// same either way, so the coded bytes depend on neither the threads nor their timing.
class MatchSource
{
public:
    static constexpr std::uint32_t kChunkPositions = 1u << 14;
    static constexpr unsigned kChunks = 8;
    // Room for one walker's lead over another. The parse releases a chunk only after every walker
    // has filled it, which limits the lead to kChunks chunks; this allows one more, 9 * 16384 =
    // 147456 positions. Raising kChunks or the chunk size without it would let a fast walker
    // overwrite nodes a slow one still reads.
    static constexpr std::uint32_t kSlack = kChunkPositions * (kChunks + 1);
    static constexpr int kWalkers = 1 << BinaryTree::kOwnerBits;

    MatchSource() = default;
    ~MatchSource() { Stop(); }
    MatchSource(const MatchSource&) = delete;
    MatchSource& operator=(const MatchSource&) = delete;

    // Whether several walkers are worth it for n bytes.
    static bool Split(std::size_t n) { return n >= (std::size_t(1) << 20) && n < BinaryTree::kRebaseAt; }

    void Init(const std::uint8_t* d, std::size_t n, std::uint32_t window, std::uint32_t depth, std::uint32_t nice,
              bool threads)
    {
        m_n = n;
        m_split = threads && Split(n);
        if (!m_split) {
            m_walker[0].Init(m_store, true, d, n, window, depth, nice, -1, 0);
            return;
        }
        for (int w = 0; w < kWalkers; ++w) {
            // Walker 0 allocates the shared arrays and the others attach to them, so the order of
            // this loop matters.
            m_walker[w].Init(m_store, w == 0, d, n, window, depth, nice, w, kSlack);
            Ring& r = m_rings[w];
            r.self = this;
            r.walker = &m_walker[w];
            for (Chunk& c : r.chunks) {
                c.counts.resize(kChunkPositions);
                c.pairs.reserve(kChunkPositions * 2);
            }
        }
        // Threads start only once all walkers and rings are set up. A ring whose semaphores or
        // thread are not to be had keeps threaded false, and NextChunk then fills its chunks
        // itself.
        for (Ring& r : m_rings) {
            if (r.free.IsValid() && r.full.IsValid()) {
                r.free.Post(kChunks);
                r.threaded = r.thread.Start(&MatchSource::Produce, &r);
            }
        }
    }

    std::uint32_t Find(Pair* out)
    {
        if (!m_split)
            return m_walker[0].Find(out);
        if (m_at == m_chunkEnd)
            NextChunk();
        const std::uint32_t j = m_at++ - m_chunkStart;
        // Exactly one walker has kept the position, and its count leads to the pairs. These lie
        // packed in position order, so pairAt must advance with every position taken and none can
        // be jumped over.
        for (Ring& r : m_rings) {
            const Chunk& c = r.chunks[m_chunk % kChunks];
            const std::uint16_t count = c.counts[j];
            if (count == kNotMine)
                continue;
            std::memcpy(out, c.pairs.data() + r.pairAt, count * sizeof(Pair));
            r.pairAt += count;
            return count;
        }
        return 0;
    }

    // The positions inside a chosen match must still enter the trees and be taken from the rings,
    // so their matches are fetched and dropped.
    void Skip(std::size_t k)
    {
        Pair scratch[kMaxPairs];
        while (k--)
            Find(scratch);
    }

private:
    // The 16-bit form of BinaryTree::kNotMine for counts; real counts stay below kMaxPairs.
    static constexpr std::uint16_t kNotMine = 0xFFFF;

    struct Chunk
    {
        std::vector<std::uint16_t> counts;  // per position of the chunk
        std::vector<Pair> pairs;            // of the positions this walker keeps, in order
    };
    // One walker's queue of chunks. next belongs to whoever fills the ring and pairAt to the
    // parse; a filled chunk and failed pass from one to the other through full.
    struct Ring
    {
        MatchSource* self = nullptr;
        BinaryTree* walker = nullptr;
        Chunk chunks[kChunks];
        plat::Semaphore free, full;  // chunks to fill, chunks filled
        plat::Thread thread;
        bool threaded = false;
        std::size_t next = 0;    // the chunk to fill next
        std::size_t pairAt = 0;  // the parse's place in the current chunk's pairs
        bool failed = false;
    };

    // Fills the ring's next chunk; false when its pairs could not grow.
    bool Fill(Ring& r)
    {
        Chunk& c = r.chunks[r.next % kChunks];
        const std::size_t start = r.next * kChunkPositions;
        const std::size_t end = std::min<std::size_t>(m_n, start + kChunkPositions);
        ++r.next;
        // Keeps the capacity, so a reused chunk seldom allocates.
        c.pairs.clear();
        Pair found[kMaxPairs];
        // The exception is caught here because on a walker's thread it would otherwise end the
        // program. The parse throws it anew in NextChunk.
        try {
            for (std::size_t i = start; i < end; ++i) {
                const std::uint32_t count = r.walker->Find(found);
                if (count == BinaryTree::kNotMine) {
                    c.counts[i - start] = kNotMine;
                    continue;
                }
                c.counts[i - start] = static_cast<std::uint16_t>(count);
                c.pairs.insert(c.pairs.end(), found, found + count);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    static void Produce(void* arg)
    {
        Ring& r = *static_cast<Ring*>(arg);
        while (r.next * kChunkPositions < r.self->m_n) {
            r.free.Wait();
            // Stop sets the flag before it posts, so a thread woken by that post sees it here and
            // leaves without filling.
            if (r.self->m_stop)
                return;
            if (!r.self->Fill(r))
                r.failed = true;
            // Posted after a failure as well, otherwise the parse would wait forever for this
            // chunk. failed is set before the post.
            r.full.Post();
            if (r.failed)
                return;
        }
    }

    // Gives the finished chunk back to each threaded walker and gets the next one, by waiting or
    // by filling it here. Without the release the walkers would run out of chunks to fill and the
    // waits would not end.
    void NextChunk()
    {
        for (Ring& r : m_rings) {
            if (m_holding && r.threaded)
                r.free.Post();
            if (r.threaded)
                r.full.Wait();
            else if (!Fill(r))
                r.failed = true;
            if (r.failed)
                throw std::bad_alloc();
            r.pairAt = 0;
        }
        // The first call holds nothing yet and stays on chunk 0.
        if (m_holding)
            ++m_chunk;
        m_holding = true;
        m_chunkStart = m_chunk * kChunkPositions;
        // The last chunk may be short: 1048676 bytes make 64 full chunks and one of 100 positions.
        m_chunkEnd = std::min<std::size_t>(m_n, m_chunkStart + kChunkPositions);
        m_at = m_chunkStart;
    }

    // The flag comes first, then enough posts to wake a thread waiting for a free chunk, then the
    // join. The walkers use the store and the rings, so they must have ended before these members
    // are destroyed.
    void Stop()
    {
        m_stop = true;
        for (Ring& r : m_rings) {
            if (r.threaded) {
                r.free.Post(kChunks);
                r.thread.Join();
                r.threaded = false;
            }
        }
    }

    TreeStore m_store;
    BinaryTree m_walker[kWalkers];
    Ring m_rings[kWalkers];
    std::size_t m_n = 0;
    bool m_split = false;
    volatile bool m_stop = false;
    bool m_holding = false;
    std::size_t m_chunk = 0, m_chunkStart = 0, m_chunkEnd = 0, m_at = 0;
};

// ---- the priced parse ----

constexpr std::uint32_t kOpts = 4096;            // positions one shortest-path search may span
constexpr std::uint32_t kLiteral = 0xFFFFFFFFu;  // Node::back of a literal; else rep 0..3, or 4 + dist0

// Cheapest known way to reach one position of the search. Relax sets price, prev, back and len;
// state and rep are valid only once Resolve has run on the node. EmitPath later reuses prev for
// the link forward.
struct Node
{
    std::uint32_t price, prev, back, len;
    std::uint32_t rep[4];
    int state;
};

// Codes the content in rounds. Each round either takes one obvious packet at once or finds the
// cheapest chain of packets over a stretch and codes it. Prices come from the model as it stood at
// the last refresh, so they are estimates: they affect the size of the result, not whether it can
// be decoded.
class OptimalParser
{
public:
    // A search expands nodes below kOpts and a packet reaches at most kMaxLen further, which gives
    // the size of m_opt.
    OptimalParser(const std::uint8_t* d, std::size_t n, Model& m, Encoder& enc, MatchSource& bt, std::uint32_t nice)
        : m_d(d), m_n(n), m_m(m), m_enc(enc), m_bt(bt), m_nice(nice), m_opt(kOpts + kMaxLen + 2)
    {}

    void Run()
    {
        Pair pairs[kMaxPairs];
        std::uint32_t count = 0;
        bool pending = false;  // pairs hold the matches of pos already
        m_pricer.Lengths(m_m.len, m_pricer.len);
        m_pricer.Lengths(m_m.repLen, m_pricer.repLen);
        m_pricer.Distances(m_m);
        std::size_t pos = 0;
        while (pos < m_n) {
            // Rebuilding the tables costs far more than coding a packet, so they follow the model
            // only every 64 lengths or 64 new distances. Single-bit and literal prices are read
            // from the model directly.
            if (m_lensSince >= 64) {
                m_pricer.Lengths(m_m.len, m_pricer.len);
                m_pricer.Lengths(m_m.repLen, m_pricer.repLen);
                m_lensSince = 0;
            }
            if (m_matchesSince >= 64) {
                m_pricer.Distances(m_m);
                m_matchesSince = 0;
            }
            // The match source cannot go back, so matches fetched by the search that just ended
            // are used here and not asked for again.
            if (!pending)
                count = m_bt.Find(pairs);
            pending = false;
            const std::uint32_t avail = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxLen, m_n - pos));
            std::uint32_t repLens[4], bestRep = 0;
            RepLens(pos, m_m.rep, avail, repLens);
            for (int r = 1; r < 4; ++r)
                if (repLens[r] > repLens[bestRep])
                    bestRep = static_cast<std::uint32_t>(r);
            const std::uint32_t mainLen = count ? pairs[count - 1].len : 0;
            // A repeat this long is taken without pricing. Its first position was already fetched,
            // hence the skip of one less than the length. It is tested before the new match
            // because it needs no distance.
            if (repLens[bestRep] >= m_nice) {
                Emit(pos, bestRep, repLens[bestRep]);
                m_bt.Skip(repLens[bestRep] - 1);
                pos += repLens[bestRep];
                continue;
            }
            if (mainLen >= m_nice) {
                Emit(pos, pairs[count - 1].dist0 + 4, mainLen);
                m_bt.Skip(mainLen - 1);
                pos += mainLen;
                continue;
            }
            // Nothing here is long enough for a packet with a length, so the search would have
            // only one-byte steps to weigh.
            if (mainLen < kMinLen && repLens[bestRep] < kMinLen) {
                EmitOne(pos);
                ++pos;
                continue;
            }
            // Shortest path from pos until every path meets again (or the table is full, or
            // a match long enough to take at once shows up).
            Node& start = m_opt[0];
            start.price = 0;
            start.state = m_m.state;
            std::memcpy(start.rep, m_m.rep, sizeof start.rep);
            // Entries of m_opt beyond m_lenEnd are left over from earlier rounds; Relax resets
            // them as the end moves out.
            m_lenEnd = 0;
            Transitions(pos, 0, pairs, count, repLens);
            std::uint32_t cur = 0;
            // When cur catches up with m_lenEnd no packet reaches past it, so every path goes
            // through this node and the choice before it is final. The last node need not be
            // resolved, as coding the path brings the model itself there.
            while (++cur < m_lenEnd && cur < kOpts) {
                Resolve(cur);
                count = m_bt.Find(pairs);
                // The path up to cur is coded first; the next round then takes this long match
                // from the pairs already fetched.
                if (count && pairs[count - 1].len >= m_nice) {
                    pending = true;
                    break;
                }
                const std::uint32_t av = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxLen, m_n - pos - cur));
                RepLens(pos + cur, m_opt[cur].rep, av, repLens);
                Transitions(pos, cur, pairs, count, repLens);
            }
            EmitPath(pos, cur);
            pos += cur;
        }
    }

private:
    // Measures all four repeat offsets at p. One that reaches back before the start of the content
    // gets length 0.
    void RepLens(std::size_t p, const std::uint32_t* rep, std::uint32_t avail, std::uint32_t* lens) const
    {
        for (int r = 0; r < 4; ++r) {
            lens[r] = 0;
            const std::size_t dist = std::size_t(rep[r]) + 1;
            if (dist > p)
                continue;
            const std::uint8_t* a = m_d + p - dist;
            const std::uint8_t* b = m_d + p;
            std::uint32_t l = 0;
            while (l < avail && a[l] == b[l])
                ++l;
            lens[r] = l;
        }
    }

    // Offers a way to reach node at. The nodes between the old end and the new one become
    // unreached first, so stale prices cannot win. On equal prices the earlier offer stays.
    void Relax(std::uint32_t at, std::uint32_t price, std::uint32_t from, std::uint32_t back, std::uint32_t len)
    {
        while (m_lenEnd < at)
            m_opt[++m_lenEnd].price = kInfinity;
        Node& o = m_opt[at];
        if (price < o.price) {
            o.price = price;
            o.prev = from;
            o.back = back;
            o.len = len;
        }
    }

    // Offers every packet that can start at node cur: literal, one-byte repeat, the repeats and
    // the new matches, each at its price on top of the node's own. cur must be resolved already,
    // since its state and offsets choose the probabilities.
    void Transitions(std::size_t pos, std::uint32_t cur, const Pair* pairs, std::uint32_t count,
                     const std::uint32_t* repLens)
    {
        const Node& o = m_opt[cur];
        const std::size_t p = pos + cur;
        if (p >= m_n)
            return;
        const int ps = static_cast<int>(p & (kPosStates - 1));
        const int s = o.state;
        const std::uint32_t matchByte = s >= 7 ? m_d[p - o.rep[0] - 1] : 0;
        // The literal is offered without condition, so each node that gets expanded makes the next
        // one reachable.
        Relax(cur + 1,
              o.price + BitPrice(m_m.isMatch[s][ps], 0) + LiteralPrice(m_m, s, p ? m_d[p - 1] : 0, m_d[p], matchByte),
              cur, kLiteral, 1);
        const std::uint32_t matchPrice = o.price + BitPrice(m_m.isMatch[s][ps], 1);
        const std::uint32_t repPrice = matchPrice + BitPrice(m_m.isRep[s], 1);
        if (o.rep[0] < p && m_d[p] == m_d[p - o.rep[0] - 1])
            Relax(cur + 1, repPrice + BitPrice(m_m.isRep0[s], 0) + BitPrice(m_m.isRep0Long[s][ps], 0), cur, 0, 1);
        for (std::uint32_t r = 0; r < 4; ++r) {
            if (repLens[r] < kMinLen)
                continue;
            std::uint32_t base = repPrice;
            if (r == 0) {
                base += BitPrice(m_m.isRep0[s], 0) + BitPrice(m_m.isRep0Long[s][ps], 1);
            } else {
                base += BitPrice(m_m.isRep0[s], 1);
                if (r == 1)
                    base += BitPrice(m_m.isRep1[s], 0);
                else
                    base += BitPrice(m_m.isRep1[s], 1) + BitPrice(m_m.isRep2[s], r == 3 ? 1 : 0);
            }
            // Shorter lengths are offered too: ending a match early can let a better packet start
            // sooner.
            for (std::uint32_t l = kMinLen; l <= repLens[r]; ++l)
                Relax(cur + l, base + m_pricer.repLen[ps][l - kMinLen], cur, r, l);
        }
        const std::uint32_t normal = matchPrice + BitPrice(m_m.isRep[s], 0);
        // l runs on across the pairs, so each length is offered with the first pair that covers
        // it, the one with the smallest distance. Pairs of length 3 and 7 serve the lengths up to
        // 3 and 4 to 7.
        std::uint32_t l = kMinLen;
        for (std::uint32_t k = 0; k < count; ++k)
            for (; l <= pairs[k].len; ++l)
                Relax(cur + l, normal + m_pricer.len[ps][l - kMinLen] + m_pricer.Distance(pairs[k].dist0, l), cur,
                      pairs[k].dist0 + 4, l);
    }

    // The state and repeat offsets at node cur, from the packet that reaches it.
    void Resolve(std::uint32_t cur)
    {
        // The node before is already resolved, because nodes are visited in ascending order and
        // links point back. The changes must match those the Encoder makes for the same packet.
        Node& o = m_opt[cur];
        const Node& f = m_opt[o.prev];
        if (o.back == kLiteral) {
            o.state = AfterLiteral(f.state);
            std::memcpy(o.rep, f.rep, sizeof o.rep);
        } else if (o.back < 4) {
            if (o.len == 1) {
                o.state = AfterShortRep(f.state);
                std::memcpy(o.rep, f.rep, sizeof o.rep);
            } else {
                o.state = AfterRep(f.state);
                o.rep[0] = f.rep[o.back];
                for (std::uint32_t r = 0, k = 1; r < 4; ++r)
                    if (r != o.back)
                        o.rep[k++] = f.rep[r];
            }
        } else {
            o.state = AfterMatch(f.state);
            o.rep[0] = o.back - 4;
            o.rep[1] = f.rep[0];
            o.rep[2] = f.rep[1];
            o.rep[3] = f.rep[2];
        }
    }

    void EmitPath(std::size_t pos, std::uint32_t end)
    {
        // Turn the back links into forward ones, then code the packets.
        std::uint32_t at = end, next = end;
        while (at) {
            // For a path 0, 3, 4, 9 the links 9 to 4 to 3 to 0 become 3 to 4 to 9, and next ends
            // at 3, the first packet's end. Each node's back and len describe the packet arriving
            // at it, so packets are coded from their end nodes.
            const std::uint32_t prev = m_opt[at].prev;
            m_opt[at].prev = next;  // now: the node after
            next = at;
            at = prev;
        }
        for (std::uint32_t i = 0; i != end;) {
            const std::uint32_t to = next;
            Emit(pos + i, m_opt[to].back, m_opt[to].len);
            i = to;
            next = m_opt[to].prev;
        }
    }

    // A literal or a one-byte repeat of distance 0, whichever is cheaper.
    void EmitOne(std::size_t p)
    {
        // Both prices are compared only if the byte at the latest distance is equal. rep[0] < p
        // also means that a previous byte exists.
        const int s = m_m.state;
        if (m_m.rep[0] < p && m_d[p] == m_d[p - m_m.rep[0] - 1]) {
            const int ps = static_cast<int>(p & (kPosStates - 1));
            const std::uint32_t lit = BitPrice(m_m.isMatch[s][ps], 0) +
                                      LiteralPrice(m_m, s, m_d[p - 1], m_d[p], s >= 7 ? m_d[p - m_m.rep[0] - 1] : 0);
            const std::uint32_t shortRep = BitPrice(m_m.isMatch[s][ps], 1) + BitPrice(m_m.isRep[s], 1) +
                                           BitPrice(m_m.isRep0[s], 0) + BitPrice(m_m.isRep0Long[s][ps], 0);
            if (shortRep < lit) {
                Emit(p, 0, 1);
                return;
            }
        }
        Emit(p, kLiteral, 1);
    }

    // Maps a node's code to its packet: kLiteral, 0..3 for a repeat (a length of 1 being the
    // one-byte form), else dist0 + 4. Only packets that train the length or distance models count
    // towards the next refresh.
    void Emit(std::size_t p, std::uint32_t back, std::uint32_t len)
    {
        if (back == kLiteral) {
            m_enc.Literal(p);
        } else if (back < 4 && len == 1) {
            m_enc.ShortRep(p);
        } else if (back < 4) {
            m_enc.Rep(p, static_cast<int>(back), len);
            ++m_lensSince;
        } else {
            m_enc.Match(p, back - 4, len);
            ++m_lensSince;
            ++m_matchesSince;
        }
    }

    const std::uint8_t* m_d;
    std::size_t m_n;
    Model& m_m;
    Encoder& m_enc;
    MatchSource& m_bt;
    std::uint32_t m_nice;
    std::vector<Node> m_opt;
    // Furthest node reached in the current search.
    std::uint32_t m_lenEnd = 0;
    Pricer m_pricer;
    std::uint32_t m_lensSince = 0, m_matchesSince = 0;
};

// Decides packet by packet with fixed rules of thumb. Each position coded must be inserted into
// the finder exactly once, and only after its own search, so every branch below inserts just what
// has not been inserted yet.
void GreedyParse(const std::uint8_t* d, std::size_t n, std::uint32_t window, const LevelParams& p, Model* m,
                 Encoder& enc)
{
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
            // With 5 bytes found here, the next position must offer 7, or 6 at a distance that
            // costs no more. Then this byte goes out as a literal and the loop searches the next
            // position again.
            if (l1 > len + 1 || (l1 == len + 1 && DistCost(d1) <= DistCost(dist0))) {
                enc.Literal(pos);
                ++pos;
                continue;
            }
            enc.Match(pos, dist0, len);
            // Starts at 1, as pos was inserted before the look ahead.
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
        // A match that gets here has the full length allowed, so waiting a byte could not improve
        // it.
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
}

}  // namespace

std::uint32_t KlzLevelWindow(int level) { return Params(level).window; }

// Adds up what the two parses allocate, for the level's own window; a smaller maxWindow only
// lowers the need. The sums follow the Init methods and must be changed along with them.
std::uint64_t KlzEncoderMemory(int level, std::uint64_t n)
{
    const std::uint64_t w = WindowFor(level, n);
    const std::uint64_t reach = n < w ? n : w;
    const std::uint64_t out = n / 2 + 65536;
    // The greedy finder: 8 bytes for each of the 1 << 20 heads, 8 MiB, and 8 bytes per position in
    // reach.
    if (!Params(level).optimal)
        return (std::uint64_t(8) << kHashBits) + 8 * reach + out;
    // Hash heads of 4 (up to 2^24), 3 and 2 bytes, two children per window byte, the path table.
    std::uint64_t heads = std::uint64_t(1) << 16;
    while (heads < (std::uint64_t(1) << 24) && heads * 2 <= w)
        heads *= 2;
    // Large contents: the other walkers' short heads, nodes for how far one walker may run
    // ahead of the other, and the rings of matches found ahead.
    const std::uint64_t walkers = MatchSource::kWalkers;
    // Three further pairs of short heads come to 1.5 MiB. Each chunk position is counted as 18
    // bytes, a 2-byte count and two reserved 8-byte pairs, 9 MiB for the 32 chunks.
    const std::uint64_t split = MatchSource::Split(n)
                                    ? (walkers - 1) * 4 * (std::uint64_t(2) << 16) + 8 * MatchSource::kSlack +
                                          walkers * MatchSource::kChunks *
                                              (18 * std::uint64_t(MatchSource::kChunkPositions))
                                    : 0;
    return 4 * (heads + (std::uint64_t(2) << 16)) + 8 * (reach + 1) + sizeof(Node) * (kOpts + kMaxLen + 2) + split +
           out;
}

bool KlzEncode(const void* data, std::size_t n, const KlzOptions& options, std::vector<std::uint8_t>& body,
               std::uint32_t& window)
{
    const std::uint8_t* d = static_cast<const std::uint8_t*>(data);
    const LevelParams p = Params(options.level);
    // Set before anything can fail, so the caller has it even when the result is false.
    window = WindowFor(options.level, n, options.maxWindow);
    try {
        body.clear();
        body.reserve(kKlzHeaderBytes + n / 2 + 64);
        // Written byte by byte, lowest first, so the header does not depend on the machine's byte
        // order. It has to be in body before the range coder appends to it.
        for (int i = 0; i < 8; ++i)
            body.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
        std::unique_ptr<Model> m(new Model);
        // The adaptive probabilities must start from the same values on both sides, or decoding
        // goes wrong from the first bits.
        m->Reset();
        RangeEncoder rc(body);
        Encoder enc(d, rc, *m);
        if (p.optimal) {
            // Owned by this scope, so its threads are joined when the parse ends, also when it
            // ends by an exception.
            std::unique_ptr<MatchSource> source(new MatchSource);
            source->Init(d, n, window, p.depth, p.nice, options.threads != 1);
            OptimalParser parser(d, n, *m, enc, *source, p.nice);
            parser.Run();
        } else {
            GreedyParse(d, n, window, p, m.get(), enc);
        }
        // Writes the bytes the coder still holds. An empty content codes no packet and comes to 12
        // header bytes and these 5.
        rc.Flush();
    } catch (const std::bad_alloc&) {
        // No partly written body is left for the caller to store by mistake.
        body.clear();
        return false;
    }
    return true;
}

}  // namespace codec
