// QRISA-N model state and the decoding loop shared by both decoder hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/symbolmodel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec {

constexpr std::uint32_t kQnMaxDepth = 4;
constexpr std::uint32_t kQnPoolSize = 2048;
constexpr std::uint32_t kQnHistorySize = 65536;
constexpr std::uint32_t kQnShift[4] = { 1, 3, 4, 5 };
constexpr std::uint32_t kQnThreshold[4] = { 1, 8, 16, 32 };

// The history positions at which one byte value was most recently stored (a ring), as
// read out of a state: pos[next - 1] is the latest (indices modulo 256).
struct QnOccurrences
{
    std::uint32_t next;
    std::uint32_t pos[256];
};

// Positions remembered per byte value; the rings are kept as 16-bit positions (a history
// position is below 65,536) and their next slots apart from them, so that storing a byte
// touches one small always-cached index and one position.
constexpr std::uint32_t kQnOccurrences = 256;

// Buffers and registers of one QRISA-N decoder (or of the encoder that mirrors it).
struct QrisaNState
{
    typedef void* (*AllocFn)(std::size_t);
    typedef void (*FreeFn)(void*);

    SymbolModel* tree = nullptr;  // [0] root, [1 + i] pool table i
    std::uint8_t* history = nullptr;
    std::uint16_t* occPos = nullptr;  // byte value v's ring at [v * 256, v * 256 + 256)
    SymbolModel* phrase = nullptr;  // [0] index, [1] run length, [2] copy length
    // Copy of the branch children for the walk from the root: 128 slots of the root, then 32
    // per pool table (no table below the root uses more). Kept small so that the walk stays
    // in cache; the tables' own branch slots remain the record of truth.
    std::int16_t* children = nullptr;
    // The follow cache (see Follow): 128 slots per table, each (table index << 3) | depth;
    // 0, the root, until a walk went deeper. A table's slots are cleared when it is made.
    std::uint16_t* follow = nullptr;
    std::uint32_t poolCount = 0;
    std::uint32_t recent = 0;  // last four bytes output, the latest in the low byte
    std::uint32_t histPos = 0;
    // A fresh state reads as all zero, but only what is used is cleared, so that starting a
    // decoder costs little. The history is cleared in blocks ahead of the write position
    // during its first lap (a copy reads at most one byte beyond the write position, and the
    // byte before position 0 is the last one); histCleared is where the next block starts,
    // and kQnHistoryDone once the whole ring holds written or cleared bytes. A byte value's
    // occurrence ring is cleared when the value is first output (occSeen[v] set).
    std::uint32_t histCleared = 0;
    std::uint8_t occSeen[256] = {};
    std::uint8_t occNext[256] = {};  // per byte value, the ring slot written next
    std::int32_t copyLen = 0;
    std::int32_t copyPos = 0;
    bool ended = false;
    bool ready = false;  // buffers allocated and state reset

    // Allocates the buffers not yet present (the phrase tables only when ownPhrase).
    bool Allocate(AllocFn alloc, bool ownPhrase);
    void Free(FreeFn release, bool ownPhrase);
    // Initial state: empty tree, zero history and lists, fresh phrase tables, no copy.
    void Reset();

    SymbolModel& Root() { return tree[0]; }
    SymbolModel& Pool(std::uint32_t i) { return tree[1 + i]; }

    void Emit(std::uint8_t v)
    {
        recent = (recent << 8) | v;
        if (!occSeen[v])
            FirstOccurrence(v);
        occPos[v * kQnOccurrences + occNext[v]++] = static_cast<std::uint16_t>(histPos);
        history[histPos] = v;
        histPos = (histPos + 1) & 0xFFFF;
        if (histPos + 2 > histCleared)
            ClearHistoryAhead();
    }

    // The occurrence ring of byte value v (all zero until v is first output).
    QnOccurrences Occ(std::uint8_t v) const
    {
        QnOccurrences o = {};
        if (occSeen[v]) {
            o.next = occNext[v];
            for (std::uint32_t k = 0; k < kQnOccurrences; ++k)
                o.pos[k] = occPos[v * kQnOccurrences + k];
        }
        return o;
    }

    // Where a phrase with index p (1 to 255) starts: right after the p-th most recent place
    // where byte value v was stored.
    std::uint32_t PhraseStart(std::uint8_t v, std::uint32_t p) const
    {
        if (!occSeen[v])
            return 1;
        return (occPos[v * kQnOccurrences + ((occNext[v] - p) & 0xFF)] + 1u) & 0xFFFF;
    }

    // The table reached through the recent bytes, and its depth.
    SymbolModel* Select(std::uint32_t& depth) const { return &tree[SelectIndex(children, recent, depth)]; }

    // The same walk giving the table's index in tree (0 the root, 1 + c pool table c).
    static std::uint32_t SelectIndex(const std::int16_t* children, std::uint32_t recent, std::uint32_t& depth)
    {
        // Root slots first, then 32 per pool table; one step per depth, unrolled.
        std::int32_t c = children[(recent & 0xFF) >> kQnShift[0]];
        if (c < 0) {
            depth = 0;
            return 0;
        }
        std::int32_t next = children[128 + 32 * c + (((recent >> 8) & 0xFF) >> kQnShift[1])];
        if (next < 0) {
            depth = 1;
            return 1 + static_cast<std::uint32_t>(c);
        }
        c = next;
        next = children[128 + 32 * c + (((recent >> 16) & 0xFF) >> kQnShift[2])];
        if (next < 0) {
            depth = 2;
            return 1 + static_cast<std::uint32_t>(c);
        }
        c = next;
        next = children[128 + 32 * c + ((recent >> 24) >> kQnShift[3])];
        if (next < 0) {
            depth = 3;
            return 1 + static_cast<std::uint32_t>(c);
        }
        depth = 4;
        return 1 + static_cast<std::uint32_t>(next);
    }

    // The walk continued from table ti at depth d (d < 4) through the deeper recent bytes.
    static std::uint32_t WalkOn(const std::int16_t* children, std::uint32_t recent, std::uint32_t ti,
                                std::uint32_t& d)
    {
        for (; d < kQnMaxDepth; ++d) {
            const std::uint32_t slot = d == 0 ? 0 : 128 + 32 * (ti - 1);
            const std::int32_t c = children[slot + (((recent >> (8 * d)) & 0xFF) >> kQnShift[d])];
            if (c < 0)
                break;
            ti = 1 + static_cast<std::uint32_t>(c);
        }
        return ti;
    }

    // The table that follows byte v output from table ti at depth d. The first min(d + 1, 4)
    // steps of the next walk are chosen by v and by the top bits of the bytes that chose ti,
    // so they end at the same table for every output of v from ti. The follow cache keeps,
    // per (ti, v >> 1), the deepest table those steps have reached so far; tables are only
    // ever added, so that table stays on the walk's path and the walk goes on from it (the
    // first steps usually end where they did, and a table at depth 3 or 4 then needs no
    // further step). Returns the next table's index and its depth.
    std::uint32_t Follow(std::uint32_t ti, std::uint32_t d, std::uint32_t recentAfter, std::uint32_t& nextDepth)
    {
        std::uint16_t& slot = follow[ti * 128 + ((recentAfter & 0xFF) >> kQnShift[0])];
        const std::uint32_t limit = d < kQnMaxDepth ? d + 1 : kQnMaxDepth;
        std::uint32_t ni = slot >> 3, nd = slot & 7u;
        for (;;) {
            if (nd == limit)
                break;
            const std::uint32_t base = nd == 0 ? 0 : 128 + 32 * (ni - 1);
            const std::int32_t c = children[base + (((recentAfter >> (8 * nd)) & 0xFF) >> kQnShift[nd])];
            if (c < 0) {
                slot = static_cast<std::uint16_t>((ni << 3) | nd);
                nextDepth = nd;
                return ni;
            }
            ni = 1 + static_cast<std::uint32_t>(c);
            ++nd;
        }
        slot = static_cast<std::uint16_t>((ni << 3) | nd);
        if (nd < kQnMaxDepth)
            ni = WalkOn(children, recentAfter, ni, nd);
        nextDepth = nd;
        return ni;
    }

    // Appends (1, s) to a table after an escape; a full table is left as it is.
    static void Append(SymbolModel& t, std::int16_t s)
    {
        if (t.count >= SymbolModel::kEntries)
            return;
        t.entries[t.count] = { 1, s };
        ++t.blockSum[t.count >> SymbolModel::kBlockShift];
        ++t.count;
        ++t.total;
    }

    // Branch hits and tree growth after byte s was output from table t at depth d.
    void Grow(SymbolModel& t, std::uint32_t d, std::uint32_t s);

    // Outputs the next k bytes (k >= 1) of the phrase copy in progress into out, as k Emits
    // would, advancing the copy position.
    void CopyOut(std::uint32_t k, std::uint8_t* out);

    // Parts of Emit kept out of line: a byte value's first output, the next block to clear.
    void FirstOccurrence(std::uint8_t v);
    void ClearHistoryAhead();
};

// Past the first block of table t (rest >= its scaled sum, rest < total * a): the block that
// holds the target. Sets i to the block's first entry, cum to the counts before it and rest
// to what remains of rest there. The counts sum to total <= 8,192, so the running block sums
// fit 16 bits and their values scaled by a (<= 0xFFFF) stay below 2^29.
inline void FindBlock(const SymbolModel& t, std::uint32_t a, std::uint32_t& rest, std::uint32_t& i,
                      std::uint32_t& cum)
{
#if defined(__SSE2__)
    // Running sums of blocks 0-15 at once; the block is the first whose running sum, scaled,
    // passes rest (block 16 when none does).
    const __m128i* p = reinterpret_cast<const __m128i*>(t.blockSum);
    __m128i s0 = _mm_loadu_si128(p), s1 = _mm_loadu_si128(p + 1);
    s0 = _mm_add_epi16(s0, _mm_slli_si128(s0, 2));
    s1 = _mm_add_epi16(s1, _mm_slli_si128(s1, 2));
    s0 = _mm_add_epi16(s0, _mm_slli_si128(s0, 4));
    s1 = _mm_add_epi16(s1, _mm_slli_si128(s1, 4));
    s0 = _mm_add_epi16(s0, _mm_slli_si128(s0, 8));
    s1 = _mm_add_epi16(s1, _mm_slli_si128(s1, 8));
    s1 = _mm_add_epi16(s1, _mm_shuffle_epi32(_mm_shufflehi_epi16(s0, 0xFF), 0xFF));
    const __m128i av = _mm_set1_epi16(static_cast<short>(a));
    const __m128i l0 = _mm_mullo_epi16(s0, av), h0 = _mm_mulhi_epu16(s0, av);
    const __m128i l1 = _mm_mullo_epi16(s1, av), h1 = _mm_mulhi_epu16(s1, av);
    const __m128i r = _mm_set1_epi32(static_cast<int>(rest));
    const __m128i g0 = _mm_cmpgt_epi32(_mm_unpacklo_epi16(l0, h0), r);
    const __m128i g1 = _mm_cmpgt_epi32(_mm_unpackhi_epi16(l0, h0), r);
    const __m128i g2 = _mm_cmpgt_epi32(_mm_unpacklo_epi16(l1, h1), r);
    const __m128i g3 = _mm_cmpgt_epi32(_mm_unpackhi_epi16(l1, h1), r);
    const std::uint32_t past = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3))));
    const std::uint32_t b = past ? static_cast<std::uint32_t>(__builtin_ctz(past)) : 16;  // >= 1
    alignas(16) std::uint16_t sums[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), s0);
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + 8), s1);
    cum = sums[b - 1];
    rest -= cum * a;
    i = b << SymbolModel::kBlockShift;
#else
    std::uint32_t b = 0;
    cum = 0;
    while (rest >= t.blockSum[b] * a) {
        rest -= t.blockSum[b] * a;
        cum += t.blockSum[b];
        ++b;
    }
    i = b << SymbolModel::kBlockShift;
#endif
}

// Searches table t for the entry whose interval holds the decoding target and narrows the
// interval to it. The target is floor(point / augend), point being the low 32 bits of
// code * total; the search compares point with counts scaled by augend instead of dividing
// (target >= c exactly when point >= c * augend), skipping whole blocks first. Requires
// 0 < augend <= 0xFFFF. Returns the entry index, or -1 when no entry covers the target.
inline std::int32_t ArithNarrow(const SymbolModel& t, std::uint32_t point, std::uint32_t& code,
                                std::uint32_t& augend)
{
    const std::uint32_t a = augend;
    const std::uint32_t n = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
    const SymbolModel::Entry* e = t.entries;
    std::uint32_t i = 0, cum = 0, rest = point;
    if (n == 0)
        return -1;
    // Most targets fall in the first block; the counts in use sum to total, so a point at or
    // past total * augend falls in no entry.
    if (rest >= t.blockSum[0] * a) {
        if (rest >= t.total * a)
            return -1;
        FindBlock(t, a, rest, i, cum);
    }
    for (;;) {
        if (i >= n)
            return -1;
        const std::uint32_t occ = e[i].occ;
        const std::uint32_t w = occ * a;
        if (rest < w)
            break;
        rest -= w;
        cum += occ;
        ++i;
    }
    // cum < total <= 8,192 and augend <= 0xFFFF keep both dividends below 2^29, within
    // the reciprocals' range.
    const std::uint32_t total = t.total;
    if (total - 1u < kMaxReciprocalTotal) {
        const std::uint32_t m = kTotalReciprocals.m[total], shift = ReciprocalShift(total);
        code -= static_cast<std::uint32_t>((std::uint64_t(cum * a + total - 1) * m) >> shift);
        augend = static_cast<std::uint32_t>((std::uint64_t(e[i].occ * a) * m) >> shift);
    } else {
        const std::uint32_t d = total ? total : 1;
        code -= (cum * a + d - 1) / d;
        augend = e[i].occ * a / d;
    }
    return static_cast<std::int32_t>(i);
}

// Forces a hot routine into its one caller, so that the registers it works on stay in
// registers instead of going through memory around every byte stored.
#define QN_ALWAYS_INLINE inline __attribute__((always_inline))

// Decodes up to n bytes into out. Coder is the host's arithmetic decoder, held by the caller
// as a local copy of its registers: DecodeIndex(SymbolModel&) -> entry or -1, inlined, and
// DecodeIndexAside, the same for the phrase decodes (two per phrase; a trace may tell them
// apart). The hot parts of the state are kept in locals for the same reason and stored back
// on every way out.
template <class Coder>
QN_ALWAYS_INLINE std::uint32_t QrisaNRun(QrisaNState& s, Coder& ac, std::uint8_t* out, std::uint32_t n)
{
    if (!s.ready || s.ended)
        return 0;
    std::uint8_t* const history = s.history;
    std::uint16_t* const occPos = s.occPos;
    const std::int16_t* const children = s.children;
    SymbolModel* const tree = s.tree;
    SymbolModel& root = tree[0];
    std::uint32_t recent = s.recent, pos = s.histPos, produced = 0;
    std::int32_t copyLen = s.copyLen;

    auto emit = [&](std::uint8_t v) {
        recent = (recent << 8) | v;
        if (!s.occSeen[v])
            s.FirstOccurrence(v);
        occPos[v * kQnOccurrences + s.occNext[v]++] = static_cast<std::uint16_t>(pos);
        history[pos] = v;
        pos = (pos + 1) & 0xFFFF;
        if (pos + 2 > s.histCleared)
            s.ClearHistoryAhead();
        out[produced++] = v;
    };
    auto finish = [&]() {
        s.recent = recent;
        s.histPos = pos;
        s.copyLen = copyLen;
        return produced;
    };

    // The next table when the follow cache gave it after the last literal.
    bool haveNext = false;
    std::uint32_t nextIndex = 0, nextDepth = 0;

    while (produced < n) {
        if (copyLen > 0) {
            haveNext = false;
            std::uint32_t k = static_cast<std::uint32_t>(copyLen);
            if (k > n - produced)
                k = n - produced;
            copyLen -= static_cast<std::int32_t>(k);
            s.recent = recent;
            s.histPos = pos;
            s.CopyOut(k, out + produced);
            recent = s.recent;
            pos = s.histPos;
            produced += k;
            continue;
        }
        std::uint32_t d, ti;
        if (haveNext) {
            ti = nextIndex;
            d = nextDepth;
            haveNext = false;
        } else {
            ti = QrisaNState::SelectIndex(children, recent, d);
        }
        SymbolModel* t = tree + ti;
        // While the search runs, fetch the table that follows the table's most frequent
        // entry (the likeliest outcome) as far as the follow cache knows it.
        __builtin_prefetch(&tree[s.follow[ti * 128 + ((t->entries[0].sym & 0xFF) >> kQnShift[0])] >> 3]);
        std::int32_t i = ac.DecodeIndex(*t);
        if (i < 0)
            return finish();
        std::int32_t sym = t->entries[i].sym;
        CountSymbol(*t, static_cast<std::uint32_t>(i));
        bool phrase = false;
        if (sym < 0) {
            if (t == &root) {
                phrase = true;
            } else {
                const std::int32_t j = ac.DecodeIndex(root);
                if (j < 0)
                    return finish();
                sym = root.entries[j].sym;
                CountSymbol(root, static_cast<std::uint32_t>(j));
                if (sym < 0)
                    phrase = true;
                else
                    QrisaNState::Append(*t, static_cast<std::int16_t>(sym));
            }
        }
        if (!phrase) {
            const std::uint8_t v = static_cast<std::uint8_t>(sym);
            emit(v);
            if (s.poolCount < kQnPoolSize && d < kQnMaxDepth) {
                s.recent = recent;  // the walk that may make a table reads the recent bytes
                s.Grow(*t, d, v);
            }
            nextIndex = s.Follow(ti, d, recent, nextDepth);
            haveNext = true;
            continue;
        }
        SymbolModel& index = s.phrase[0];
        const std::int32_t pi = ac.DecodeIndexAside(index);
        if (pi < 0) {
            s.ended = true;
            return finish();
        }
        const std::int32_t p = index.entries[pi].sym;
        CountSymbol(index, static_cast<std::uint32_t>(pi));
        if (p < 0) {
            s.ended = true;
            return finish();
        }
        SymbolModel& lengths = s.phrase[p == 0 ? 1 : 2];
        const std::int32_t li = ac.DecodeIndexAside(lengths);
        if (li < 0)
            return finish();
        const std::int32_t len = lengths.entries[li].sym;
        CountSymbol(lengths, static_cast<std::uint32_t>(li));
        if (len < 0)
            return finish();
        copyLen = len;
        if (p == 0) {
            s.copyPos = -1;
        } else {
            s.copyPos = static_cast<std::int32_t>(
                s.PhraseStart(history[(pos - 1) & 0xFFFF], static_cast<std::uint32_t>(p)));
        }
    }
    return finish();
}

}  // namespace codec
