// QRISA-N streaming encoder: the same code for any way the input arrives and any window size,
// matching the code recorded from the whole-input encoder, in bounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "codec/qrisan_encoder.h"
#include "codec_testutil.h"

using namespace codectest;

namespace {

// 64-bit FNV-1a: a compact record of a whole code.
std::uint64_t Fnv(const Bytes& b)
{
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t x : b)
        h = (h ^ x) * 1099511628211ull;
    return h;
}

// Long runs, exact 64 KiB repeats (phrase index 1) and text: every kind of phrase.
Bytes Mixed(std::size_t n)
{
    Bytes b = Text(n, 7);
    const Bytes r = Random(4096, 11);
    for (std::size_t i = 0; i < n; ++i) {
        if ((i / 20000) % 5 == 1)
            b[i] = 0;  // runs
        else if ((i / 20000) % 5 == 3)
            b[i] = r[i % 4096];
    }
    return b;
}

Bytes Periodic(std::size_t n)
{
    const Bytes r = Random(65536, 9);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = r[i % 65536] ^ static_cast<std::uint8_t>(i % 65536 == 77 ? (i >> 16) : 0);
    return b;
}

struct Golden
{
    const char* name;
    Bytes (*make)();
    std::size_t codeBytes;  // recorded from the encoder that took the whole input at once
    std::uint64_t codeHash;
};

const Golden kGolden[] = {
    {"empty", [] { return Bytes(); }, 5, 0x7b2402d4f230a868ull},
    {"one byte", [] { return Bytes{'x'}; }, 6, 0xfcbd0e1edf9c5fb4ull},
    {"two bytes",
     [] {
         return Bytes{'x', 'x'};
     },
     7, 0x543081e7ae2b6a07ull},
    {"a run of 300", [] { return Bytes(300, 'a'); }, 13, 0x8affadb321f20692ull},
    {"text 65535", [] { return Text(65535, 3); }, 16241, 0x80178cd540106e10ull},
    {"text 65536", [] { return Text(65536, 3); }, 16241, 0xa473be36f20bc021ull},
    {"text 65537", [] { return Text(65537, 3); }, 16241, 0xfca6c908b4a1534cull},
    {"text 65791", [] { return Text(65536 + 255, 3); }, 16297, 0x35eb46459a4e4112ull},
    {"periodic 300000", [] { return Periodic(300000); }, 71693, 0x5f9f7d87bfbe5ee0ull},
    {"mixed 1 MiB", [] { return Mixed(1u << 20); }, 172961, 0x49d33ccb22993d55ull},
    {"text 3 MiB", [] { return Text(3u << 20); }, 691457, 0xeb90aa81271243a6ull},
    {"records 2 MiB", [] { return Records(2u << 20); }, 443369, 0xafcb4e9cf61cd2afull},
    {"random 1 MiB", [] { return Random(1u << 20); }, 1108662, 0x9a5769dcb72839cbull},
};

}  // namespace

TEST(QrisaNStream, WholeInputMatchesTheRecordedCode)
{
    for (const Golden& g : kGolden) {
        const Bytes in = g.make();
        Bytes code;
        ASSERT_TRUE(codec::EncodeQrisaN(in.data(), in.size(), code)) << g.name;
        EXPECT_EQ(code.size(), g.codeBytes) << g.name;
        EXPECT_EQ(Fnv(code), g.codeHash) << g.name;
    }
}

namespace {

class CollectSink : public codec::QrisaNSink
{
public:
    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        if (n == 0)
            ++emptyPuts;
        code.insert(code.end(), p, p + n);
        return true;
    }
    Bytes code;
    int emptyPuts = 0;
};

// Streams in with the given window step, in pieces cycling through the given sizes.
Bytes Stream(const Bytes& in, std::size_t step, std::initializer_list<std::size_t> pieces)
{
    CollectSink sink;
    codec::QrisaNEncodeOptions o;
    o.windowStep = step;
    codec::QrisaNStreamEncoder enc(sink, o);
    EXPECT_TRUE(enc.Init());
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size(); ++k) {
        std::size_t n = *(pieces.begin() + k % pieces.size());
        if (n > in.size() - at)
            n = in.size() - at;
        EXPECT_TRUE(enc.Write(in.data() + at, n));
        at += n;
    }
    EXPECT_TRUE(enc.Finish());
    EXPECT_EQ(enc.CodeBytes(), sink.code.size());
    EXPECT_EQ(sink.emptyPuts, 0);
    return sink.code;
}

}  // namespace

TEST(QrisaNStream, PiecesAndWindowStepsDoNotChangeTheCode)
{
    for (const Golden& g : kGolden) {
        const Bytes in = g.make();
        if (in.size() > (1u << 20))
            continue;  // long inputs: BufferedBytesDoNotGrowWithTheInput
        struct
        {
            std::size_t step;
            std::initializer_list<std::size_t> pieces;
        } const ways[] = {
            {4096, {777}},              // a slide every 4 KiB, pieces across slides
            {100, {333}},               // a step shorter than a parse block
            {70000, {1, 2, 65536, 3}},  // byte-wise and window-sized pieces
            {1u << 20, {1u << 22}},     // pieces larger than the window
        };
        Bytes whole;
        ASSERT_TRUE(codec::EncodeQrisaN(in.data(), in.size(), whole));
        for (const auto& w : ways) {
            const Bytes code = Stream(in, w.step, w.pieces);
            EXPECT_EQ(code.size(), whole.size()) << g.name << " step " << w.step;
            EXPECT_TRUE(code == whole) << g.name << " step " << w.step;
        }
    }
}

TEST(QrisaNStream, BothHostsDecodeTheStreamedCode)
{
    const Bytes in = Mixed(400000);
    const Bytes code = Stream(in, 5000, { 4099 });
    EXPECT_EQ(DecodeKit(code, 4096), in);
    EXPECT_EQ(DecodeStream(code, 999), in);
}

// A long input held to a window: what is buffered stays the same however much has passed,
// and the code reaches the sink while the input is still arriving.
TEST(QrisaNStream, BufferedBytesDoNotGrowWithTheInput)
{
    struct CountSink : codec::QrisaNSink
    {
        bool Put(const std::uint8_t* p, std::size_t n) override
        {
            for (std::size_t i = 0; i < n; ++i)
                hash = (hash ^ p[i]) * 1099511628211ull;
            bytes += n;
            return true;
        }
        std::uint64_t hash = 14695981039346656037ull;
        std::uint64_t bytes = 0;
    } sink;
    codec::QrisaNEncodeOptions o;
    o.windowStep = 65536;
    codec::QrisaNStreamEncoder enc(sink, o);
    ASSERT_TRUE(enc.Init());
    const Bytes text = Mixed(1u << 19);
    const Bytes noise = Random(1u << 19, 5);
    const int rounds = 9;
    std::size_t earlyHeld = 0, maxHeld = 0;
    for (int round = 0; round < rounds; ++round) {
        const Bytes& part = round % 3 == 2 ? noise : text;
        ASSERT_TRUE(enc.Write(part.data(), part.size()));
        maxHeld = std::max(maxHeld, enc.BufferedBytes());
        if (round == 2)
            earlyHeld = maxHeld;  // text and noise seen once
        EXPECT_GT(sink.bytes, 0u);
        EXPECT_EQ(enc.CodeBytes(), sink.bytes);
    }
    ASSERT_TRUE(enc.Finish());
    // The window is 2 x 64 KiB + a step; the code tail holds about one step's code (in a
    // vector that doubles).
    EXPECT_EQ(maxHeld, earlyHeld);
    EXPECT_LE(maxHeld, 2 * 65536 + 512 + 5 * o.windowStep);

    // The same input whole gives the same code.
    Bytes all;
    for (int round = 0; round < rounds; ++round) {
        const Bytes& part = round % 3 == 2 ? noise : text;
        all.insert(all.end(), part.begin(), part.end());
    }
    Bytes code;
    ASSERT_TRUE(codec::EncodeQrisaN(all.data(), all.size(), code));
    EXPECT_EQ(code.size(), sink.bytes);
    EXPECT_EQ(Fnv(code), sink.hash);
    EXPECT_EQ(DecodeKit(code, 65536, all.size() + 1), all);
}

TEST(QrisaNStream, RefusedCodeAndMisuseFailCleanly)
{
    struct RefuseSink : codec::QrisaNSink
    {
        bool Put(const std::uint8_t*, std::size_t) override
        {
            ++calls;
            return false;
        }
        int calls = 0;
    };
    const Bytes in = Random(300000, 4);
    {
        RefuseSink sink;
        codec::QrisaNEncodeOptions o;
        o.windowStep = 4096;
        codec::QrisaNStreamEncoder enc(sink, o);
        ASSERT_TRUE(enc.Init());
        EXPECT_FALSE(enc.Write(in.data(), in.size()));
        EXPECT_FALSE(enc.Write(in.data(), 1));  // stays failed
        EXPECT_FALSE(enc.Finish());
        EXPECT_EQ(sink.calls, 1);
        EXPECT_EQ(enc.CodeBytes(), 0u);
    }
    {
        RefuseSink sink;
        codec::QrisaNStreamEncoder enc(sink);
        ASSERT_TRUE(enc.Init());
        ASSERT_TRUE(enc.Write("abc", 3));  // nothing final yet
        EXPECT_FALSE(enc.Finish());
    }
    CollectSink sink;
    for (std::size_t step : { std::size_t(0), codec::kQnMaxWindowStep + 1 }) {
        codec::QrisaNEncodeOptions o;
        o.windowStep = step;
        codec::QrisaNStreamEncoder enc(sink, o);
        EXPECT_FALSE(enc.Init()) << step;
        EXPECT_FALSE(enc.Write("a", 1));
    }
    codec::QrisaNStreamEncoder enc(sink);
    EXPECT_FALSE(enc.Write("a", 1));  // before Init
    ASSERT_TRUE(enc.Init());
    ASSERT_TRUE(enc.Write("abc", 3));
    ASSERT_TRUE(enc.Finish());
    EXPECT_FALSE(enc.Write("d", 1));  // after Finish
    EXPECT_FALSE(enc.Finish());
    EXPECT_EQ(DecodeKit(sink.code, 16), (Bytes{ 'a', 'b', 'c' }));
}
