// Adaptive frequency tables and the bit inputs beneath the arithmetic decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/symbolmodel.h"
#include "codec/qrisan_core.h"
#include "codec_testutil.h"

using namespace codectest;
using codec::SymbolModel;

TEST(SymbolModel, CountKeepsOrderAndMovesPastSmallerCounts)
{
    SymbolModel t;
    codec::ResetModel(t);
    EXPECT_EQ(t.total, 257u);
    EXPECT_EQ(t.entries[256].sym, -1);
    for (int i = 0; i < 4; ++i)
        codec::CountSymbol(t, 0);  // symbol 0: 5
    for (int i = 0; i < 3; ++i)
        codec::CountSymbol(t, 1);  // symbol 1: 4
    ASSERT_EQ(t.entries[0].sym, 0);
    ASSERT_EQ(t.entries[1].occ, 4);
    codec::CountSymbol(t, 1);  // 5 is not less than 5: stays second
    EXPECT_EQ(t.entries[0].sym, 0);
    EXPECT_EQ(t.entries[1].sym, 1);
    codec::CountSymbol(t, 1);  // 6 passes 5
    EXPECT_EQ(t.entries[0].sym, 1);
    EXPECT_EQ(t.entries[0].occ, 6);
    codec::CountSymbol(t, 200);  // symbol 200 jumps to the front of the 1s
    EXPECT_EQ(t.entries[2].sym, 200);
    EXPECT_EQ(t.entries[3].sym, 2);
}

namespace {
std::uint32_t Idx(const SymbolModel& t, int sym)
{
    for (std::uint32_t i = 0; i < t.count; ++i)
        if (t.entries[i].sym == sym)
            return i;
    return 0;
}
}  // namespace

TEST(SymbolModel, HalvesOnThe7935thCount)
{
    SymbolModel t;
    codec::ResetModel(t);
    t.branch[5].hits = 7;
    codec::CountSymbol(t, Idx(t, 10));  // 2
    codec::CountSymbol(t, Idx(t, 20));
    codec::CountSymbol(t, Idx(t, 20));  // 3
    for (int i = 3; i < 7934; ++i)
        codec::CountSymbol(t, Idx(t, 30));
    ASSERT_EQ(t.total, 8191u);
    EXPECT_EQ(t.entries[Idx(t, 10)].occ, 2);
    codec::CountSymbol(t, Idx(t, 30));  // total 257 + 7,935 = 8,192: halved
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < t.count; ++i)
        sum += t.entries[i].occ;
    EXPECT_EQ(sum, t.total);
    EXPECT_LT(t.total, 8192u);
    EXPECT_EQ(t.entries[Idx(t, 10)].occ, 1);  // 2 -> 1
    EXPECT_EQ(t.entries[Idx(t, 20)].occ, 2);  // 3 -> 2
    EXPECT_EQ(t.entries[Idx(t, 7)].occ, 1);   // 1 -> 1
    EXPECT_EQ(t.branch[5].hits, 3);
    EXPECT_EQ(t.entries[0].sym, 30);
}

TEST(SymbolModel, AppendToFullTableWritesNothing)
{
    SymbolModel t;
    codec::ResetModel(t);
    for (int i = 0; i < 3; ++i)
        codec::QrisaNState::Append(t, 7);
    ASSERT_EQ(t.count, SymbolModel::kEntries);
    const std::uint32_t total = t.total;
    codec::QrisaNState::Append(t, 9);
    EXPECT_EQ(t.count, SymbolModel::kEntries);
    EXPECT_EQ(t.total, total);
}

TEST(BitInput, PartialWordsArePaddedAndCodeZeroDecodesFirstEntry)
{
    MemStream s({ 1, 2, 3, 4, 5 });
    QRISA::KGLDecodeBitStream b;
    b.SetSource(&s);
    EXPECT_EQ(b.FetchBits(32), 0x01020304u);
    EXPECT_EQ(b.FetchBits(8), 0x05u);
    EXPECT_EQ(b.FetchBits(24), 0u);
    EXPECT_FALSE(b.LoadWord());

    // A code register of 0 after a reset picks entry 0, in table order.
    MemFile f(Bytes(16, 0));
    QRISADecodeContext c;
    c.SetSourceFile(&f);
    EXPECT_EQ(c.FetchBits(32), 0u);
    SymbolModel t;
    codec::ResetModel(t);
    std::swap(t.entries[0], t.entries[5]);
    EXPECT_EQ(c.DecodeIndex(t), 0);
    EXPECT_EQ(t.entries[0].sym, 5);

    // The kit host's FetchBits leaves its register alone when no word can be loaded.
    MemFile empty({});
    QRISADecodeContext e;
    e.SetSourceFile(&empty);
    EXPECT_EQ(e.FetchBits(8), 0u);
}

namespace {
// Allocation that hands out memory full of leftovers, as a reused heap block would be.
void* DirtyAlloc(std::size_t n)
{
    void* p = std::malloc(n);
    if (p)
        std::memset(p, 0xA5, n);
    return p;
}
}  // namespace

TEST(QrisaNState, StartedStateReadsAsZeroWhereverTheDecoderCanLook)
{
    // Starting clears only what a decoder reaches; every place it can read before writing
    // must still read as zero: the byte before position 0, the history at and one past the
    // write position during the first lap, the occurrence ring of a byte not yet output,
    // and the children of a new table.
    codec::QrisaNState s;
    ASSERT_TRUE(s.Allocate(DirtyAlloc, true));
    for (int round = 0; round < 2; ++round) {  // fresh memory, then a reused state
        s.Reset();
        EXPECT_EQ(s.history[codec::kQnHistorySize - 1], 0);
        for (unsigned v = 0; v < 256; ++v) {
            const codec::QnOccurrences& o = s.Occ(static_cast<std::uint8_t>(v));
            ASSERT_EQ(o.next, 0u);
            for (std::uint32_t p : o.pos)
                ASSERT_EQ(p, 0u);
        }
        std::uint32_t depth = 9;
        EXPECT_EQ(s.Select(depth), &s.Root());
        EXPECT_EQ(depth, 0u);
        std::uint64_t rng = 5;
        for (std::uint32_t i = 0; i < codec::kQnHistorySize; ++i) {
            ASSERT_EQ(s.history[s.histPos], 0) << i;
            if (i + 1 < codec::kQnHistorySize) {  // the last step's next byte is position 0
                ASSERT_EQ(s.history[s.histPos + 1], 0) << i;
            }
            // Bytes 1..200 only, so that values above stay unseen.
            s.Emit(static_cast<std::uint8_t>(1 + Rng(rng) % 200));
        }
        EXPECT_EQ(s.Occ(250).next, 0u);
        EXPECT_NE(s.Occ(7).next, 0u);
        // A grown table's own children are empty: the walk stops at it.
        s.recent = 0x01020304;
        SymbolModel& t = s.Root();
        for (std::uint32_t k = 0; k < codec::kQnThreshold[0]; ++k)
            s.Grow(t, 0, 4);
        ASSERT_EQ(s.poolCount, 1u);
        EXPECT_EQ(s.Select(depth), &s.Pool(0));
        EXPECT_EQ(depth, 1u);
        // Dirty everything the state owns before the next round.
        s.Emit(250);
        std::memset(s.history, 0x5A, codec::kQnHistorySize);
    }
    s.Free(std::free, true);
}

TEST(SymbolModel, ReciprocalDivisionIsExactForEveryTotal)
{
    // Quotients just below, at and just above each multiple near both ends of the range
    // the decoder divides (below 2^30), and a spread in between.
    std::uint64_t rng = 17;
    std::uint32_t bad = 0, firstTotal = 0, firstX = 0;
    for (std::uint32_t t = 1; t <= codec::kMaxReciprocalTotal; ++t) {
        const std::uint32_t top = ((1u << 30) - 1) / t;
        const std::uint32_t qs[] = { 0, 1, 2, top / 2, top - 1, top, Rng(rng) % (top + 1) };
        for (std::uint32_t q : qs) {
            for (std::uint32_t r : { 0u, 1u, t - 1 }) {
                const std::uint64_t x = std::uint64_t(q) * t + r;
                if (r >= t || x >= (1u << 30))
                    continue;
                if (codec::DivideByTotal(static_cast<std::uint32_t>(x), t) != q && !bad++) {
                    firstTotal = t;
                    firstX = static_cast<std::uint32_t>(x);
                }
            }
        }
    }
    EXPECT_EQ(bad, 0u) << "first wrong: " << firstX << " / " << firstTotal;
    // Outside the reciprocal range it divides.
    EXPECT_EQ(codec::DivideByTotal(0xFFFFFFFFu, 3), 0x55555555u);
    EXPECT_EQ(codec::DivideByTotal(100000, 9000), 11u);
}

namespace {
void ExpectBlockSums(const SymbolModel& t)
{
    std::uint32_t sums[SymbolModel::kBlocks] = {};
    for (std::uint32_t i = 0; i < t.count; ++i)
        sums[i / SymbolModel::kBlock] += t.entries[i].occ;
    for (std::uint32_t b = 0; b < SymbolModel::kBlocks; ++b)
        ASSERT_EQ(t.blockSum[b], sums[b]) << "block " << b;
}
}  // namespace

TEST(SymbolModel, BlockSumsFollowEveryUpdate)
{
    // Skewed counts make long moves across block borders; appends fill the last block;
    // the run goes through several halvings.
    SymbolModel t;
    codec::ResetModel(t);
    ExpectBlockSums(t);
    std::uint64_t rng = 3;
    for (int k = 0; k < 40000; ++k) {
        const std::uint32_t r = Rng(rng);
        if (r % 500 == 0)
            codec::QrisaNState::Append(t, static_cast<std::int16_t>(r % 256));
        else
            codec::CountSymbol(t, r % 7 == 0 ? (r >> 8) % t.count : (r >> 16) % 8 * 30);
        ASSERT_NO_FATAL_FAILURE(ExpectBlockSums(t)) << "step " << k;
    }
    EXPECT_EQ(t.count, SymbolModel::kEntries);
}

TEST(QrisaNState, FollowEndsWhereAWalkFromTheRootEndsWhileTheTreeGrows)
{
    // Every literal's next table through Follow (starting from what the table's cache holds)
    // against a full walk, while tables are added under paths already cached (a cached walk
    // that stopped must go on into a table made since) and after the pool is full. Bytes
    // from a small, skewed alphabet revisit the same contexts, so the tree grows deep.
    codec::QrisaNState s;
    ASSERT_TRUE(s.Allocate(DirtyAlloc, true));
    s.Reset();
    std::uint64_t rng = 17;
    std::uint32_t depthSeen[codec::kQnMaxDepth + 1] = {};
    std::uint32_t steps = 0, afterFull = 0;
    while (afterFull < 20000) {
        std::uint32_t d = 0;
        const std::uint32_t ti = codec::QrisaNState::SelectIndex(s.children, s.recent, d);
        ASSERT_EQ(&s.tree[ti], s.Select(d));
        const std::uint32_t r = Rng(rng);
        const std::uint8_t v = static_cast<std::uint8_t>(r % 7 ? 'a' + (r >> 8) % 6 : (r >> 8) & 0xFF);
        s.Emit(v);
        if (s.poolCount < codec::kQnPoolSize && d < codec::kQnMaxDepth)
            s.Grow(s.tree[ti], d, v);
        std::uint32_t wantDepth = 9, gotDepth = 9;
        const std::uint32_t want = codec::QrisaNState::SelectIndex(s.children, s.recent, wantDepth);
        const std::uint32_t got = s.Follow(ti, d, s.recent, gotDepth);
        ASSERT_EQ(got, want) << "step " << steps;
        ASSERT_EQ(gotDepth, wantDepth) << "step " << steps;
        ++depthSeen[wantDepth];
        ++steps;
        if (s.poolCount == codec::kQnPoolSize)
            ++afterFull;
    }
    for (std::uint32_t d = 0; d <= codec::kQnMaxDepth; ++d)
        EXPECT_GT(depthSeen[d], 0u) << "depth " << d;
    s.Free(std::free, true);
}

namespace {
// Phrase copy one byte at a time through Emit: each source byte is read before the step's
// own byte is stored.
void CopyByteByByte(codec::QrisaNState& s, std::uint32_t k, std::uint8_t* out)
{
    const std::uint8_t last = s.history[(s.histPos - 1) & 0xFFFF];
    for (std::uint32_t j = 0; j < k; ++j) {
        std::uint8_t v = last;
        if (s.copyPos >= 0) {
            v = s.history[s.copyPos];
            s.copyPos = (s.copyPos + 1) & 0xFFFF;
        }
        s.Emit(v);
        out[j] = v;
    }
}
}  // namespace

TEST(QrisaNState, CopyOutMatchesByteByByteCopies)
{
    // Sources trailing the destination by less than a stride, by a stride and by more than
    // the copy; at and ahead of it; runs; copies whose source or destination wraps around
    // the window; and copies at the very start, where the window still holds zeros.
    struct Case
    {
        std::uint32_t before;  // bytes output first
        std::int32_t back;     // source distance behind the write position; kRun for a run
        std::uint32_t k;
    };
    constexpr std::int32_t kRun = 1 << 20;
    const Case cases[] = {
        { 0, kRun, 5 },       { 0, -1, 5 },         { 100, kRun, 255 },  { 100, 1, 40 },
        { 100, 3, 20 },       { 100, 7, 30 },       { 100, 8, 30 },      { 100, 9, 50 },
        { 100, 40, 30 },      { 100, 0, 10 },       { 100, -1, 10 },     { 5000, 4900, 255 },
        { 65530, 20, 30 },    { 65530, 3, 30 },     { 65530, kRun, 30 }, { 65540, 10, 20 },
        { 65540, -65530, 9 }, { 70000, 300, 200 },  { 70000, 16, 255 },  { 131072, 65535, 100 },
    };
    std::uint64_t rng = 23;
    for (const Case& c : cases) {
        codec::QrisaNState a, b;
        ASSERT_TRUE(a.Allocate(DirtyAlloc, true));
        ASSERT_TRUE(b.Allocate(DirtyAlloc, true));
        a.Reset();
        b.Reset();
        for (std::uint32_t i = 0; i < c.before; ++i) {
            const std::uint32_t r = Rng(rng);
            const std::uint8_t v = static_cast<std::uint8_t>(r % 3 ? 1 + (r >> 8) % 9 : (r >> 8) & 0x7F);
            a.Emit(v);
            b.Emit(v);
        }
        const std::int32_t cp = c.back == kRun ? -1 : static_cast<std::int32_t>((a.histPos - c.back) & 0xFFFF);
        a.copyPos = b.copyPos = cp;
        std::vector<std::uint8_t> got(c.k), want(c.k);
        a.CopyOut(c.k, got.data());
        CopyByteByByte(b, c.k, want.data());
        const std::string at = "before " + std::to_string(c.before) + " back " + std::to_string(c.back) +
                               " k " + std::to_string(c.k);
        ASSERT_EQ(got, want) << at;
        EXPECT_EQ(a.histPos, b.histPos) << at;
        EXPECT_EQ(a.copyPos, b.copyPos) << at;
        EXPECT_EQ(a.recent, b.recent) << at;
        // Everything either state can read back: the window where both are written or
        // cleared, and every occurrence ring.
        const std::uint32_t upTo = std::min({ a.histCleared, b.histCleared, codec::kQnHistorySize });
        for (std::uint32_t p = 0; p < upTo; ++p)
            ASSERT_EQ(a.history[p], b.history[p]) << at << " position " << p;
        for (unsigned v = 0; v < 256; ++v) {
            const codec::QnOccurrences oa = a.Occ(static_cast<std::uint8_t>(v)), ob = b.Occ(static_cast<std::uint8_t>(v));
            ASSERT_EQ(oa.next, ob.next) << at << " value " << v;
            ASSERT_EQ(0, std::memcmp(oa.pos, ob.pos, sizeof oa.pos)) << at << " value " << v;
        }
        a.Free(std::free, true);
        b.Free(std::free, true);
    }
}
