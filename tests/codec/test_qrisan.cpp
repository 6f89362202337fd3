// QRISA-N: encoder round trips through both decoder hosts, and the decoder's defined behaviours.
#include <gtest/gtest.h>

#include "codec/qrisan_encoder.h"
#include "codec_testutil.h"

using namespace codectest;

namespace {

Bytes Encode(const Bytes& in)
{
    Bytes code;
    EXPECT_TRUE(codec::EncodeQrisaN(in.data(), in.size(), code));
    return code;
}

// A stream coded from a script of literals and phrases.
struct Script
{
    Bytes code;
    Bytes expected;  // what the writer says a decoder outputs
    codec::QrisaNWriter w{ code };
    Script() { EXPECT_TRUE(w.Init()); }
    Script& Lit(const char* s)
    {
        for (; *s; ++s) {
            w.Literal(static_cast<std::uint8_t>(*s));
            expected.push_back(static_cast<std::uint8_t>(*s));
        }
        return *this;
    }
    Script& Copy(std::uint32_t p, std::uint32_t len)
    {
        std::uint8_t buf[256];
        w.Phrase(p, len, buf);
        expected.insert(expected.end(), buf, buf + len);
        return *this;
    }
    Bytes Done()
    {
        w.Finish();
        return code;
    }
};

Bytes Periodic(std::size_t n)
{
    Bytes r = Random(65536, 9);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = r[i % 65536] ^ static_cast<std::uint8_t>(i % 65536 == 77 ? (i >> 16) : 0);
    return b;
}

}  // namespace

TEST(QrisaN, BothHostsDecodeEveryInputInEveryPieceSize)
{
    struct Case
    {
        const char* name;
        Bytes data;
    } cases[] = {
        { "empty", {} },
        { "one", { 0x41 } },
        { "zeros", Bytes(70000, 0) },
        { "text", Text(300000) },
        { "records", Records(200000) },
        { "random", Random(40000) },
        { "periodic", Periodic(140000) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes code = Encode(c.data);
        for (std::uint32_t piece : { 1u, 7u, 255u, 4096u, 65536u }) {
            if (piece == 1 && c.data.size() > 150000)
                continue;  // byte-at-a-time over the largest inputs adds time, not coverage
            SCOPED_TRACE(piece);
            EXPECT_EQ(DecodeKit(code, piece), c.data);
            EXPECT_EQ(DecodeStream(code, piece), c.data);
        }
    }
}

TEST(QrisaN, CompressesRedundantInput)
{
    const Bytes text = Text(200000);
    EXPECT_LT(Encode(text).size(), text.size() / 3);
    const Bytes zeros(100000, 0);
    EXPECT_LT(Encode(zeros).size(), 1000u);
}

// Inputs at the bounds of what a phrase can reach, coded by the parse and decoded by both
// hosts: copies from exactly 65,535 and 65,536 bytes back (the farthest place the chains may
// give and index 1) and from 65,537 (out of reach); sources behind the last byte's 255th and
// 256th most recent places (index 255 and one past it); runs of lengths around 255 and runs
// of one to four bytes between literals (a run or a literal at each), from the first byte on.
TEST(QrisaN, ParseAtThePhraseBoundsRoundTrips)
{
    auto periodic = [](std::size_t period, std::size_t n, std::uint64_t seed) {
        const Bytes r = Random(period, seed);
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = r[i % period];
        return b;
    };
    auto twoValued = [&](std::size_t period) {
        Bytes b = periodic(period, 120000, 21);
        for (std::uint8_t& x : b)
            x &= 1;
        return b;
    };
    Bytes runs;
    {
        const Bytes r = Random(4000, 22);
        for (std::size_t i = 0; runs.size() < 60000; ++i) {
            const std::size_t len = i % 7 == 6 ? 250 + (i / 7) % 9 : 1 + r[i % 4000] % 4;
            runs.insert(runs.end(), len, static_cast<std::uint8_t>(i % 5 == 0 ? 0 : r[(i + 1) % 4000] % 3));
        }
    }
    struct Case
    {
        const char* name;
        Bytes data;
        bool copies;  // the repeats are within reach: the code is far smaller than the input
    } cases[] = {
        {"period 65535", periodic(65535, 200000, 23), true},  {"period 65536", periodic(65536, 200000, 24), true},
        {"period 65537", periodic(65537, 200000, 25), false}, {"two values, period 510", twoValued(510), true},
        {"two values, period 514", twoValued(514), true},     {"runs", runs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes code = Encode(c.data);
        if (c.copies) {
            EXPECT_LT(code.size(), c.data.size() / 2);
        }
        EXPECT_EQ(DecodeKit(code, 4096), c.data);
        EXPECT_EQ(DecodeStream(code, 1000), c.data);
    }
}

TEST(QrisaN, PhraseSemantics)
{
    struct Case
    {
        const char* name;
        Bytes (*make)(Script&);
        const char* expected;
        std::size_t len;
    } cases[] = {
        // Index 0 before any output repeats the zero byte at history position 65,535.
        { "run-at-start", [](Script& s) { return s.Copy(0, 5).Done(); }, "\0\0\0\0\0", 5 },
        { "run", [](Script& s) { return s.Lit("ab").Copy(0, 3).Done(); }, "abbbb", 5 },
        // Index 1 starts at the current position: bytes 65,536 back, zeros before the wrap.
        { "index-1", [](Script& s) { return s.Lit("ab").Copy(1, 3).Done(); }, "ab\0\0\0", 5 },
        // After a b c b, index 2 starts after the earlier b, found through b's list; the copy
        // overlaps what it produces.
        { "occurrence", [](Script& s) { return s.Lit("abcb").Copy(2, 3).Done(); }, "abcbcbc", 7 },
        { "length-0", [](Script& s) { return s.Lit("xy").Copy(2, 0).Lit("z").Done(); }, "xyz", 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        const Bytes code = c.make(s);
        const Bytes want(c.expected, c.expected + c.len);
        EXPECT_EQ(s.expected, want);
        EXPECT_EQ(DecodeKit(code, 64), want);
        EXPECT_EQ(DecodeStream(code, 64), want);
    }
}

TEST(QrisaN, CopyResumesAcrossReadsAndEndStopsReading)
{
    Script s;
    s.Lit("q").Copy(0, 40).Lit("!");
    const Bytes code = s.Done();
    MemStream src(code);
    QRISA::KGLDecodeBitStream bits;
    bits.SetSource(&src);
    QRISA::KGLQRISANDecodeContext d(&bits);
    d.StartQrisaN();
    std::uint8_t buf[64];
    EXPECT_EQ(d.Read(buf, 0), 0u);
    EXPECT_EQ(d.Read(buf, 11), 11u);
    EXPECT_EQ(d.Read(buf, 10), 10u);  // in the middle of the copy
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(10, 'q'));
    EXPECT_EQ(d.Read(buf, 64), 21u);  // rest of the copy and '!', then the end marker
    EXPECT_EQ(buf[20], '!');
    const int reads = src.reads;
    EXPECT_EQ(d.Read(buf, 64), 0u);
    EXPECT_EQ(d.Read(buf, 64), 0u);
    EXPECT_EQ(src.reads, reads);
}

TEST(QrisaN, FirstByteGrowsADepthOneTableThatLearnsThroughEscapes)
{
    Script s;
    s.Lit("A");
    codec::QrisaNState& st = s.w.State();
    ASSERT_EQ(st.poolCount, 1u);
    EXPECT_EQ(st.Root().branch['A' >> 1].child, 0);
    EXPECT_EQ(st.Root().branch['A' >> 1].hits, 1);
    const codec::SymbolModel& t = st.Pool(0);
    ASSERT_EQ(t.count, 1u);  // escape only: no root count reaches 16
    EXPECT_EQ(t.entries[0].sym, -1);
    s.Lit("B");  // decoded in the depth-1 table through its escape, then appended
    EXPECT_EQ(st.Pool(0).count, 2u);
    EXPECT_EQ(st.Pool(0).entries[1].sym, 'B');
    EXPECT_EQ(st.Pool(0).entries[1].occ, 1);
    const Bytes code = s.Done();
    EXPECT_EQ(DecodeKit(code, 7), Bytes({ 'A', 'B' }));
}

TEST(QrisaN, FullPoolStopsGrowthAndHits)
{
    const Bytes in = Random(60000, 5);
    Bytes code;
    codec::QrisaNWriter w(code);
    ASSERT_TRUE(w.Init());
    for (std::uint8_t b : in)
        w.Literal(b);
    codec::QrisaNState& st = w.State();
    ASSERT_EQ(st.poolCount, codec::kQnPoolSize);
    std::uint64_t hits = 0;
    auto sum = [&]() {
        std::uint64_t h = 0;
        for (std::uint32_t i = 0; i <= codec::kQnPoolSize; ++i)
            for (const auto& b : st.tree[i].branch)
                h += b.hits;
        return h;
    };
    hits = sum();
    for (int i = 0; i < 1000; ++i)
        w.Literal(static_cast<std::uint8_t>(i * 7));
    EXPECT_LE(sum(), hits);  // only halving may change them now
    EXPECT_EQ(st.poolCount, codec::kQnPoolSize);
    w.Finish();
    Bytes want = in;
    for (int i = 0; i < 1000; ++i)
        want.push_back(static_cast<std::uint8_t>(i * 7));
    EXPECT_EQ(DecodeKit(code, 4096), want);
    EXPECT_EQ(DecodeStream(code, 4096), want);
}

TEST(QrisaN, EmptyInputEndsBothHostsTheSameWay)
{
    // Both hosts supply at most 255 zero bits in all past the end and then fail, so that an
    // entry cut short decodes to the same bytes whichever host reads it.
    const Bytes k = DecodeKit({}, 4096);
    EXPECT_GE(k.size(), 1u);
    EXPECT_LT(k.size(), 255u);
    EXPECT_EQ(DecodeStream({}, 4096), k);
}

TEST(QrisaN, ReadBeforeStartDeliversNothing)
{
    QRISADecodeContext c;
    std::uint8_t buf[16];
    EXPECT_EQ(c.ReadQrisaN(buf, 16), 0u);
    EXPECT_EQ(c.Read(buf, 16), 0u);
    QRISA::KGLDecodeBitStream bits;
    QRISA::KGLQRISANDecodeContext d(&bits);
    EXPECT_EQ(d.Read(buf, 16), 0u);
}

// The two hosts meet the end of the input the same way: every cut of a stream, read in any
// piece size, gives both the same bytes up to the same short read.
TEST(QrisaN, EveryCutDecodesAlikeOnBothHosts)
{
    Bytes run(300, 'a');
    run.insert(run.end(), 40, 'b');
    const Bytes inputs[] = { Text(2500, 8), Records(1200, 9), Random(300, 10), run };
    for (const Bytes& in : inputs) {
        Bytes code;
        ASSERT_TRUE(codec::EncodeQrisaN(in.data(), in.size(), code));
        for (std::size_t cut = 0; cut <= code.size(); ++cut) {
            const Bytes part(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(cut));
            for (std::uint32_t piece : { 1u, 61u, 4096u }) {
                const Bytes kit = DecodeKit(part, piece, in.size() + 4096);
                ASSERT_EQ(DecodeStream(part, piece, in.size() + 4096), kit)
                    << "input " << in.size() << " cut " << cut << " piece " << piece;
                if (cut == code.size()) {
                    ASSERT_EQ(kit, in);
                }
            }
        }
    }
    // The input of the report that found the disagreement: 84 bytes from the kit host, 125
    // from the stream host before.
    const Bytes found = { 0x01, 0x00, 0x00, 0x81, 0x51 };
    EXPECT_EQ(DecodeKit(found, 4096), DecodeStream(found, 4096));
    EXPECT_EQ(DecodeKit(found, 1), DecodeStream(found, 7));
}
