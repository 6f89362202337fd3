// Round trips, truncation, hostile windows and allocation failure of the KLZ codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/klz.h"
#include "codec_testutil.h"

namespace {

using codectest::Bytes;
using codectest::MemStream;

// A header stating n content bytes and a window of w bytes.
Bytes Header(std::uint64_t n, std::uint32_t w)
{
    Bytes h;
    // Both fields go low byte first, eight bytes and then four: Header(5, 0) is 05 followed by
    // eleven zeros.
    for (int i = 0; i < 8; ++i)
        h.push_back(std::uint8_t(n >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        h.push_back(std::uint8_t(w >> (8 * i)));
    return h;
}

struct Decoded
{
    Bytes bytes;
    bool failed = false;
};

// Decodes body in pieces of `piece` bytes.
Decoded Decode(const Bytes& body, std::uint32_t, std::uint32_t piece)
{
    // The window argument is unnamed and unused, because the decoder takes the window from the
    // body's header.
    MemStream src(body);
    codec::KlzDecoder d;
    Decoded r;
    d.Start(&src);
    r.bytes = codectest::ReadAll([&](void* p, std::uint32_t n) { return d.Read(p, n); }, piece);
    // Delivered bytes alone do not tell success: a damaged body may yield a good beginning, so the
    // decoder is asked whether it reached its end.
    r.failed = !d.Finished();
    return r;
}

// Shared by the generators below, so each draw depends on all those before it. The data repeats
// from run to run only while the tests run in the same order.
std::uint32_t g_rng = 1;
std::uint32_t Next()
{
    g_rng = g_rng * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest merely alternating, so eight are
    // dropped. That matters to callers that keep little, as Next() & 3 does.
    return g_rng >> 8;
}

Bytes Random(std::size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = std::uint8_t(Next());
    return b;
}

// Strings random words together, so the result is redundant without being periodic. It is cut at
// exactly n bytes, perhaps inside a word, and the 13 must match the number of words.
Bytes Text(std::size_t n)
{
    static const char* words[] = {"the ",    "patch ", "installer ", "reads ",  "every ", "file ",     "and ",
                                  "writes ", "a ",     "journal ",   "before ", "it ",    "commits.\n"};
    std::string s;
    while (s.size() < n)
        s += words[Next() % 13];
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Sixteen-byte records that differ from their neighbours in few places: a counter in bytes 0 and
// 1, three times the counter in byte 8, and a random 0 to 3 in byte 12. Record 300 starts 2C 01
// and has 84 in byte 8.
Bytes Records(std::size_t n)
{
    Bytes b;
    for (std::uint32_t i = 0; b.size() < n; ++i) {
        const std::uint8_t rec[16] = {std::uint8_t(i),
                                      std::uint8_t(i >> 8),
                                      0,
                                      0,
                                      'R',
                                      'E',
                                      'C',
                                      0,
                                      std::uint8_t(i * 3),
                                      1,
                                      2,
                                      3,
                                      std::uint8_t(Next() & 3),
                                      0,
                                      0,
                                      0xFF};
        b.insert(b.end(), rec, rec + 16);
    }
    b.resize(n);
    return b;
}

// A block of random bytes repeated at exactly `dist` bytes from its first copy.
Bytes FarRepeat(std::size_t dist, std::size_t block)
{
    Bytes head = Random(block);
    Bytes b = head;
    // The first copy fills the front, so filler of dist - block puts the second at exactly dist:
    // for 1048576 and 4096 that is 1044480 bytes. dist must not be below block, or the subtraction
    // wraps.
    Bytes filler = Text(dist - block);
    b.insert(b.end(), filler.begin(), filler.end());
    b.insert(b.end(), head.begin(), head.end());
    return b;
}

struct Case
{
    const char* name;
    Bytes data;
    int level;
};

std::vector<Case> Cases()
{
    Bytes binary;
    for (int k = 0; k < 40; ++k) {  // a large binary: random pages, some repeated, some patterned
        Bytes page = (k % 3 == 0) ? Random(8192) : Records(8192);
        // Repeats the page three back: at k = 4 that is page 1. This first happens with four pages
        // in place, so the range lies within binary.
        if (k % 5 == 4)
            page.assign(binary.end() - 8192 * 3, binary.end() - 8192 * 2);
        binary.insert(binary.end(), page.begin(), page.end());
    }
    return {
        {"empty", Bytes(), 6},
        {"one byte", Bytes{0x41}, 6},
        {"all one value", Bytes(100000, 0x5A), 6},
        {"random", Random(70000), 6},
        {"text", Text(200000), 9},
        {"text fast", Text(200000), 1},
        {"records", Records(150000), 6},
        {"large binary", binary, 5},
        // Level 1's window is 1 MiB: this input is longer, and repeats at the full distance.
        {"longer than the window", FarRepeat(1u << 20, 4096), 1},
        {"beyond the window", FarRepeat((1u << 20) + 100, 4096), 1},
    };
}

TEST(Klz, RoundTripsEveryInputInAnyPieces)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Bytes body;
        std::uint32_t window = 0;
        codec::KlzOptions o;
        o.level = c.level;
        ASSERT_TRUE(codec::KlzEncode(c.data.data(), c.data.size(), o, body, window));
        // Holds for empty input too: the encoder must state a window of at least 1, since the
        // decoder refuses 0.
        ASSERT_GE(window, 1u);
        ASSERT_LE(window, codec::kKlzMaxWindow);
        for (std::uint32_t piece : {1u, 7u, 4096u, 1u << 20}) {
            // Leaves out byte-by-byte reads for the 327680-byte binary and the two inputs of over
            // 1 MiB.
            if (piece == 1 && c.data.size() > 300000)
                continue;
            Decoded r = Decode(body, window, piece);
            EXPECT_FALSE(r.failed) << "piece " << piece;
            EXPECT_TRUE(r.bytes == c.data) << "piece " << piece;
        }
    }
}

TEST(Klz, CompressesRedundantInput)
{
    const Bytes text = Text(200000);
    Bytes body;
    std::uint32_t window = 0;
    ASSERT_TRUE(codec::KlzEncode(text.data(), text.size(), codec::KlzOptions(), body, window));
    EXPECT_LT(body.size(), text.size() / 4);
    // A repeat at the window's full distance is found as a match, not stored as literals.
    const Bytes far = FarRepeat(1u << 20, 65536);
    codec::KlzOptions fast;
    fast.level = 1;
    Bytes farBody, nearBody;
    ASSERT_TRUE(codec::KlzEncode(far.data(), far.size(), fast, farBody, window));
    EXPECT_EQ(window, 1u << 20);
    // The same data without its second copy, as a yardstick. The block is random and cannot shrink
    // by itself, so a missed repeat would cost about 65536 bytes, far above the 1024 allowed
    // below.
    const Bytes once(far.begin(), far.end() - 65536);
    ASSERT_TRUE(codec::KlzEncode(once.data(), once.size(), fast, nearBody, window));
    EXPECT_LT(farBody.size(), nearBody.size() + 1024);
}

// Text, records and random bytes in turns, with repeats of earlier stretches.
Bytes Mixed(std::size_t n)
{
    Bytes b;
    for (int k = 0; b.size() < n; ++k) {
        // The fourth part copies 40000 bytes from 100000 back, which needs over 100000 bytes in
        // place. At k = 3 only 55000 are there and fresh text steps in; at k = 7 there are 113000,
        // and bytes 13000 to 52999 are repeated.
        const Bytes part = k % 4 == 0          ? Text(20000)
                           : k % 4 == 1        ? Records(30000)
                           : k % 4 == 2        ? Random(5000)
                           : b.size() > 100000 ? Bytes(b.end() - 100000, b.end() - 60000)
                                               : Text(3000);
        b.insert(b.end(), part.begin(), part.end());
    }
    b.resize(n);
    return b;
}

TEST(Klz, EveryLevelRoundTripsAndTheBestBeatsTheFastest)
{
    const Bytes data = Mixed(400000);
    // Indexed by level, so slot 0 stays unused.
    std::size_t sizes[10] = {};
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        codec::KlzOptions o;
        o.level = level;
        Bytes body;
        std::uint32_t window = 0;
        ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), o, body, window));
        const Decoded r = Decode(body, window, 5000);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.bytes == data);
        sizes[level] = body.size();
    }
    // The priced parse codes the same content in fewer bytes than the greedy one.
    EXPECT_LT(sizes[9], sizes[3]);
    EXPECT_LT(sizes[4], sizes[3]);
    // Level 9 need not beat level 6, but may exceed it by one percent at most: 101000 bytes
    // against 100000.
    EXPECT_LE(sizes[9], sizes[6] + sizes[6] / 100);
}

// Matches found on several threads over a window the content outruns many times: the bytes
// are those found on one, and the copies at the window's edge decode.
TEST(Klz, MatchFinderThreadsGiveTheSameBytesOverASmallWindow)
{
    // 1572864 bytes, which is 24 times the 65536-byte window set below.
    Bytes data = Mixed(3u << 19);
    // Repeats at exactly the window's distance and one beyond it.
    const std::uint32_t w = 65536;
    // The first stretch repeats data 65536 back, the farthest a match may reach. The second
    // repeats data 65537 back, which the decoder's window no longer holds, so an encoder off by
    // one here would give a body that decodes wrongly.
    for (std::size_t at : {std::size_t(600000), std::size_t(1200000)}) {
        for (std::size_t i = 0; i < 3000; ++i)
            data[at + i] = data[at - w + i];
        for (std::size_t i = 0; i < 3000; ++i)
            data[at + 5000 + i] = data[at + 5000 - w - 1 + i];
    }
    for (int level : {4, 9}) {
        SCOPED_TRACE(level);
        codec::KlzOptions threaded, single;
        threaded.level = single.level = level;
        threaded.maxWindow = single.maxWindow = w;
        // Only this one is limited to a single thread; threaded keeps the default setting.
        single.threads = 1;
        Bytes a, b;
        std::uint32_t wa = 0, wb = 0;
        ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), threaded, a, wa));
        ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), single, b, wb));
        EXPECT_EQ(wa, w);
        // As the bodies are identical, decoding one of them below covers both.
        EXPECT_TRUE(a == b);
        const Decoded r = Decode(a, wa, 1u << 20);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.bytes == data);
    }
}

TEST(Klz, EveryTruncationFailsAlikeInEveryPieceSize)
{
    // Kept short, since each body is decoded twice for every one of its lengths.
    for (const Bytes& data : {Text(3000), Records(2000), Random(500)}) {
        Bytes body;
        std::uint32_t window = 0;
        ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), codec::KlzOptions(), body, window));
        for (std::size_t cut = 0; cut < body.size(); ++cut) {
            const Bytes part(body.begin(), body.begin() + cut);
            const Decoded whole = Decode(part, window, 1u << 20);
            // Three-byte reads must stop at the same content byte as one large read, so what a
            // caller gets from a cut body does not depend on its buffer size.
            const Decoded small = Decode(part, window, 3);
            EXPECT_TRUE(whole.failed) << "cut " << cut;
            EXPECT_TRUE(small.failed) << "cut " << cut;
            EXPECT_TRUE(whole.bytes == small.bytes) << "cut " << cut;
            // Even with just the last byte of the body gone, the complete content must not come
            // out; otherwise a caller counting bytes would take the cut body for whole.
            EXPECT_LT(whole.bytes.size(), data.size()) << "cut " << cut;
            EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.end(), data.begin())) << "cut " << cut;
        }
    }
}

TEST(Klz, RefusesAHostileWindowBeforeAllocating)
{
    struct Row
    {
        const char* name;
        Bytes body;
        codec::KlzDecoder::Fault expect;
    };
    const Row rows[] = {
        {"no header", Bytes(), codec::KlzDecoder::Fault::Damaged},
        {"short header", Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 1}, codec::KlzDecoder::Fault::Damaged},
        {"zero window", Header(5, 0), codec::KlzDecoder::Fault::BadWindow},
        {"window over the bound", Header(5, codec::kKlzMaxWindow + 1), codec::KlzDecoder::Fault::BadWindow},
        {"largest window", Header(5, 0xFFFFFFFFu), codec::KlzDecoder::Fault::BadWindow},
    };
    // Static, so that the allocator lambda can reach it without a capture and still serve as a
    // plain function pointer. It is set back to 0 for each row.
    static int allocations;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        allocations = 0;
        Bytes body = r.body;
        // A complete header gets 16 zero bytes after it, so that its refusal is due to the window
        // and not to missing data. The short ones stay as they are.
        body.resize(body.size() + (body.size() == codec::kKlzHeaderBytes ? 16 : 0), 0);
        MemStream src(body);
        codec::KlzDecoder d;
        d.Start(
            &src,
            [](std::size_t) -> void* {
                ++allocations;
                return nullptr;
            },
            [](void*) {});
        std::uint8_t b[4];
        EXPECT_EQ(d.Read(b, 4), 0u);
        EXPECT_EQ(d.GetFault(), r.expect);
        // The allocator was never called, so the window is judged before memory is requested for
        // it.
        EXPECT_EQ(allocations, 0);
        // A failed decoder stays failed: reading again gives nothing.
        EXPECT_EQ(d.Read(b, 4), 0u);
    }
    // The largest window allowed is allocated as stated, and exactly that.
    static std::size_t asked;
    // The window is requested although the content is empty. The allocator notes the size and
    // returns null, so the test itself never needs that much memory.
    MemStream src(Header(0, codec::kKlzMaxWindow));
    codec::KlzDecoder d;
    d.Start(
        &src,
        [](std::size_t n) -> void* {
            asked = n;
            return nullptr;
        },
        [](void*) {});
    std::uint8_t b[4];
    EXPECT_EQ(d.Read(b, 4), 0u);
    EXPECT_EQ(d.GetFault(), codec::KlzDecoder::Fault::NoMemory);
    EXPECT_EQ(asked, codec::kKlzMaxWindow);
}

TEST(Klz, DamagedDistanceAndLengthFailWithoutReadingOutsideTheWindow)
{
    // Every byte flipped in turn: the decoder ends (failed or not) and never delivers more
    // than the stated length; asan catches a read outside the window.
    const Bytes data = Records(3000);
    Bytes body;
    std::uint32_t window = 0;
    ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), codec::KlzOptions(), body, window));
    // Starts after the eight length bytes, which leaves the stated length true and makes
    // data.size() a valid bound. The four window bytes are flipped along with the rest.
    for (std::size_t i = 8; i < body.size(); ++i) {
        Bytes bad = body;
        bad[i] ^= 0x55;
        const Decoded r = Decode(bad, window, 4096);
        EXPECT_LE(r.bytes.size(), data.size());
    }
}

TEST(Klz, AllocationFailureAtEveryRequestIsReported)
{
    const Bytes data = Text(5000);
    Bytes body;
    std::uint32_t window = 0;
    ASSERT_TRUE(codec::KlzEncode(data.data(), data.size(), codec::KlzOptions(), body, window));
    // Ties the encoder's header to the layout that Header builds, on which the hostile rows above
    // rely.
    EXPECT_TRUE(std::equal(body.begin(), body.begin() + codec::kKlzHeaderBytes, Header(data.size(), window).begin()));
    static int failAt, count;
    auto alloc = [](std::size_t n) -> void* {
        // Fails just the request numbered failAt, counting from 0; those before and after it
        // succeed.
        if (count++ == failAt)
            return nullptr;
        // The nothrow form reports exhaustion as null, as the injected failure does, instead of
        // throwing through the decoder.
        return ::operator new(n, std::nothrow);
    };
    auto release = [](void* p) { ::operator delete(p, std::nothrow); };
    int requests = 0;
    // Has no end condition: each round fails a later request, until a round makes too few to reach
    // it. With one request in all, round 0 fails and round 1 decodes, its count of 1 equal to
    // requests.
    for (failAt = 0;; ++failAt) {
        count = 0;
        MemStream src(body);
        codec::KlzDecoder d;
        d.Start(&src, alloc, release);
        const Bytes out = codectest::ReadAll([&](void* p, std::uint32_t n) { return d.Read(p, n); }, 999);
        if (count <= failAt) {
            // No request failed: the decoder works.
            EXPECT_TRUE(out == data);
            EXPECT_TRUE(d.Finished());
            EXPECT_EQ(count, requests);
            break;
        }
        ++requests;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(d.GetFault(), codec::KlzDecoder::Fault::NoMemory);
    }
    // Without any request the loop would end in its first round and no failure would have been
    // tried.
    EXPECT_GE(requests, 1);
}

}  // namespace
