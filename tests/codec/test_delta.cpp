// Round trips, truncation, hostile control values, failing bases and allocation failure of
// the binary delta codec.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/delta.h"
#include "codec/klz.h"
#include "codec_testutil.h"
#include "kit/bytes.h"

namespace {

using codectest::Bytes;

// A base that refuses every read outside itself loudly (the decoder must never ask one), and
// can be told to fail from some read on.
class CheckedBase : public codec::DeltaBase
{
public:
    explicit CheckedBase(const Bytes& b) : m_b(b) {}
    std::uint64_t Size() const override { return m_b.size(); }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override
    {
        ++reads;
        // The offset is checked first, so the subtraction cannot wrap. Testing offset + n instead
        // could overflow for a huge offset and let it pass.
        if (offset > m_b.size() || n > m_b.size() - offset) {
            ADD_FAILURE() << "read outside the base: " << offset << "+" << n << " of " << m_b.size();
            return false;
        }
        // reads was already raised for this call, so failFrom 0 fails the first read and 3 lets
        // three through. A negative value turns the failures off.
        if (failFrom >= 0 && reads > failFrom)
            return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n)
            std::memcpy(dst, m_b.data() + offset, n);
        return true;
    }
    int reads = 0;
    int failFrom = -1;  // reads after this many fail

private:
    Bytes m_b;
};

struct Decoded
{
    Bytes bytes;
    codec::DeltaDecoder::Fault fault = codec::DeltaDecoder::Fault::None;
    bool finished = false;
};

Decoded Decode(const Bytes& delta, const Bytes& old, std::uint32_t piece, int baseFailFrom = -1)
{
    // The delta is served through the same checked class as the base, so a read beyond the delta's
    // own end fails the test too. Only the base is told to fail.
    CheckedBase d(delta), b(old);
    b.failFrom = baseFailFrom;
    codec::DeltaDecoder dec;
    dec.Start(&d, &b);
    Decoded r;
    r.bytes = codectest::ReadAll([&](void* p, std::uint32_t n) { return dec.Read(p, n); }, piece);
    // The fault and the finished flag are taken after ReadAll has stopped, when the decoder has
    // reached its end or its error.
    r.fault = dec.GetFault();
    r.finished = dec.Finished();
    return r;
}

Bytes Encode(const Bytes& old, const Bytes& now, const codec::DeltaEncodeOptions& o = codec::DeltaEncodeOptions())
{
    Bytes out;
    EXPECT_TRUE(codec::DeltaEncodeBytes(old.data(), old.size(), now.data(), now.size(), out, o));
    return out;
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Something like a program rebuilt after code moved: the same instructions with every 4-byte
// address among them shifted by a constant, and a block of new code near the front.
Bytes Program(std::size_t n, std::uint32_t shift, std::size_t inserted, std::uint64_t seed = 5)
{
    Bytes b;
    std::uint64_t s = seed;
    // The new block has its own seed, so inserting it does not disturb the sequence drawn from s.
    // Two calls with the same seed therefore give the same instructions, apart from the shift.
    const Bytes extra = codectest::Random(inserted, 77);
    while (b.size() < n) {
        // Each pass adds 8 to 12 bytes, so the size cannot jump over this 16-byte window. Clearing
        // inserted afterwards keeps the block from being added twice.
        if (inserted && b.size() >= 4096 && b.size() < 4096 + 16) {
            b.insert(b.end(), extra.begin(), extra.end());
            inserted = 0;
        }
        // An instruction run: opcode bytes, then an absolute address.
        const std::uint32_t r = codectest::Rng(s);
        const std::uint8_t ops[] = {0x8B, 0x45, std::uint8_t(0x10 + r % 8), 0xE8, 0xFF, 0x15, 0x89, 0x4D};
        // Between 4 and 8 of the opcode bytes are used, so addresses fall at uneven distances and
        // not at a fixed stride.
        b.insert(b.end(), ops, ops + 4 + r % 5);
        const std::uint32_t address = 0x00401000u + (codectest::Rng(s) % 40000) * 4 + shift;
        std::uint8_t a[4];
        kit::StoreLE32(a, address);
        b.insert(b.end(), a, a + 4);
    }
    // The last instruction may overrun n and is cut. With an inserted block the total length stays
    // the same, so the end of the original sequence drops off.
    b.resize(n);
    return b;
}

struct Pair
{
    const char* name;
    Bytes old, now;
    // An upper bound that makes each round trip a test of compression as well. Cases that do not
    // check the size give 0.
    std::size_t maxDelta;  // stored bytes the encoder must stay within
    codec::DeltaEncodeOptions options;
};

std::vector<Pair> Pairs()
{
    const Bytes text = codectest::Text(400000, 3);
    const Bytes records = codectest::Records(300000);
    codec::DeltaEncodeOptions small;
    // Segments this short split the 400000-byte text into many, so matches must be found across
    // segment borders, with three threads at work.
    small.segmentBytes = 40000;
    small.threads = 3;
    codec::DeltaEncodeOptions windowed = small;
    // The index may cover 100000 bytes of the base, much less than the records hold. The same
    // edits get a limit of 40000 here against 6000 above.
    windowed.indexedBaseBytes = 100000;
    std::vector<Pair> p;
    p.push_back({"identical", text, text, 300, {}});
    p.push_back({"empty old", {}, codectest::Text(5000), 5000, {}});
    p.push_back({"empty new", text, {}, 40, {}});
    p.push_back({"both empty", {}, {}, 40, {}});
    p.push_back({"one byte each", {1}, {2}, 200, {}});
    p.push_back({"insertion at the front", text, Cat(codectest::Text(1000, 9), text), 2500, {}});
    Bytes cut = text;
    // Takes out 50000 bytes. The limit of 400 means that skipping part of the base must cost next
    // to nothing.
    cut.erase(cut.begin() + 1000, cut.begin() + 51000);
    p.push_back({"removed middle", text, cut, 400, {}});
    const Bytes prog = Program(500000, 0, 0), moved = Program(500000, 0x3000, 700);
    p.push_back({"relocated program", prog, moved, 60000, {}});
    p.push_back({"random old and new", codectest::Random(20000, 1), codectest::Random(30000, 2), 30800, {}});
    Bytes edited = records;
    // One byte in every 997 changes, since XOR with a nonzero value cannot leave it as it was. The
    // stretches in between still match the base at the same offset.
    for (std::size_t i = 100; i < edited.size(); i += 997)
        edited[i] ^= 0x5A;
    p.push_back({"scattered edits", records, edited, 6000, {}});
    p.push_back({"longer than a segment", text, Cat(codectest::Text(3000, 9), text), 6000, small});
    p.push_back({"base window per segment", records, edited, 40000, windowed});
    return p;
}

TEST(Delta, RoundTripsEveryPairInAnyPieces)
{
    for (const Pair& c : Pairs()) {
        SCOPED_TRACE(c.name);
        codec::DeltaEncodeResult res;
        Bytes delta;
        ASSERT_TRUE(
            codec::DeltaEncodeBytes(c.old.data(), c.old.size(), c.now.data(), c.now.size(), delta, c.options, &res));
        EXPECT_LE(delta.size(), c.maxDelta);
        EXPECT_EQ(res.storedBytes, delta.size());
        // Each new byte is made either by adding a difference to the base or as a literal, so the
        // two counts must add up to the new length with no overlap.
        EXPECT_EQ(res.addBytes + res.literalBytes, c.now.size());
        // The largest size takes any of the outputs in one read, 4093 does not line up with round
        // buffer sizes, and 7 forces the decoder to stop and resume inside copies and literals.
        for (std::uint32_t piece : {1u << 20, 4093u, 7u}) {
            const Decoded d = Decode(delta, c.old, piece);
            EXPECT_TRUE(d.bytes == c.now) << piece;
            EXPECT_TRUE(d.finished) << piece;
        }
    }
}

TEST(Delta, ARelocatedProgramCostsFarLessThanItsCompressedSelf)
{
    const Bytes prog = Program(500000, 0, 0), moved = Program(500000, 0x3000, 700);
    const Bytes delta = Encode(prog, moved);
    Bytes alone;
    std::uint32_t window = 0;
    ASSERT_TRUE(codec::KlzEncode(moved.data(), moved.size(), codec::KlzOptions(), alone, window));
    // Multiplying the delta's size by four avoids integer division: it must stay below a quarter
    // of what the new program costs when compressed without a base.
    EXPECT_LT(delta.size() * 4, alone.size()) << delta.size() << " vs " << alone.size();
}

TEST(Delta, EveryTruncationFailsAlikeInEveryPieceSize)
{
    const Bytes text = codectest::Text(20000, 4);
    codec::DeltaEncodeOptions small;
    // At 9000 bytes per segment the 22000 bytes of the second case need at least three, so cuts
    // also fall in and between later segment headers.
    small.segmentBytes = 9000;
    const Pair cases[] = {
        {"insertion", text, Cat(codectest::Text(300, 9), text), 0, {}},
        {"segments", text, Cat(text, codectest::Random(2000)), 0, small},
        {"no base", {}, codectest::Records(3000), 0, {}},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes delta = Encode(c.old, c.now, c.options);
        // The loop stops short of the full size, so at least one byte is missing each time. Cut 0
        // is an empty delta.
        for (std::size_t cut = 0; cut < delta.size(); ++cut) {
            const Bytes part(delta.begin(), delta.begin() + cut);
            const Decoded big = Decode(part, c.old, 1u << 20);
            const Decoded tiny = Decode(part, c.old, 5);
            EXPECT_EQ(big.fault, codec::DeltaDecoder::Fault::Damaged) << "cut " << cut;
            EXPECT_EQ(tiny.fault, codec::DeltaDecoder::Fault::Damaged) << "cut " << cut;
            // The bytes given out before the fault must not depend on the size of the reads.
            EXPECT_TRUE(big.bytes == tiny.bytes) << "cut " << cut;
            EXPECT_LT(big.bytes.size(), c.now.size()) << "cut " << cut;
            // What does come out is a true start of the new data, so a caller sees missing bytes
            // but no wrong ones.
            EXPECT_TRUE(std::equal(big.bytes.begin(), big.bytes.end(), c.now.begin())) << "cut " << cut;
        }
    }
}

// A delta assembled from given triples and stream contents, to state what no encoder would.
struct Seg
{
    // Stated separately from the triples, so a test can make the two disagree.
    std::uint64_t newBytes;
    Bytes control, diff, literal;
};

Bytes Klz(const Bytes& content, int level = 1)
{
    Bytes out;
    std::uint32_t w = 0;
    codec::KlzOptions o;
    o.level = level;
    EXPECT_TRUE(codec::KlzEncode(content.data(), content.size(), o, out, w));
    return out;
}

void Varint(Bytes& b, std::uint64_t v)
{
    // Seven bits go out at a time, lowest first, with the top bit set on every byte but the last.
    // 300 becomes 0xAC 0x02, and 0 is a single zero byte.
    while (v >= 0x80) {
        b.push_back(std::uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(std::uint8_t(v));
}

Bytes Triples(std::initializer_list<std::array<std::uint64_t, 3>> ts)
{
    Bytes b;
    for (const auto& t : ts)
        for (std::uint64_t v : t)
            Varint(b, v);
    return b;
}

// Both sizes are written as given and not checked against the segments, which lets a test state a
// false length.
Bytes Assemble(std::uint64_t newSize, std::uint64_t baseSize, const std::vector<Seg>& segs)
{
    Bytes d(codec::kDeltaHeaderBytes);
    std::memcpy(d.data(), codec::kDeltaMagic, 4);
    kit::StoreLE32(d.data() + codec::kDeltaHeaderVersion, codec::kDeltaVersion);
    kit::StoreLE64(d.data() + codec::kDeltaHeaderNewSize, newSize);
    kit::StoreLE64(d.data() + codec::kDeltaHeaderBaseSize, baseSize);
    for (const Seg& s : segs) {
        const Bytes st[3] = {Klz(s.control), Klz(s.diff), Klz(s.literal)};
        std::uint8_t h[codec::kDeltaSegmentHeaderBytes];
        kit::StoreLE64(h + codec::kDeltaSegmentNewBytes, s.newBytes);
        // The header holds the lengths of the compressed streams, not of their contents. The
        // streams follow in the order control, difference, literal, and each is found by adding up
        // the lengths before it.
        kit::StoreLE64(h + codec::kDeltaSegmentControlBytes, st[0].size());
        kit::StoreLE64(h + codec::kDeltaSegmentDiffBytes, st[1].size());
        kit::StoreLE64(h + codec::kDeltaSegmentLiteralBytes, st[2].size());
        d.insert(d.end(), h, h + sizeof h);
        for (const Bytes& x : st)
            d.insert(d.end(), x.begin(), x.end());
    }
    return d;
}

TEST(Delta, HostileControlValuesAreRefusedBeforeUse)
{
    const Bytes old = codectest::Text(1000, 2);
    const Bytes zeros(600, 0), lit = codectest::Random(100);
    using F = codec::DeltaDecoder::Fault;
    // Seeks are zigzag coded: 200 is +100, 1 is -1 and 399 is -200. A seek of 900 moves to 450,
    // and adding 600 there would end at 1050, past the base. In the row of wrapping sizes, 600
    // plus 2^64 - 501 comes to 99 in 64 bits, so a plain sum would look small enough. The ten-byte
    // varint sets bit 64.
    struct Row
    {
        const char* name;
        Bytes delta;
        F fault;
        // A leftover in a stream is found after the segment's last byte, so those rows deliver all
        // 700 and still fault.
        std::size_t good;  // bytes delivered before the fault
    };
    // seek (zigzag), add, literal; the base is 1000 bytes.
    const Row rows[] = {
        {"a valid one", Assemble(700, 1000, {{700, Triples({{200, 600, 100}}), zeros, lit}}), F::None, 700},
        {"copy past the base's end", Assemble(700, 1000, {{700, Triples({{900, 600, 100}}), zeros, lit}}), F::Damaged,
         0},
        {"seek before 0", Assemble(700, 1000, {{700, Triples({{1, 600, 100}}), zeros, lit}}), F::Damaged, 0},
        {"seek back past 0 later",
         Assemble(700, 1000, {{700, Triples({{0, 100, 0}, {2 * 200 - 1, 500, 100}}), zeros, lit}}), F::Damaged, 100},
        {"seek past the base's end", Assemble(700, 1000, {{700, Triples({{2002, 0, 700}}), {}, Bytes(700)}}),
         F::Damaged, 0},
        {"largest seek", Assemble(700, 1000, {{700, Triples({{~0ull, 600, 100}}), zeros, lit}}), F::Damaged, 0},
        {"add past the segment", Assemble(700, 1000, {{700, Triples({{0, 701, 0}}), Bytes(701), {}}}), F::Damaged, 0},
        {"literal past the segment", Assemble(700, 1000, {{700, Triples({{0, 600, 101}}), zeros, Bytes(101)}}),
         F::Damaged, 0},
        {"sizes that wrap", Assemble(700, 1000, {{700, Triples({{0, 600, ~0ull - 500}}), zeros, lit}}), F::Damaged, 0},
        {"a triple making nothing", Assemble(700, 1000, {{700, Triples({{4, 0, 0}, {0, 600, 100}}), zeros, lit}}),
         F::Damaged, 0},
        {"segment past the stated length", Assemble(700, 1000, {{701, Triples({{0, 600, 101}}), zeros, lit}}),
         F::Damaged, 0},
        {"segment of no bytes", Assemble(700, 1000, {{0, {}, {}, {}}}), F::Damaged, 0},
        {"missing segment", Assemble(700, 1000, {{600, Triples({{0, 600, 0}}), zeros, {}}}), F::Damaged, 600},
        {"leftover literal", Assemble(700, 1000, {{700, Triples({{0, 600, 100}}), zeros, Cat(lit, {1})}}), F::Damaged,
         700},
        {"leftover difference", Assemble(700, 1000, {{700, Triples({{0, 600, 100}}), Cat(zeros, {1}), lit}}),
         F::Damaged, 700},
        {"leftover control", Assemble(700, 1000, {{700, Cat(Triples({{0, 600, 100}}), {0}), zeros, lit}}), F::Damaged,
         700},
        {"short difference", Assemble(700, 1000, {{700, Triples({{0, 600, 100}}), Bytes(599), lit}}), F::Damaged, 599},
        {"varint past 64 bits",
         Assemble(700, 1000, {{700, Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, {}, {}}}),
         F::Damaged, 0},
        {"wrong base length", Assemble(700, 999, {{700, Triples({{0, 600, 100}}), zeros, lit}}), F::WrongBase, 0},
        {"no header", Bytes(), F::Damaged, 0},
    };
    // Large and tiny reads must give the same fault and the same count, so the checks cannot
    // depend on how much a caller asks for.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (std::uint32_t piece : {1u << 20, 3u}) {
            const Decoded d = Decode(r.delta, old, piece);
            EXPECT_EQ(d.fault, r.fault) << piece;
            EXPECT_EQ(d.bytes.size(), r.good) << piece;
            EXPECT_EQ(d.finished, r.fault == F::None) << piece;
        }
    }
    // Bad magic and version, and stream lengths outside the delta.
    Bytes good = Assemble(700, 1000, {{700, Triples({{0, 600, 100}}), zeros, lit}});
    for (std::size_t at : {std::size_t(0), std::size_t(codec::kDeltaHeaderVersion)}) {
        Bytes bad = good;
        // One flipped bit is enough, in the first byte of the magic or the lowest byte of the
        // version.
        bad[at] ^= 1;
        EXPECT_EQ(Decode(bad, old, 4096).fault, F::Damaged) << at;
    }
    for (std::uint32_t field :
         {codec::kDeltaSegmentControlBytes, codec::kDeltaSegmentDiffBytes, codec::kDeltaSegmentLiteralBytes}) {
        // The first value exceeds what is left after the headers, and the second wraps when added
        // to another length. Three bytes lie inside the delta but cannot hold a KLZ header, which
        // contains a 4-byte window field.
        for (std::uint64_t v : {std::uint64_t(good.size()), ~std::uint64_t(0), std::uint64_t(3)}) {
            Bytes bad = good;
            kit::StoreLE64(bad.data() + codec::kDeltaHeaderBytes + field, v);
            const Decoded d = Decode(bad, old, 4096);
            EXPECT_EQ(d.fault, F::Damaged) << field << " " << v;
            EXPECT_TRUE(d.bytes.empty());
        }
    }
}

TEST(Delta, WindowsAboveTheBoundAreRefusedBeforeAllocating)
{
    const Bytes old(100, 7);
    Bytes d = Assemble(50, 100, {{50, Triples({{0, 50, 0}}), Bytes(50), {}}});
    // The literal stream's KLZ header states a window that takes the sum past the bound.
    const std::size_t seg = codec::kDeltaHeaderBytes;
    const std::uint64_t c = kit::LoadLE64(d.data() + seg + codec::kDeltaSegmentControlBytes);
    const std::uint64_t f = kit::LoadLE64(d.data() + seg + codec::kDeltaSegmentDiffBytes);
    // The literal stream comes last in the segment, so its offset is the two headers plus the
    // compressed control and difference lengths.
    const std::size_t lit = seg + codec::kDeltaSegmentHeaderBytes + c + f;
    // This window equals the bound by itself, so it is the other two streams' windows that push
    // the sum over.
    kit::StoreLE32(d.data() + lit + codec::kKlzHeaderWindow, codec::kDeltaMaxWindows);
    // The allocator is a lambda without captures, so it can reach the counter only if that is
    // static. The reset below is needed because a static keeps its value if the test is run again
    // in the same process.
    static int allocations;
    allocations = 0;
    CheckedBase delta(d), base(old);
    codec::DeltaDecoder dec;
    dec.Start(
        &delta, &base,
        [](std::size_t n) -> void* {
            ++allocations;
            // The nothrow form returns null on failure and does not throw, which matches an
            // allocator that reports failure by null.
            return ::operator new(n, std::nothrow);
        },
        [](void* p) { ::operator delete(p, std::nothrow); });
    std::uint8_t b[64];
    EXPECT_EQ(dec.Read(b, sizeof b), 0u);
    EXPECT_EQ(dec.GetFault(), codec::DeltaDecoder::Fault::BadWindow);
    // A count of 0 shows that all the windows were added up and refused before any memory was
    // requested.
    EXPECT_EQ(allocations, 0);
}

TEST(Delta, AFailingOrMissingBaseStopsTheDecoder)
{
    const Bytes old = codectest::Text(200000, 6);
    const Bytes now = Cat(codectest::Text(500, 8), old);
    const Bytes delta = Encode(old, now);
    // Fails the first read of the base, then the second, then the fourth, so the fault also arises
    // after earlier reads have succeeded.
    for (int failFrom : {0, 1, 3}) {
        const Decoded big = Decode(delta, old, 1u << 20, failFrom);
        const Decoded small = Decode(delta, old, 4096, failFrom);
        EXPECT_EQ(big.fault, codec::DeltaDecoder::Fault::BaseRead) << failFrom;
        EXPECT_EQ(small.fault, codec::DeltaDecoder::Fault::BaseRead) << failFrom;
        EXPECT_LT(small.bytes.size(), now.size());
        // Bytes delivered before the failed read must still be correct.
        EXPECT_TRUE(std::equal(small.bytes.begin(), small.bytes.end(), now.begin()));
    }
    CheckedBase d(delta);
    codec::DeltaDecoder dec;
    // A null base is reported by the first Read as the wrong base, even though the delta itself is
    // sound.
    dec.Start(&d, nullptr);
    std::uint8_t b[16];
    EXPECT_EQ(dec.Read(b, sizeof b), 0u);
    EXPECT_EQ(dec.GetFault(), codec::DeltaDecoder::Fault::WrongBase);
    // A base of another length is not the one the delta was made against.
    const Bytes shorter(old.begin(), old.end() - 1);
    EXPECT_EQ(Decode(delta, shorter, 4096).fault, codec::DeltaDecoder::Fault::WrongBase);
}

TEST(Delta, AllocationFailureAtEveryRequestIsReported)
{
    const Bytes old = codectest::Text(30000, 6);
    codec::DeltaEncodeOptions o;
    o.segmentBytes = 12000;
    const Bytes now = Cat(codectest::Text(500, 8), old);
    const Bytes delta = Encode(old, now, o);
    // Static so that the lambdas below can use them without capturing.
    static int failAt, count;
    auto alloc = [](std::size_t n) -> void* {
        // Exactly one request fails in each run and later ones would succeed, so the decoder has
        // to remember the failure and not carry on.
        if (count++ == failAt)
            return nullptr;
        return ::operator new(n, std::nothrow);
    };
    auto release = [](void* p) { ::operator delete(p, std::nothrow); };
    int requests = 0;
    // Each pass fails the next request in turn. If a full decode makes R requests, passes 0 to R -
    // 1 each hit a failure, and pass R runs to the end undisturbed.
    for (failAt = 0;; ++failAt) {
        count = 0;
        CheckedBase d(delta), b(old);
        codec::DeltaDecoder dec;
        dec.Start(&d, &b, alloc, release);
        const Bytes out = codectest::ReadAll([&](void* p, std::uint32_t n) { return dec.Read(p, n); }, 999);
        // Fewer requests were made than it takes to reach the failing one, so this run had no
        // failure and must decode everything. Its count then equals the number of failing runs
        // before it.
        if (count <= failAt) {
            EXPECT_TRUE(out == now);
            EXPECT_TRUE(dec.Finished());
            EXPECT_EQ(count, requests);
            break;
        }
        ++requests;
        EXPECT_EQ(dec.GetFault(), codec::DeltaDecoder::Fault::NoMemory) << failAt;
        EXPECT_FALSE(dec.Finished());
        EXPECT_LE(out.size(), now.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), now.begin()));
    }
    // Streams and scratch, then three windows per segment.
    EXPECT_GE(requests, 2 + 3 * 3);
}

}  // namespace
