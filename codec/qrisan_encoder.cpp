// QRISA-N compressor: model mirror, cost-driven choice between literals and phrases, and the
// arithmetic encoder whose intervals are exactly those the decoder splits.
#include "codec/qrisan_encoder.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/qrisan_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec {

// Emits the code bits of intervals [low, low + augend) at a growing scale. low is kept in a
// window of `win` bits below the bytes already written; carries run back into those bytes.
class ArithEncoder
{
public:
    explicit ArithEncoder(std::vector<std::uint8_t>& out) : m_out(out), m_base(out.size()) {}

    // Bytes from the start of this code that no carry can reach any more: all before the last
    // byte other than 0xFF. The code written so far plus its interval's width can grow by at
    // most one unit of its last byte, so a carry stops at that byte.
    std::size_t Settled() const
    {
        std::size_t j = m_out.size();
        while (j > m_base && m_out[j - 1] == 0xFF)
            --j;
        return j > m_base ? j - 1 - m_base : 0;
    }
    // Forgets the first n settled bytes (the owner has passed them on).
    void Drop(std::size_t n)
    {
        m_out.erase(m_out.begin() + static_cast<std::ptrdiff_t>(m_base),
                    m_out.begin() + static_cast<std::ptrdiff_t>(m_base + n));
        m_dropped += n;
    }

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
        // The bytes cut here were all written by this call, never dropped ones: the code is at
        // least ceil(scale / 8) bytes long and need falls short of that by at most 2.
        if (need < m_dropped)
            need = m_dropped;
        m_out.resize(m_base + static_cast<std::size_t>(need - m_dropped), 0);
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
    std::uint64_t m_dropped = 0;  // code bytes passed on before m_base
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
#if defined(__SSE2__)
    // Eight entries a step: an entry is a little-endian 32-bit word with the symbol in its
    // upper half. The counts before the entry found then come from the block sums and the
    // entries before it in its block.
    static_assert(sizeof(SymbolModel::Entry) == 4 && offsetof(SymbolModel::Entry, sym) == 2, "entry layout");
    const std::uint32_t n = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
    const __m128i want = _mm_set1_epi32(static_cast<int>(std::uint32_t(static_cast<std::uint16_t>(sym)) << 16));
    const __m128i symbols = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    std::uint32_t i = 0;
    for (;; i += 8) {
        if (i + 8 > n) {
            while (i < n && t.entries[i].sym != sym)
                ++i;
            if (i >= n)
                return -1;
            break;
        }
        const __m128i* p = reinterpret_cast<const __m128i*>(t.entries + i);
        const __m128i x0 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p), symbols), want);
        const __m128i x1 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p + 1), symbols), want);
        const int hit = _mm_movemask_epi8(_mm_packs_epi32(x0, x1));  // two bits per entry
        if (hit) {
            i += static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(hit))) / 2;
            break;
        }
    }
    std::uint32_t c = 0;
    for (std::uint32_t b = 0; b < (i >> SymbolModel::kBlockShift); ++b)
        c += t.blockSum[b];
    for (std::uint32_t k = i & ~(SymbolModel::kBlock - 1); k < i; ++k)
        c += t.entries[k].occ;
    cum = c;
    return static_cast<std::int32_t>(i);
#else
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < t.count; ++i) {
        if (t.entries[i].sym == sym) {
            cum = c;
            return static_cast<std::int32_t>(i);
        }
        c += t.entries[i].occ;
    }
    return -1;
#endif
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
    if (p != 0)
        cp = m_st.PhraseStart(v, p);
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

std::size_t QrisaNWriter::Settled() const { return m_ac->Settled(); }

void QrisaNWriter::Drop(std::size_t n) { m_ac->Drop(n); }

namespace {

// Costs in 1/1024 bits, integers so that every host makes the same choices.
typedef std::uint32_t Bits;
constexpr Bits kNoPath = 0xFFFFFFFFu;

// log2 of counts and totals, in cost units, by integer steps alone (the same on every host):
// the integer part from the top bit, then 12 fraction bits by repeated squaring of the
// mantissa, rounded to the unit.
std::uint32_t Log2Units(std::uint32_t x)
{
    std::uint32_t k = 31 - static_cast<std::uint32_t>(__builtin_clz(x));
    std::uint64_t m = std::uint64_t(x) << (30 - k);  // in [2^30, 2^31): 1.30 fixed point
    std::uint32_t frac = 0;
    for (int b = 0; b < 12; ++b) {
        m = (m * m) >> 30;
        frac <<= 1;
        if (m >= (std::uint64_t(1) << 31)) {
            m >>= 1;
            frac |= 1;
        }
    }
    return (k << 10) + ((frac + 2) >> 2);
}

struct Log2Table
{
    std::uint32_t v[8192 + 512];
    Log2Table()
    {
        v[0] = 0;
        for (std::uint32_t i = 1; i < sizeof v / sizeof v[0]; ++i)
            v[i] = Log2Units(i);
    }
    std::uint32_t operator()(std::uint32_t x) const { return x < sizeof v / sizeof v[0] ? v[x] : Log2Units(x); }
};

const Log2Table& Lg()
{
    static const Log2Table t;
    return t;
}

}  // namespace

// The phrase finder over a sliding window of the input, and the parse that chooses between
// literals and phrases. Positions are window offsets; the window starts at a multiple of
// 65,536 input bytes, so offsets and input positions agree modulo 65,536 (the rings below
// are indexed that way).
//
// The parse runs over blocks of kParse positions: with the costs of the tables as they stand
// at the block's start, it finds the cheapest way (literals and phrases) to reach every
// position up to 255 past the block, picks the end past the block that costs least per byte,
// and codes the way there. A block starts only once the kParse + 260 bytes after it are in
// the window or the input has ended, so that the choices depend on the input alone, not on
// how it arrives.
class QrisaNStreamEncoder::Window
{
public:
    Window(QrisaNSink& sink, const QrisaNEncodeOptions& o) : m_sink(sink), m_w(m_code), m_st(m_w.State()), m_opt(o) {}
    ~Window()
    {
        std::free(m_buf);
        std::free(m_head);
        std::free(m_prev);
        std::free(m_cntRing);
        std::free(m_nodes);
        std::free(m_path);
    }

    bool Init()
    {
        if (m_opt.windowStep == 0 || m_opt.windowStep > kQnMaxWindowStep || !m_w.Init())
            return false;
        m_cap = kKeep + (m_opt.windowStep > kLeastStep ? m_opt.windowStep : kLeastStep);
        m_buf = static_cast<std::uint8_t*>(std::malloc(m_cap));
        m_head = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * kHashSize));
        m_prev = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * 65536));
        m_cntRing = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * 65536));
        m_nodes = static_cast<Node*>(std::malloc(sizeof(Node) * kNodes));
        m_path = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * kNodes));
        if (!m_buf || !m_head || !m_prev || !m_cntRing || !m_nodes || !m_path)
            return false;
        for (std::uint32_t i = 0; i < kHashSize; ++i)
            m_head[i] = -1;
        std::memset(m_cntRing, 0, sizeof(std::uint32_t) * 65536);
        std::memset(m_occCount, 0, sizeof m_occCount);
        m_ok = true;
        return true;
    }

    bool Write(const std::uint8_t* p, std::size_t n)
    {
        while (m_ok && n > 0) {
            if (m_n == m_cap) {
                Run();
                Slide();
                m_ok = m_ok && Drain(false);
                if (!m_ok)
                    break;
            }
            const std::size_t k = m_cap - m_n < n ? m_cap - m_n : n;
            std::memcpy(m_buf + m_n, p, k);
            m_n += k;
            p += k;
            n -= k;
        }
        return m_ok;
    }

    bool Finish()
    {
        if (!m_ok)
            return false;
        m_ended = true;
        Run();
        m_w.Finish();
        m_ok = false;  // no more input
        return Drain(true);
    }

    std::uint64_t CodeBytes() const { return m_passed; }
    std::size_t BufferedBytes() const { return m_cap + m_code.capacity(); }

private:
    static constexpr std::uint32_t kHashBits = 17;
    static constexpr std::uint32_t kHashSize = 1u << kHashBits;
    static constexpr std::uint32_t kMaxLen = 255;
    // What each byte a phrase outputs is charged beyond the phrase's code, in cost units:
    // only literals teach the context tables (a copied byte counts nowhere), so a literal
    // is worth a little more than its code to the literals after it.
    static constexpr Bits kCopyCharge = 300;
    // Places a phrase search keeps as the best so far (index cost against length).
    static constexpr std::uint32_t kFront = 16;
    static constexpr std::uint32_t kAfterFull = 16;
    // Positions a parse block covers: long enough for the way through a block to hold
    // several long phrases, short enough for the tables' costs to stay close to those met.
    static constexpr std::size_t kParse = 1024;
    static constexpr std::size_t kNodes = kParse + kMaxLen + 1;
    // Bytes that must follow a position a phrase starts at: the longest phrase and the hash
    // of its last byte, rounded up.
    static constexpr std::size_t kLookahead = 260;
    // Bytes kept before the next position at a slide (at least 65,536 and less than 131,072)
    // plus the lookahead, rounded up.
    static constexpr std::size_t kKeep = 2 * 65536 + 512;
    // The least window step: a window refilled after a slide holds more than a block and its
    // lookahead ahead of the next position.
    static constexpr std::size_t kLeastStep = kParse + 512;

    // The cheapest way found to a position of the block: its cost from the block's start and
    // the last step, a literal (len 0) or the phrase (p, len).
    struct Node
    {
        Bits cost;
        std::uint16_t len;
        std::uint16_t p;
    };

    std::uint64_t Abs(std::size_t x) const { return m_base + x; }

    std::uint32_t Hash(std::size_t x) const
    {
        std::uint32_t k;
        std::memcpy(&k, m_buf + x - 1, 4);
        return (k * 2654435761u) >> (32 - kHashBits);
    }

    // Accounts byte x (output by the decoder before any position after it is coded) in the
    // occurrence counters and the chains.
    void Note(std::size_t x)
    {
        const std::uint8_t v = m_buf[x];
        m_cntRing[x & 0xFFFF] = ++m_occCount[v];
        if (Abs(x) >= 1 && (!m_ended || x + 2 < m_n)) {
            const std::uint32_t h = Hash(x);
            m_prev[x & 0xFFFF] = m_head[h];
            m_head[h] = static_cast<std::int32_t>(x);
        }
    }

    // The cost of coding sym in t, or kNoPath when t does not hold it.
    static Bits Cost(const SymbolModel& t, std::int32_t sym)
    {
        std::uint32_t cum;
        const std::int32_t i = QrisaNWriter::Find(t, sym, cum);
        if (i >= 0)
            return Lg()(t.total) - Lg()(t.entries[i].occ);
        return kNoPath;
    }

    // The cost of a whole table's symbols 0-255 (table[s]).
    static void CostAll(const SymbolModel& t, Bits* table)
    {
        for (std::uint32_t s = 0; s < 256; ++s)
            table[s] = kNoPath;
        const std::uint32_t n = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
        const Bits lt = Lg()(t.total);
        for (std::uint32_t i = 0; i < n; ++i)
            if (t.entries[i].sym >= 0)
                table[t.entries[i].sym & 0xFF] = lt - Lg()(t.entries[i].occ);
    }

    std::uint32_t MatchLength(std::size_t i, std::size_t src, std::uint32_t limit) const
    {
        std::uint32_t l = 0;
        while (l + 8 <= limit) {
            std::uint64_t a, b;
            std::memcpy(&a, m_buf + i + l, 8);
            std::memcpy(&b, m_buf + src + l, 8);
            if (a != b)
                return l + static_cast<std::uint32_t>(__builtin_ctzll(a ^ b) / 8);
            l += 8;
        }
        while (l < limit && m_buf[i + l] == m_buf[src + l])
            ++l;
        return l;
    }

    void Relax(std::size_t k, Bits cost, std::uint32_t p, std::uint32_t len)
    {
        Node& n = m_nodes[k];
        if (cost < n.cost)
            n = {cost, static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(p)};
    }

    void Phrases(std::size_t j, std::size_t k, Bits base);
    std::size_t ParseBlock();
    void Run();
    void Slide();
    bool Drain(bool all);

    QrisaNSink& m_sink;
    std::vector<std::uint8_t> m_code;  // the code not yet passed on
    QrisaNWriter m_w;
    QrisaNState& m_st;
    QrisaNEncodeOptions m_opt;
    std::uint8_t* m_buf = nullptr;
    std::size_t m_cap = 0;
    std::size_t m_n = 0;       // bytes in the window
    std::size_t m_i = 0;       // the next position to code (every byte before it noted)
    std::uint64_t m_base = 0;  // input position of m_buf[0]
    bool m_ended = false;      // the window's end is the input's end
    bool m_ok = false;
    std::uint64_t m_passed = 0;
    std::int32_t* m_head = nullptr;
    std::int32_t* m_prev = nullptr;
    std::uint32_t* m_cntRing = nullptr;
    std::uint32_t m_occCount[256];
    Node* m_nodes = nullptr;
    std::uint32_t* m_path = nullptr;  // the nodes on the way back from a block's end
    // The phrase tables' costs at the block's start: index, run length, copy length.
    Bits m_indexCost[256], m_runCost[256], m_copyCost[256];
};

// Offers every phrase that can start at position j (node k of the block, reached at cost base
// plus the escapes there) to the nodes it reaches: runs of the last byte and copies of the
// bytes 65,536 back at every length they match, and through the chains the places after the
// last byte's recent occurrences, each length with every place that reaches it at an index
// cheaper than that of all the nearer places reaching it.
void QrisaNStreamEncoder::Window::Phrases(std::size_t j, std::size_t k, Bits base)
{
    const std::uint32_t limit = static_cast<std::uint32_t>(m_n - j < kMaxLen ? m_n - j : kMaxLen);
    const std::uint8_t v = Abs(j) > 0 ? m_buf[j - 1] : 0;
    {
        std::uint32_t l = 0;
        while (l < limit && m_buf[j + l] == v)
            ++l;
        const Bits c = base + m_indexCost[0];
        for (std::uint32_t n = 1; n <= l; ++n)
            Relax(k + n, c + m_runCost[n] + kCopyCharge * n, 0, n);
    }
    if (Abs(j) >= 65536) {
        const std::uint32_t l = MatchLength(j, j - 65536, limit);
        const Bits c = base + m_indexCost[1];
        for (std::uint32_t n = 1; n <= l; ++n)
            Relax(k + n, c + m_copyCost[n] + kCopyCharge * n, 1, n);
    }
    if (Abs(j) < 1 || j + 2 >= m_n)
        return;
    std::int32_t x = m_head[Hash(j)];
    // The places offered so far that no other beats (an index as cheap and a length as long),
    // as a staircase: in increasing order of index cost, so also of length.
    Bits frontIndex[kFront];
    std::uint32_t frontLen[kFront], fronts = 0;
    // Once a place reaches every length, only a few more are looked at (for a cheaper index).
    std::uint32_t steps = 0, stop = m_opt.maxChain;
    for (; x >= 0 && steps < stop; ++steps) {
        const std::size_t xs = static_cast<std::size_t>(x);
        if (xs >= j || j - xs > 65535)
            break;
        const std::size_t tpos = xs - 1;
        if (m_buf[tpos] == v) {
            const std::uint32_t p = m_occCount[v] - m_cntRing[tpos & 0xFFFF] + 1;
            if (p > 255)
                break;
            const Bits index = m_indexCost[p];
            // The lengths that a place offered before with an index as cheap reaches need not
            // be offered again (none when such a place reaches every length).
            std::uint32_t at = 0;
            while (at < fronts && frontIndex[at] <= index)
                ++at;
            const std::uint32_t covered = at > 0 ? frontLen[at - 1] : 2;
            const std::uint32_t l = covered < limit ? MatchLength(j, xs, limit) : 0;
            if (l > covered) {
                const Bits c = base + index;
                for (std::uint32_t n = covered + 1; n <= l; ++n)
                    Relax(k + n, c + m_copyCost[n] + kCopyCharge * n, p, n);
                // Onto the staircase: it replaces a step of the same index and the steps after
                // it that reach no further.
                if (at > 0 && frontIndex[at - 1] == index)
                    --at;
                std::uint32_t past = at;
                while (past < fronts && frontLen[past] <= l)
                    ++past;
                if (past > at || fronts < kFront) {
                    const std::uint32_t kept = fronts - past;
                    std::memmove(frontIndex + at + 1, frontIndex + past, sizeof(Bits) * kept);
                    std::memmove(frontLen + at + 1, frontLen + past, sizeof(std::uint32_t) * kept);
                    frontIndex[at] = index;
                    frontLen[at] = l;
                    fronts = at + 1 + kept;
                }
                if (l == limit && steps + kAfterFull < stop)
                    stop = steps + kAfterFull;
            }
        }
        const std::int32_t nx = m_prev[xs & 0xFFFF];
        if (nx >= x)
            break;
        x = nx;
    }
}

// Parses and codes one block from m_i; returns the position after it.
std::size_t QrisaNStreamEncoder::Window::ParseBlock()
{
    const std::size_t i = m_i;
    const std::size_t left = m_n - i;
    const std::size_t span = left < kParse ? left : kParse;  // positions steps start from
    const std::size_t top = left < kParse + kMaxLen ? left : kParse + kMaxLen;
    for (std::size_t k = 0; k <= top; ++k)
        m_nodes[k].cost = kNoPath;
    m_nodes[0] = {0, 0, 0};
    CostAll(m_st.phrase[0], m_indexCost);
    CostAll(m_st.phrase[1], m_runCost);
    CostAll(m_st.phrase[2], m_copyCost);
    SymbolModel& root = m_st.Root();
    Bits rootCost[256];
    CostAll(root, rootCost);
    const Bits rootEscape = Cost(root, -1);
    std::uint32_t recent = m_st.recent;
    for (std::size_t k = 0; k < span; ++k) {
        const std::size_t j = i + k;
        std::uint32_t d;
        SymbolModel& t = m_st.tree[QrisaNState::SelectIndex(m_st.children, recent, d)];
        const std::uint8_t s = m_buf[j];
        const Bits base = m_nodes[k].cost;
        const Bits escape = &t == &root ? rootEscape : Cost(t, -1) + rootEscape;
        Bits lit = &t == &root ? rootCost[s] : Cost(t, s);
        if (lit == kNoPath)
            lit = Cost(t, -1) + rootCost[s];
        Relax(k + 1, base + lit, 0, 0);
        if (escape < kNoPath / 2)  // every table holds the escape; kept as a guard
            Phrases(j, k, base + escape);
        Note(j);
        recent = (recent << 8) | s;
    }
    // The end: past the block, the node whose cost, with the rest of the nodes' span at the
    // block's mean cost per byte, is least.
    std::size_t end = span;
    if (top > span) {
        const std::uint64_t mean = m_nodes[span].cost / span;
        std::uint64_t best = ~std::uint64_t(0);
        for (std::size_t k = span; k <= top; ++k) {
            if (m_nodes[k].cost == kNoPath)
                continue;
            const std::uint64_t c = m_nodes[k].cost + mean * (top - k);
            if (c < best) {
                best = c;
                end = k;
            }
        }
    }
    for (std::size_t k = span; k < end; ++k)
        Note(i + k);
    // The way back from the end, then forward again, coding each step.
    std::size_t steps = 0;
    for (std::size_t k = end; k > 0; k -= m_nodes[k].len ? m_nodes[k].len : 1)
        m_path[steps++] = static_cast<std::uint32_t>(k);
    while (steps > 0) {
        const Node& n = m_nodes[m_path[--steps]];
        if (n.len == 0) {
            m_w.Literal(m_buf[i + m_path[steps] - 1]);
        } else {
            m_w.Phrase(n.p, n.len, nullptr);
        }
    }
    return i + end;
}

// Codes every block that can be parsed now (every position, once the input has ended).
void QrisaNStreamEncoder::Window::Run()
{
    while (m_i < m_n && (m_ended || m_i + kParse + kLookahead <= m_n))
        m_i = ParseBlock();
}

// Moves the window forward by whole 64 KiB blocks, keeping the 65,536 bytes before the next
// position, and moves every stored offset with it; offsets that leave the window are older
// than any phrase can reach and become "none".
void QrisaNStreamEncoder::Window::Slide()
{
    if (m_i < 2 * 65536)
        return;
    const std::size_t s = (m_i - 65536) & ~std::size_t(0xFFFF);
    std::memmove(m_buf, m_buf + s, m_n - s);
    const std::int32_t d = static_cast<std::int32_t>(s);
    for (std::uint32_t h = 0; h < kHashSize; ++h)
        m_head[h] = m_head[h] >= d ? m_head[h] - d : -1;
    for (std::uint32_t h = 0; h < 65536; ++h)
        m_prev[h] = m_prev[h] >= d ? m_prev[h] - d : -1;
    m_n -= s;
    m_i -= s;
    m_base += s;
}

// Passes the final code bytes to the sink (all of them once the code is finished).
bool QrisaNStreamEncoder::Window::Drain(bool all)
{
    const std::size_t k = all ? m_code.size() : m_w.Settled();
    if (k == 0)
        return true;
    if (!m_sink.Put(m_code.data(), k))
        return false;
    m_w.Drop(k);
    m_passed += k;
    return true;
}

namespace {

template <class W>
W* MakeWindow(QrisaNSink& sink, const QrisaNEncodeOptions& options)
{
    try {
        return new W(sink, options);
    } catch (const std::bad_alloc&) {
        return nullptr;  // Init then fails
    }
}

}  // namespace

QrisaNStreamEncoder::QrisaNStreamEncoder(QrisaNSink& sink, const QrisaNEncodeOptions& options)
    : m_window(MakeWindow<Window>(sink, options))
{
}

QrisaNStreamEncoder::~QrisaNStreamEncoder() { delete m_window; }

bool QrisaNStreamEncoder::Init()
{
    try {
        return m_window && m_window->Init();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool QrisaNStreamEncoder::Write(const void* data, std::size_t n)
{
    try {
        return m_window && m_window->Write(static_cast<const std::uint8_t*>(data), n);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool QrisaNStreamEncoder::Finish()
{
    try {
        return m_window && m_window->Finish();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::uint64_t QrisaNStreamEncoder::CodeBytes() const { return m_window ? m_window->CodeBytes() : 0; }

std::size_t QrisaNStreamEncoder::BufferedBytes() const { return m_window ? m_window->BufferedBytes() : 0; }

namespace {

class VectorSink : public QrisaNSink
{
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : m_out(out) {}
    bool Put(const std::uint8_t* data, std::size_t n) override
    {
        m_out.insert(m_out.end(), data, data + n);
        return true;
    }

private:
    std::vector<std::uint8_t>& m_out;
};

}  // namespace

bool EncodeQrisaN(const void* data, std::size_t n, std::vector<std::uint8_t>& out, const QrisaNEncodeOptions& options)
{
    const std::size_t before = out.size();
    try {
        out.reserve(out.size() + n / 2 + 16);
        VectorSink sink(out);
        QrisaNStreamEncoder enc(sink, options);
        if (enc.Init() && enc.Write(data, n) && enc.Finish())
            return true;
    } catch (const std::bad_alloc&) {
    }
    out.resize(before);
    return false;
}

}  // namespace codec
