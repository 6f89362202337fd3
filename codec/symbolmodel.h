// The adaptive frequency table of the arithmetic coder and its three update operations.
#pragma once

#include <cstdint>

namespace codec {

struct SymbolModel
{
    struct Entry
    {
        std::uint16_t occ;  // occurrences
        std::int16_t sym;   // byte value, or -1 for the escape
    };
    struct Branch
    {
        std::uint16_t hits;
        std::int16_t child;  // pool index of a deeper table, or -1
    };
    static constexpr std::uint32_t kEntries = 260;
    static constexpr std::uint32_t kBranches = 128;

    std::uint32_t total;  // sum of occ over the entries in use
    std::uint32_t count;  // entries in use, in non-increasing order of occ
    Entry entries[kEntries];
    Branch branch[kBranches];
};

// 256 byte values with count 1 in order, then the escape; no children.
void ResetModel(SymbolModel& t);
// Halves every count (rounding up) and every branch hit; keeps the order.
void HalveModel(SymbolModel& t);

// Counts one more occurrence of entry i, moving it before the entries it now outnumbers;
// halves the table once the total reaches 8,192.
inline void CountSymbol(SymbolModel& t, std::uint32_t i)
{
    SymbolModel::Entry e = t.entries[i];
    const std::uint32_t occ = std::uint32_t(e.occ) + 1u;
    std::uint32_t j = i;
    while (j > 0 && t.entries[j - 1].occ < occ) {
        t.entries[j] = t.entries[j - 1];
        --j;
    }
    e.occ = static_cast<std::uint16_t>(occ);
    t.entries[j] = e;
    if (++t.total >= 8192)
        HalveModel(t);
}

}  // namespace codec
