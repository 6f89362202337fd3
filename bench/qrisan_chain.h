// The chain of dependent steps behind each QRISA-N literal, timed apart from the rest of the decoder.
//
// A literal cannot start before the one before it has ended: its table is chosen by the byte
// just decoded (the follow slot of the last table for that byte, then the chosen table's
// first cache line), and its search needs the arithmetic decoder's code register, which the
// last search's interval set. The trace records every table decode of a real decode (table,
// entry found, symbol); the replays below then run over it:
//   Model  only the two loads per literal, at the real addresses of a pool laid out as the
//          decoder's (follow slot, then the next table's first line), each address depending
//          on the value the last load returned;
//   Arith  only the arithmetic: target, search, interval and renormalisation on one table
//          kept in cache, whose entries are found with the trace's frequencies (the count
//          upkeep done beside it on a copy, as the decoder does it on a table the next
//          literal does not search);
//   Both   the two joined into one chain, as in the decoder.
// Everything outside the chain (history, occurrence lists, output, phrase copies) is left
// out, so a replay's speed is a ceiling for the decoder, not an estimate of it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/decodecontext.h"
#include "codec/qrisan_core.h"

namespace qnchain {

struct Step
{
    std::uint16_t table;  // index in the decoder's tree (0 the root)
    std::uint16_t entry;  // entry found
    std::int16_t sym;     // its symbol, -1 for an escape
};

struct Trace
{
    std::vector<Step> steps;
    std::uint64_t bytes = 0;     // output bytes
    std::uint64_t literals = 0;  // output bytes decoded as literals
    bool ok = false;             // the traced decode gave the expected output
};

// Passes the host's decodes through and records the tree's ones (the phrase decodes, made
// aside, are not part of the literal chain).
struct TraceCoder
{
    QRISADecodeContext* host;
    const codec::SymbolModel* tree;
    std::vector<Step>* steps;

    std::int32_t DecodeIndex(codec::SymbolModel& t)
    {
        const std::int32_t i = host->DecodeIndex(t);
        if (i >= 0)
            steps->push_back(
                { static_cast<std::uint16_t>(&t - tree), static_cast<std::uint16_t>(i), t.entries[i].sym });
        return i;
    }
    std::int32_t DecodeIndexAside(codec::SymbolModel& t) { return host->DecodeIndex(t); }
};

// Decodes with the shared loop over a host whose QRISA-N mode was started, recording the
// trace, and checks the output against expected.
inline Trace Record(QRISADecodeContext& host, const std::uint8_t* expected, std::size_t size)
{
    Trace tr;
    codec::QrisaNState st;
    if (!st.Allocate(std::malloc, true))
        return tr;
    st.Reset();
    TraceCoder coder{ &host, st.tree, &tr.steps };
    std::vector<std::uint8_t> out(size);
    std::size_t done = 0;
    while (done < size) {
        const std::uint32_t want = size - done < 16384 ? static_cast<std::uint32_t>(size - done) : 16384;
        const std::uint32_t got = codec::QrisaNRun(st, coder, out.data() + done, want);
        done += got;
        if (got < want)
            break;
    }
    st.Free(std::free, true);
    tr.bytes = done;
    for (const Step& s : tr.steps)
        tr.literals += s.sym >= 0;
    tr.ok = done == size && std::memcmp(out.data(), expected, size) == 0;
    return tr;
}

// A zero the compiler cannot see through: x & Zero() makes an address depend on x without
// changing it.
inline std::uint32_t Zero()
{
    static volatile std::uint32_t z = 0;
    return z;
}

// A pool of tables and follow slots laid out as the decoder's.
struct Pool
{
    codec::SymbolModel* tree;
    std::uint16_t* follow;
    Pool()
    {
        tree = static_cast<codec::SymbolModel*>(std::malloc(sizeof(codec::SymbolModel) * (1 + codec::kQnPoolSize)));
        follow = static_cast<std::uint16_t*>(std::calloc(128 * (1 + codec::kQnPoolSize), sizeof(std::uint16_t)));
        for (std::uint32_t i = 0; tree && i < 1 + codec::kQnPoolSize; ++i)
            codec::ResetModel(tree[i]);
    }
    ~Pool()
    {
        std::free(tree);
        std::free(follow);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    bool Ok() const { return tree && follow; }
};

// The table whose follow slot a literal decoded at step s uses: the step's own table, or, for
// a literal the root gave after an escape, the table that escaped. pending holds the table
// that escaped at the step before (0 when none) and is set for the next step.
inline std::uint32_t SlotTable(std::uint32_t& pending, const Step& s)
{
    const std::uint32_t t = s.table == 0 && pending != 0 ? pending : s.table;
    pending = s.sym < 0 && s.table != 0 ? s.table : 0;
    return t;
}

// Model loads alone (without the follow slots when slots is false). Returns a value that
// depends on every load.
inline std::uint32_t ReplayModel(const Pool& p, const std::vector<Step>& steps, bool slots)
{
    const std::uint32_t zero = Zero();
    std::uint32_t v = 0, pending = 0;
    for (const Step& s : steps) {
        const std::uint32_t ti = s.table + (v & zero);
        v = p.tree[ti].total;
        const std::uint32_t owner = SlotTable(pending, s);
        if (slots && s.sym >= 0)  // a literal: the next table comes through a follow slot
            v = p.follow[owner * 128 + ((static_cast<std::uint32_t>(s.sym) & 0xFF) >> 1) + (v & zero)];
    }
    return v;
}

// How often each entry position was found in the trace.
inline std::vector<std::uint64_t> EntryHits(const std::vector<Step>& steps)
{
    std::vector<std::uint64_t> hits(codec::SymbolModel::kEntries, 0);
    for (const Step& s : steps)
        ++hits[s.entry < codec::SymbolModel::kEntries ? s.entry : 0];
    return hits;
}

// A table in which the decoder finds entry i with frequency hits[i] / (sum of hits), rounded
// to counts summing to about 8,000 (a position whose share rounds to 0 is never found). The
// counts follow the hits, not the decoder's non-increasing order: the search does not depend
// on the order, and a table only searched is never counted.
inline codec::SymbolModel ShapedTable(const std::vector<std::uint64_t>& hits)
{
    codec::SymbolModel t;
    codec::ResetModel(t);
    std::uint64_t all = 0;
    for (std::uint32_t i = 0; i < hits.size() && i < codec::SymbolModel::kEntries; ++i)
        all += hits[i];
    std::uint32_t n = 0, total = 0;
    for (std::uint32_t i = 0; i < codec::SymbolModel::kEntries; ++i) {
        const std::uint64_t h = i < hits.size() ? hits[i] : 0;
        const std::uint32_t c = all ? static_cast<std::uint32_t>((h * 8000 + all / 2) / all) : 0;
        t.entries[i] = { static_cast<std::uint16_t>(c), static_cast<std::int16_t>(i < 256 ? i : -1) };
        total += c;
        if (c > 0)
            n = i + 1;
    }
    t.count = n;
    t.total = total;
    codec::SumBlocks(t);
    return t;
}

// The arithmetic decoder's registers with random code bits (decoding random bits finds
// entries with the table's own frequencies).
struct Arith
{
    std::uint32_t code = 0, augend = 0xFFFF;
    std::uint64_t rng = 0x9E3779B97F4A7C15ull;

    std::uint32_t Bits()
    {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<std::uint32_t>(rng);
    }
    // One decode from t and its renormalisation; the entry found.
    std::int32_t Step(const codec::SymbolModel& t, std::uint32_t dependency)
    {
        const std::uint32_t point = code * (t.total + dependency);
        std::int32_t i = codec::ArithNarrow(t, point, code, augend);
        if (i < 0 || augend == 0) {  // cannot happen with a well-formed interval; restart
            code = 0;
            augend = 0xFFFF;
            return 0;
        }
        if (augend < 0x8000) {
            const std::uint32_t s = static_cast<std::uint32_t>(__builtin_clz(augend)) - 16;
            augend <<= s;
            code = (code << s) | (Bits() >> (32 - s));
        }
        return i;
    }
};

// The count upkeep of the decodes, done on a copy of the searched table (put back to its
// shape every 1,024 decodes): in the decoder the next literal almost always searches another
// table than the one just counted, so the upkeep's work is done beside the chain, not in it,
// and the searched table keeps the trace's frequencies. (The copy's counts are not in the
// decoder's order, so its block sums drift; nothing searches it.)
struct Upkeep
{
    codec::SymbolModel copy;
    const codec::SymbolModel& shape;
    std::size_t k = 0;
    explicit Upkeep(const codec::SymbolModel& s) : copy(s), shape(s) {}
    void Count(std::uint32_t i)
    {
        if ((++k & 1023) == 0)
            copy = shape;
        codec::CountSymbol(copy, i < copy.count ? i : 0);
    }
};

// The arithmetic alone, one decode per step of the trace, on one cached table (with the
// count upkeep beside it when upkeep is true). Returns the sum of the entries found.
inline std::uint64_t ReplayArith(const codec::SymbolModel& shape, std::size_t steps, bool upkeep)
{
    Arith ac;
    Upkeep u(shape);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        const std::int32_t i = ac.Step(shape, 0);
        if (upkeep)
            u.Count(static_cast<std::uint32_t>(i));
        v += static_cast<std::uint32_t>(i);
    }
    return v;
}

// Both joined: the table's first line feeds the target, the entry found feeds the follow
// slot's address, the slot feeds the next table's address.
inline std::uint32_t ReplayBoth(const Pool& p, const codec::SymbolModel& shape, const std::vector<Step>& steps)
{
    const std::uint32_t zero = Zero();
    Arith ac;
    Upkeep u(shape);
    std::uint32_t v = 0, pending = 0;
    for (const Step& s : steps) {
        const std::uint32_t ti = s.table + (v & zero);
        v = p.tree[ti].total;
        const std::uint32_t i = static_cast<std::uint32_t>(ac.Step(shape, v & zero));
        u.Count(i);
        const std::uint32_t owner = SlotTable(pending, s);
        if (s.sym >= 0)
            v = p.follow[owner * 128 + ((static_cast<std::uint32_t>(s.sym) & 0xFF) >> 1) + (i & zero)];
        else
            v = i;
    }
    return v;
}

// A dependent walk through a buffer of the given size, one load per cache line in a random
// cycle: the latency of a load whose address comes from the load before.
struct LoadCycle
{
    std::vector<std::uint32_t> next;  // 16 words per 64-byte line; word 0 of a line links on
    explicit LoadCycle(std::size_t bytes)
    {
        const std::size_t lines = bytes / 64 ? bytes / 64 : 1;
        next.assign(lines * 16, 0);
        std::vector<std::uint32_t> order(lines);
        for (std::size_t i = 0; i < lines; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::uint64_t r = 88172645463325252ull;
        for (std::size_t i = lines - 1; i > 0; --i) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            std::swap(order[i], order[r % (i + 1)]);
        }
        for (std::size_t i = 0; i < lines; ++i)
            next[order[i] * 16] = order[(i + 1) % lines] * 16;
    }
    std::uint32_t Walk(std::size_t loads) const
    {
        std::uint32_t at = 0;
        for (std::size_t k = 0; k < loads; ++k)
            at = next[at];
        return at;
    }
};

}  // namespace qnchain
