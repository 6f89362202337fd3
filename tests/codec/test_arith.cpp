// The arithmetic decoder's fast forms against the plain formulas they replace: reciprocal
// division, block search, and whole decodes of valid and damaged streams by a reference decoder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "codec/qrisan_core.h"
#include "codec/qrisan_encoder.h"
#include "codec_testutil.h"

using namespace codectest;
using codec::SymbolModel;

namespace {

// The decoder as first written: three divisions and a linear search per entry, and the walk
// over the tables' own branch slots. Reads the code as padded 32-bit words, like both hosts,
// and takes at most 255 zero bits past the end, as both hosts do.
class RefDecoder
{
public:
    explicit RefDecoder(const Bytes& code) : m_in(code)
    {
        // LoadWord takes whole words, so the tail is zero-filled to a multiple of four: 5 bytes
        // become 8. An empty code stays empty, and then the constructor leaves m_code at 0.
        while (m_in.size() % 4)
            m_in.push_back(0);
        EXPECT_TRUE(m_st.Allocate(std::malloc, true));
        // The tables have to be allocated before Reset and reset before the first Read. The
        // destructor frees them with std::free, the partner of the std::malloc given here.
        m_st.Reset();
        // FetchBits(32): the first word, or 0 when there is none.
        if (LoadWord())
            m_code = Take(32);
    }
    ~RefDecoder() { m_st.Free(std::free, true); }

    // Returns the number of bytes written to out. It is less than n when the code runs out, an
    // index cannot be decoded or the end is reached. Apart from the end, a short return does not
    // set ended, so a later call tries again from the state that was left.
    std::uint32_t Read(std::uint8_t* out, std::uint32_t n)
    {
        codec::QrisaNState& s = m_st;
        if (s.ended)
            return 0;
        std::uint32_t produced = 0;
        SymbolModel& root = s.Root();
        while (produced < n) {
            // A copy left unfinished by the previous call is served first. With copyLen 300 and n
            // 100, three calls deliver 100 bytes each before another symbol is decoded.
            if (s.copyLen > 0) {
                std::uint32_t k = static_cast<std::uint32_t>(s.copyLen);
                if (k > n - produced)
                    k = n - produced;
                // With copyPos negative this last byte is repeated for the whole copy, making a
                // run. Otherwise it is replaced by a byte from the history on each step.
                std::uint8_t v = s.history[(s.histPos - 1) & 0xFFFF];
                for (std::uint32_t j = 0; j < k; ++j) {
                    // The source is fetched one byte at a time and each byte is emitted before the
                    // next fetch, so a copy that overlaps its own output picks up bytes it has
                    // just made. A block move would give other results there.
                    if (s.copyPos >= 0) {
                        v = s.history[s.copyPos];
                        s.copyPos = (s.copyPos + 1) & 0xFFFF;
                    }
                    s.Emit(v);
                    out[produced++] = v;
                }
                s.copyLen -= static_cast<std::int32_t>(k);
                continue;
            }
            std::uint32_t d = 0;
            SymbolModel* t = &root;
            while (d < codec::kQnMaxDepth) {
                // Depth 0 looks at the low byte of recent and each deeper level at the next higher
                // one. For recent 0x4142, depth 0 uses 0x42 and depth 1 uses 0x41. kQnShift then
                // reduces the byte to a branch slot.
                const std::uint32_t c = (s.recent >> (8 * d)) & 0xFF;
                const std::int32_t child = t->branch[c >> codec::kQnShift[d]].child;
                if (child < 0)
                    break;
                t = &s.Pool(static_cast<std::uint32_t>(child));
                ++d;
            }
            const std::int32_t i = DecodeIndex(*t);
            if (i < 0)
                return produced;
            // The symbol is read out before CountSymbol changes the table, so nothing below relies
            // on entry i staying where it was.
            std::int32_t sym = t->entries[i].sym;
            codec::CountSymbol(*t, static_cast<std::uint32_t>(i));
            // A negative symbol in a deeper table means a second decode from the root. A negative
            // symbol in the root itself, reached directly or by that second decode, falls through
            // to the phrase tables below.
            if (sym >= 0 || t != &root) {
                if (sym < 0) {
                    const std::int32_t j = DecodeIndex(root);
                    if (j < 0)
                        return produced;
                    sym = root.entries[j].sym;
                    codec::CountSymbol(root, static_cast<std::uint32_t>(j));
                    // The deeper table lacked this symbol, so it is added there and can be found
                    // without the root next time.
                    if (sym >= 0)
                        codec::QrisaNState::Append(*t, static_cast<std::int16_t>(sym));
                }
                if (sym >= 0) {
                    s.Emit(static_cast<std::uint8_t>(sym));
                    out[produced++] = static_cast<std::uint8_t>(sym);
                    // Growth stops when the pool is full or the walk already reached the greatest
                    // depth. It comes after Emit, and both sides of a comparison must keep that
                    // order to build the same tables.
                    if (s.poolCount < codec::kQnPoolSize && d < codec::kQnMaxDepth)
                        s.Grow(*t, d, static_cast<std::uint32_t>(sym));
                    continue;
                }
            }
            const std::int32_t pi = DecodeIndex(s.phrase[0]);
            // A failed decode and a negative symbol both give -1 here, so either one sets ended
            // and makes later reads return 0. Failures at the other decodes leave ended alone.
            const std::int32_t p = pi < 0 ? -1 : s.phrase[0].entries[pi].sym;
            if (pi >= 0)
                codec::CountSymbol(s.phrase[0], static_cast<std::uint32_t>(pi));
            if (p < 0) {
                s.ended = true;
                return produced;
            }
            // Phrase 0 is a run of the last byte and takes its length from phrase[1]. Other
            // phrases are copies from the history and share phrase[2].
            SymbolModel& lengths = s.phrase[p == 0 ? 1 : 2];
            const std::int32_t li = DecodeIndex(lengths);
            if (li < 0)
                return produced;
            const std::int32_t len = lengths.entries[li].sym;
            codec::CountSymbol(lengths, static_cast<std::uint32_t>(li));
            if (len < 0)
                return produced;
            s.copyLen = len;
            const codec::QnOccurrences& o = s.Occ(s.history[(s.histPos - 1) & 0xFFFF]);
            // p counts back from next in a ring of 256 earlier positions of the last byte: with
            // next 3 and p 5 the slot is (3 - 5) & 0xFF, or 254. Adding 1 starts the copy at the
            // byte that followed that occurrence.
            s.copyPos = p == 0 ? -1 : static_cast<std::int32_t>((o.pos[(o.next - p) & 0xFF] + 1) & 0xFFFF);
        }
        return produced;
    }

private:
    bool LoadWord()
    {
        // A new word is fetched once the old one is used up, so unread bits are not overwritten.
        // Bytes are joined with the first one highest.
        if (m_count)
            return true;
        if (m_pos + 4 > m_in.size())
            return false;
        m_reg = std::uint32_t(m_in[m_pos]) << 24 | std::uint32_t(m_in[m_pos + 1]) << 16 |
                std::uint32_t(m_in[m_pos + 2]) << 8 | m_in[m_pos + 3];
        m_pos += 4;
        m_count = 32;
        return true;
    }
    std::uint32_t Take(std::uint32_t k)
    {
        const std::uint32_t v = m_reg >> (32 - k);
        // Shifting a 32-bit value by 32 is undefined in C++, hence the special case. k must be 1
        // to 32, since k of 0 would give the same bad shift on the line above; callers load a word
        // first and ask for at least one bit.
        m_reg = k == 32 ? 0 : m_reg << k;
        m_count -= k;
        return v;
    }

    std::int32_t DecodeIndex(const SymbolModel& t)
    {
        // A zero augend is a lasting failure: it would divide by zero below, and nothing sets it
        // back.
        if (m_augend == 0)
            return -1;
        std::uint32_t target = (m_code * t.total / m_augend) & 0xFFFF;
        std::uint32_t i = 0, cum = 0;
        for (;;) {
            // The target lies past the sum of all counts, which damaged input can cause. Neither
            // m_code nor m_augend has changed yet, so a repeat with the same table fails in the
            // same way.
            if (i >= t.count)
                return -1;
            if (target < t.entries[i].occ)
                break;
            target -= t.entries[i].occ;
            cum += t.entries[i].occ;
            ++i;
        }
        // The lower bound is rounded up to agree with the division that found the target. For
        // total 10, augend 32768 and cum 3 it is 9831, the smallest code whose target is 3; 9830
        // still gives 2.
        m_code -= (cum * m_augend + t.total - 1) / t.total;
        m_augend = t.entries[i].occ * m_augend / t.total;
        // Without this exit the loop below would not end, because zero stays below 0x8000 at every
        // shift.
        if (m_augend == 0)
            return -1;
        std::uint32_t s = 0;
        // Finds the shift that brings the augend back to at least 0x8000. An augend of 6553 needs
        // 3, giving 52424, and three fresh bits then enter m_code.
        while ((m_augend << s) < 0x8000)
            ++s;
        m_augend <<= s;
        while (s > 0) {
            if (!LoadWord()) {
                // Past the last word, zero bits are shifted in and counted. A total of 255 is
                // accepted and 256 fails. Holding m_pad at 256 makes later decodes that need more
                // bits fail too, without the counter growing.
                m_pad += s;
                if (m_pad >= 256) {
                    m_pad = 256;
                    return -1;
                }
                m_code <<= s;
                break;
            }
            // The wanted bits may span two words: with s 3 and one bit left, this pass takes one
            // and the next pass loads a word and takes two.
            const std::uint32_t k = s < m_count ? s : m_count;
            m_code = (m_code << k) | Take(k);
            s -= k;
        }
        // The first word fills m_code with 32 bits. From the first completed decode on, it holds
        // 16.
        m_code &= 0xFFFF;
        return static_cast<std::int32_t>(i);
    }

    Bytes m_in;
    std::size_t m_pos = 0;
    // m_reg keeps its unread bits at the top, and m_count says how many are left.
    std::uint32_t m_reg = 0, m_count = 0;
    std::uint32_t m_code = 0, m_augend = 0xFFFF, m_pad = 0;
    codec::QrisaNState m_st;
};

// Reads in pieces, carrying on for a few reads after a short one (decoding resumes after a
// failure), and records each read's count with the bytes.
template <class F>
Bytes Transcript(F&& read, std::uint32_t piece, std::size_t limit)
{
    Bytes out;
    std::vector<std::uint8_t> buf(piece);
    int shortReads = 0;
    // The limit is tested between reads and counts the two length bytes as well, so the result can
    // run past it by up to one read.
    while (out.size() < limit && shortReads < 4) {
        const std::uint32_t got = read(buf.data(), piece);
        out.push_back(static_cast<std::uint8_t>(got));
        out.push_back(static_cast<std::uint8_t>(got >> 8));
        // The copy is held to piece bytes even if a reader claims more, so the insert stays inside
        // buf. The claimed count was already recorded and still shows up as a difference.
        out.insert(out.end(), buf.begin(), buf.begin() + (got < piece ? got : piece));
        if (got < piece)
            ++shortReads;
    }
    return out;
}

void ExpectSameAsReference(const Bytes& code, std::uint32_t piece, std::size_t limit)
{
    {
        // Decoding uses up the reference's state, so each host is compared with a fresh one.
        RefDecoder ref(code);
        MemFile f(code);
        QRISADecodeContext c;
        c.SetSourceFile(&f);
        c.StartQrisaN();
        EXPECT_EQ(Transcript([&](std::uint8_t* p, std::uint32_t n) { return c.ReadQrisaN(p, n); }, piece, limit),
                  Transcript([&](std::uint8_t* p, std::uint32_t n) { return ref.Read(p, n); }, piece, limit))
            << "kit host";
    }
    {
        RefDecoder ref(code);
        MemStream s(code);
        QRISA::KGLDecodeBitStream bits;
        bits.SetSource(&s);
        QRISA::KGLQRISANDecodeContext d(&bits);
        d.StartQrisaN();
        EXPECT_EQ(Transcript([&](std::uint8_t* p, std::uint32_t n) { return d.Read(p, n); }, piece, limit),
                  Transcript([&](std::uint8_t* p, std::uint32_t n) { return ref.Read(p, n); }, piece, limit))
            << "stream host";
    }
}

}  // namespace

TEST(ArithDecode, NarrowingMatchesThePlainFormulas)
{
    // Tables of many shapes (fresh, skewed, halved, appended to) against a linear search
    // and three divisions, for code registers in range and out of it (damaged input): the
    // point wraps, the target reaches past the total, the augend is small.
    std::uint64_t rng = 41;
    // The same table is kept through all the rounds, so each round tests it after more counting
    // and appending than the last.
    SymbolModel t;
    codec::ResetModel(t);
    std::uint32_t checked = 0;
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 60; ++k) {
            const std::uint32_t r = Rng(rng);
            if (r % 97 == 0)
                codec::QrisaNState::Append(t, static_cast<std::int16_t>(r % 256));
            else
                codec::CountSymbol(t, r % 5 ? (r >> 8) % 12 : (r >> 8) % t.count);
        }
        for (int k = 0; k < 50; ++k) {
            const std::uint32_t r = Rng(rng);
            // Every tenth augend lies in 1 to 0x7FFF, below the normalized range. Those values of
            // k (9, 19 and so on) also satisfy the next line's test, so small augends are paired
            // with unrestricted codes.
            const std::uint32_t augend = k % 10 == 9 ? 1 + r % 0x7FFF : 0x8000 + r % 0x8000;
            const std::uint32_t code = k % 5 == 4 ? Rng(rng) * 7u : (Rng(rng) % augend);
            // The product may wrap at 32 bits. The wrapped value is used for the plain division
            // and is also handed to ArithNarrow, so both start from the same point.
            const std::uint32_t point = code * t.total;
            std::uint32_t target = point / augend, i = 0, cum = 0;
            std::int32_t want = -1;
            // Running off the end of the table leaves want at -1. The registers are compared just
            // for hits, so their content after a miss is not tested.
            while (i < t.count && target >= t.entries[i].occ) {
                target -= t.entries[i].occ;
                cum += t.entries[i].occ;
                ++i;
            }
            std::uint32_t wantCode = code, wantAugend = augend;
            if (i < t.count) {
                want = static_cast<std::int32_t>(i);
                wantCode -= (cum * augend + t.total - 1) / t.total;
                wantAugend = t.entries[i].occ * augend / t.total;
            }
            std::uint32_t c = code, a = augend;
            const std::int32_t got = codec::ArithNarrow(t, point, c, a);
            ASSERT_EQ(got, want) << "round " << round << " code " << code << " augend " << augend;
            if (want >= 0) {
                ASSERT_EQ(c, wantCode);
                ASSERT_EQ(a, wantAugend);
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 300u * 50u);
}

TEST(ArithDecode, BothHostsMatchTheReferenceOnValidAndDamagedStreams)
{
    const Bytes inputs[] = { Text(60000, 4), Records(40000, 5), Random(6000, 6) };
    std::uint64_t seed = 23;
    for (const Bytes& in : inputs) {
        Bytes code;
        ASSERT_TRUE(codec::EncodeQrisaN(in.data(), in.size(), code));
        ExpectSameAsReference(code, 4096, 1u << 20);
        for (int k = 0; k < 12; ++k) {
            SCOPED_TRACE(k);
            Bytes bad = code;
            switch (k % 4) {
            case 0:  // a few flipped bytes
                // k is 0, 4 or 8 here, for 1, 5 or 9 flips. The XOR value is 1 to 255, so each
                // flip does change its byte.
                for (int j = 0; j < 1 + k; ++j)
                    bad[Rng(seed) % bad.size()] ^= static_cast<std::uint8_t>(1 + Rng(seed) % 255);
                break;
            case 1:  // cut short, not on a word boundary
                // The remainder is taken before the OR, so the length is odd: 6 becomes 7. An odd
                // length is not a multiple of four, which brings the zero padding into play.
                bad.resize(Rng(seed) % bad.size() | 1);
                break;
            case 2:  // a stretch of noise
                for (std::size_t j = Rng(seed) % bad.size(), e = j + 64; j < e && j < bad.size(); ++j)
                    bad[j] = static_cast<std::uint8_t>(Rng(seed));
                break;
            default:  // noise from the start
                bad = Random(1 + Rng(seed) % 3000, seed);
                break;
            }
            // Odd k reads in pieces of 777, which ends reads at uneven places in the output; even
            // k uses 4096.
            ExpectSameAsReference(bad, k % 2 ? 777 : 4096, 1u << 20);
        }
    }
}
