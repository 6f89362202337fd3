// QRISA-N compressor: model mirror, cost-driven choice between literals and phrases, and the
// arithmetic encoder whose intervals are exactly those the decoder splits.
#include "codec/qrisan_encoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/qrisan_core.h"

namespace codec {

// Emits the code bits of intervals [low, low + augend) at a growing scale. low is kept in a
// window of `win` bits below the bytes already written; carries run back into those bytes.
class ArithEncoder
{
public:
    explicit ArithEncoder(std::vector<std::uint8_t>& out) : m_out(out), m_base(out.size()) {}

    void Encode(std::uint32_t cum, std::uint32_t occ, std::uint32_t total)
    {
        m_low += (std::uint64_t(cum) * m_augend + total - 1) / total;
        m_augend = occ * m_augend / total;
        if (m_low >> m_win) {
            m_low -= std::uint64_t(1) << m_win;
            Carry();
        }
        if (m_augend < 0x8000) {
            const std::uint32_t s = static_cast<std::uint32_t>(__builtin_clz(m_augend)) - 16;
            m_augend <<= s;
            m_low <<= s;
            m_win += s;
            m_scale += s;
            while (m_win >= 40) {
                m_win -= 8;
                m_out.push_back(static_cast<std::uint8_t>(m_low >> m_win));
                m_low &= (std::uint64_t(1) << m_win) - 1;
            }
        }
    }

    // Picks a value whose every continuation lies in the final interval and writes enough
    // bytes for a reader that loads whole words, including one it may load before the last
    // symbol.
    void Finish()
    {
        const std::uint64_t q = std::uint64_t(1) << 14;
        m_low = (m_low + q - 1) & ~(q - 1);
        if (m_low >> m_win) {
            m_low -= std::uint64_t(1) << m_win;
            Carry();
        }
        const std::uint32_t pad = (8 - m_win % 8) % 8;
        std::uint64_t v = m_low << pad;
        for (std::uint32_t w = m_win + pad; w > 0; w -= 8)
            m_out.push_back(static_cast<std::uint8_t>(v >> (w - 8)));
        const std::uint64_t needBits = m_scale - 14;
        std::uint64_t need = (needBits + 7) / 8;
        const std::uint64_t words = 4 * (m_scale / 32) + 1;
        if (need < words)
            need = words;
        m_out.resize(m_base + static_cast<std::size_t>(need), 0);
    }

private:
    void Carry()
    {
        std::size_t j = m_out.size();
        while (j > m_base && m_out[j - 1] == 0xFF)
            m_out[--j] = 0;
        if (j > m_base)
            ++m_out[j - 1];
    }

    std::vector<std::uint8_t>& m_out;
    std::size_t m_base;
    std::uint64_t m_low = 0;
    std::uint32_t m_augend = 0xFFFF;
    std::uint32_t m_win = 32;
    std::uint64_t m_scale = 32;  // bits the decoder has consumed
};

QrisaNWriter::QrisaNWriter(std::vector<std::uint8_t>& out) : m_ac(new ArithEncoder(out)) {}

QrisaNWriter::~QrisaNWriter()
{
    m_st.Free(std::free, true);
    delete m_ac;
}

bool QrisaNWriter::Init()
{
    if (!m_st.Allocate(std::malloc, true))
        return false;
    m_st.Reset();
    return true;
}

std::int32_t QrisaNWriter::Find(const SymbolModel& t, std::int32_t sym, std::uint32_t& cum)
{
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < t.count; ++i) {
        if (t.entries[i].sym == sym) {
            cum = c;
            return static_cast<std::int32_t>(i);
        }
        c += t.entries[i].occ;
    }
    return -1;
}

void QrisaNWriter::Code(SymbolModel& t, std::int32_t sym)
{
    std::uint32_t cum = 0;
    const std::int32_t i = Find(t, sym, cum);
    if (i < 0)
        return;  // callers code only what the table holds
    m_ac->Encode(cum, t.entries[i].occ, t.total);
    CountSymbol(t, static_cast<std::uint32_t>(i));
}

void QrisaNWriter::Literal(std::uint8_t s)
{
    SymbolModel& root = m_st.Root();
    std::uint32_t d;
    SymbolModel* t = m_st.Select(d);
    std::uint32_t cum = 0;
    const std::int32_t e = Find(*t, s, cum);
    if (e >= 0) {
        m_ac->Encode(cum, t->entries[e].occ, t->total);
        CountSymbol(*t, static_cast<std::uint32_t>(e));
    } else {
        Code(*t, -1);
        Code(root, s);
        QrisaNState::Append(*t, static_cast<std::int16_t>(s));
    }
    m_st.Emit(s);
    if (m_st.poolCount < kQnPoolSize && d < kQnMaxDepth)
        m_st.Grow(*t, d, s);
}

void QrisaNWriter::Escapes()
{
    std::uint32_t d;
    SymbolModel* t = m_st.Select(d);
    Code(*t, -1);
    if (t != &m_st.Root())
        Code(m_st.Root(), -1);
}

void QrisaNWriter::Phrase(std::uint32_t p, std::uint32_t len, std::uint8_t* copied)
{
    Escapes();
    Code(m_st.phrase[0], static_cast<std::int32_t>(p & 0xFF));
    Code(m_st.phrase[p == 0 ? 1 : 2], static_cast<std::int32_t>(len & 0xFF));
    std::uint8_t v = m_st.history[(m_st.histPos - 1) & 0xFFFF];
    std::uint32_t cp = 0;
    if (p != 0) {
        const QnOccurrences& o = m_st.Occ(v);
        cp = (o.pos[(o.next - p) & 0xFF] + 1) & 0xFFFF;
    }
    for (std::uint32_t j = 0; j < (len & 0xFF); ++j) {
        if (p != 0) {
            v = m_st.history[cp];
            cp = (cp + 1) & 0xFFFF;
        }
        m_st.Emit(v);
        if (copied)
            copied[j] = v;
    }
}

void QrisaNWriter::Finish()
{
    Escapes();
    Code(m_st.phrase[0], -1);
    m_ac->Finish();
}

namespace {

// log2 in bits for counts and totals.
struct Log2Table
{
    float v[8192 + 512];
    Log2Table()
    {
        v[0] = 0;
        for (std::size_t i = 1; i < sizeof v / sizeof v[0]; ++i)
            v[i] = static_cast<float>(std::log2(double(i)));
    }
    float operator()(std::uint32_t x) const { return x < sizeof v / sizeof v[0] ? v[x] : float(std::log2(double(x))); }
};

const Log2Table& Lg()
{
    static const Log2Table t;
    return t;
}

class Encoder
{
public:
    Encoder(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, const QrisaNEncodeOptions& o)
        : m_in(in), m_n(n), m_w(out), m_st(m_w.State()), m_opt(o)
    {
    }
    ~Encoder()
    {
        std::free(m_head);
        std::free(m_prev);
        std::free(m_cntRing);
    }

    bool Init()
    {
        if (!m_w.Init())
            return false;
        m_head = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * kHashSize));
        m_prev = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * 65536));
        m_cntRing = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * 65536));
        if (!m_head || !m_prev || !m_cntRing)
            return false;
        for (std::uint32_t i = 0; i < kHashSize; ++i)
            m_head[i] = -1;
        std::memset(m_cntRing, 0, sizeof(std::uint32_t) * 65536);
        std::memset(m_occCount, 0, sizeof m_occCount);
        return true;
    }

    void Run();

private:
    static constexpr std::uint32_t kHashBits = 17;
    static constexpr std::uint32_t kHashSize = 1u << kHashBits;
    static constexpr std::uint32_t kMaxLen = 255;

    struct Phrase
    {
        std::uint32_t p = 0, len = 0;
    };

    std::uint32_t Hash(std::size_t x) const
    {
        std::uint32_t k;
        std::memcpy(&k, m_in + x - 1, 4);
        return (k * 2654435761u) >> (32 - kHashBits);
    }

    // Accounts byte x (already output by the decoder) in the occurrence counters and the chains.
    void Note(std::size_t x)
    {
        const std::uint8_t v = m_in[x];
        m_cntRing[x & 0xFFFF] = ++m_occCount[v];
        if (x >= 1 && x + 2 < m_n) {
            const std::uint32_t h = Hash(x);
            m_prev[x & 0xFFFF] = m_head[h];
            m_head[h] = static_cast<std::int32_t>(x);
        }
    }

    static float Cost(const SymbolModel& t, std::int32_t sym)
    {
        std::uint32_t cum;
        const std::int32_t i = QrisaNWriter::Find(t, sym, cum);
        if (i >= 0)
            return Lg()(t.total) - Lg()(t.entries[i].occ);
        return -1.0f;
    }

    float LiteralCost(const SymbolModel& t, std::uint8_t s)
    {
        float c = Cost(t, s);
        if (c >= 0)
            return c;
        return Cost(t, -1) + Cost(m_st.Root(), s);
    }

    std::uint32_t MatchLength(std::size_t i, std::size_t src, std::uint32_t limit) const
    {
        std::uint32_t l = 0;
        while (l + 8 <= limit) {
            std::uint64_t a, b;
            std::memcpy(&a, m_in + i + l, 8);
            std::memcpy(&b, m_in + src + l, 8);
            if (a != b)
                return l + static_cast<std::uint32_t>(__builtin_ctzll(a ^ b) / 8);
            l += 8;
        }
        while (l < limit && m_in[i + l] == m_in[src + l])
            ++l;
        return l;
    }

    bool ChoosePhrase(std::size_t i, SymbolModel& t, Phrase& best);

    const std::uint8_t* m_in;
    std::size_t m_n;
    QrisaNWriter m_w;
    QrisaNState& m_st;
    QrisaNEncodeOptions m_opt;
    std::int32_t* m_head = nullptr;
    std::int32_t* m_prev = nullptr;
    std::uint32_t* m_cntRing = nullptr;
    std::uint32_t m_occCount[256];
    float m_cum[kMaxLen + 1];
    std::size_t m_skipUntil = 0;
};

// Finds the phrase (index, length) that saves most bits over coding the same bytes as
// literals in the current tables; false when none saves anything.
bool Encoder::ChoosePhrase(std::size_t i, SymbolModel& t, Phrase& best)
{
    const std::uint32_t limit = static_cast<std::uint32_t>(m_n - i < kMaxLen ? m_n - i : kMaxLen);
    if (limit < 2)
        return false;
    Phrase cand[3];
    std::uint32_t nc = 0;
    // Index 0: a run of the last byte.
    const std::uint8_t v = i > 0 ? m_in[i - 1] : 0;
    {
        std::uint32_t l = 0;
        while (l < limit && m_in[i + l] == v)
            ++l;
        if (l >= 2)
            cand[nc++] = { 0, l };
    }
    // Index 1: the bytes 65,536 positions back.
    if (i >= 65536) {
        const std::uint32_t l = MatchLength(i, i - 65536, limit);
        if (l >= 3)
            cand[nc++] = { 1, l };
    }
    // Later places where the last byte was stored, through the chains.
    if (i >= 1 && i + 2 < m_n) {
        std::int32_t x = m_head[Hash(i)];
        std::uint32_t bestLen = 0, bestP = 0;
        for (std::uint32_t steps = 0; x >= 1 && steps < m_opt.maxChain; ++steps) {
            const std::size_t xs = static_cast<std::size_t>(x);
            if (xs >= i || i - xs > 65535)
                break;
            const std::size_t tpos = xs - 1;
            if (m_in[tpos] == v) {
                const std::uint32_t p = m_occCount[v] - m_cntRing[tpos & 0xFFFF] + 1;
                if (p > 255)
                    break;
                const std::uint32_t l = MatchLength(i, xs, limit);
                if (l > bestLen) {
                    bestLen = l;
                    bestP = p;
                    if (l == limit)
                        break;
                }
            }
            const std::int32_t nx = m_prev[xs & 0xFFFF];
            if (nx >= x)
                break;
            x = nx;
        }
        if (bestLen >= 3)
            cand[nc++] = { bestP, bestLen };
    }
    if (nc == 0)
        return false;
    std::uint32_t maxLen = 0;
    for (std::uint32_t c = 0; c < nc; ++c)
        if (cand[c].len > maxLen)
            maxLen = cand[c].len;
    // Literal cost of the next maxLen bytes with the tables as they stand.
    const float head = Cost(t, -1) + (&t != &m_st.Root() ? Cost(m_st.Root(), -1) : 0.0f);
    std::uint32_t recent = m_st.recent;
    m_cum[0] = 0;
    for (std::uint32_t j = 0; j < maxLen; ++j) {
        std::uint32_t d;
        const std::uint32_t saved = m_st.recent;
        m_st.recent = recent;
        SymbolModel* tj = m_st.Select(d);
        m_st.recent = saved;
        const std::uint8_t s = m_in[i + j];
        m_cum[j + 1] = m_cum[j] + LiteralCost(*tj, s);
        recent = (recent << 8) | s;
    }
    float bestGain = 0;
    bool found = false;
    for (std::uint32_t c = 0; c < nc; ++c) {
        const float cost = head + Cost(m_st.phrase[0], static_cast<std::int32_t>(cand[c].p)) +
                           Cost(m_st.phrase[cand[c].p == 0 ? 1 : 2], static_cast<std::int32_t>(cand[c].len));
        const float gain = m_cum[cand[c].len] - cost;
        if (gain > bestGain) {
            bestGain = gain;
            best = cand[c];
            found = true;
        }
    }
    if (!found)
        m_skipUntil = i + maxLen / 2;
    return found;
}

void Encoder::Run()
{
    std::size_t i = 0;
    while (i < m_n) {
        std::uint32_t d;
        SymbolModel* t = m_st.Select(d);
        Phrase ph;
        if (i >= m_skipUntil && ChoosePhrase(i, *t, ph)) {
            m_w.Phrase(ph.p, ph.len, nullptr);
            for (std::uint32_t j = 0; j < ph.len; ++j)
                Note(i + j);
            i += ph.len;
            continue;
        }
        m_w.Literal(m_in[i]);
        Note(i);
        ++i;
    }
    m_w.Finish();
}

}  // namespace

bool EncodeQrisaN(const void* data, std::size_t n, std::vector<std::uint8_t>& out, const QrisaNEncodeOptions& options)
{
    try {
        out.reserve(out.size() + n / 2 + 16);
        Encoder enc(static_cast<const std::uint8_t*>(data), n, out, options);
        if (!enc.Init())
            return false;
        enc.Run();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace codec
