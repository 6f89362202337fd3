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
    static constexpr std::uint32_t kBlockShift = 4;
    static constexpr std::uint32_t kBlock = 1u << kBlockShift;  // entries per block
    static constexpr std::uint32_t kBlocks = (kEntries + kBlock - 1) / kBlock;

    std::uint32_t total;  // sum of occ over the entries in use
    std::uint32_t count;  // entries in use, in non-increasing order of occ
    // Sum of occ over the entries in use at positions [16 b, 16 b + 16): lets a search skip
    // sixteen entries at a time. Kept by every operation below; a block past the entries in
    // use holds 0.
    std::uint16_t blockSum[kBlocks];
    Entry entries[kEntries];
    Branch branch[kBranches];
};

// 256 byte values with count 1 in order, then the escape; no children.
void ResetModel(SymbolModel& t);
// Halves every count (rounding up) and every branch hit; keeps the order.
void HalveModel(SymbolModel& t);
// Recomputes the block sums from the entries in use.
void SumBlocks(SymbolModel& t);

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
    // The counts are non-increasing, so the entries passed all held occ - 1, as entry i did:
    // by position, only the count at j changed, by one.
    ++t.blockSum[j >> SymbolModel::kBlockShift];
    if (++t.total >= 8192)
        HalveModel(t);
}

// Exact quotients x / total for the totals a table can have (1 to 8,192) and any x below
// 2^30, by a multiplication with a rounded-up reciprocal: with l = ceil(log2 total) (1 for a
// total of 1) and m = ceil(2^(30 + l) / total), m * total - 2^(30 + l) < total <= 2^l, so the
// error x * (m * total - 2^(30 + l)) stays below 2^(30 + l) and never reaches the next
// integer. Other totals divide.
constexpr std::uint32_t kMaxReciprocalTotal = 8192;
struct TotalReciprocals
{
    std::uint32_t m[kMaxReciprocalTotal + 1];  // m[0] unused
};
extern const TotalReciprocals kTotalReciprocals;

inline std::uint32_t ReciprocalShift(std::uint32_t total)
{
    return 30u + 32u - static_cast<std::uint32_t>(__builtin_clz((total - 1u) | 1u));
}

inline std::uint32_t DivideByTotal(std::uint32_t x, std::uint32_t total)
{
    if (total - 1u < kMaxReciprocalTotal && x < (1u << 30))
        return static_cast<std::uint32_t>((std::uint64_t(x) * kTotalReciprocals.m[total]) >> ReciprocalShift(total));
    return x / total;
}

}  // namespace codec
