// Reset and halving of the adaptive frequency table, and the reciprocals of its totals.
#include "codec/symbolmodel.h"

namespace codec {

namespace {

constexpr TotalReciprocals MakeReciprocals()
{
    TotalReciprocals r{};
    r.m[0] = 0;
    for (std::uint32_t t = 1; t <= kMaxReciprocalTotal; ++t) {
        std::uint32_t l = 1;
        while ((1u << l) < t)
            ++l;
        const std::uint64_t p = std::uint64_t(1) << (30 + l);
        r.m[t] = static_cast<std::uint32_t>((p + t - 1) / t);
    }
    return r;
}

}  // namespace

constexpr TotalReciprocals kTotalReciprocals = MakeReciprocals();

void SumBlocks(SymbolModel& t)
{
    const std::uint32_t n = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
    for (std::uint16_t& b : t.blockSum)
        b = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        t.blockSum[i >> SymbolModel::kBlockShift] =
            static_cast<std::uint16_t>(t.blockSum[i >> SymbolModel::kBlockShift] + t.entries[i].occ);
}

void ResetModel(SymbolModel& t)
{
    t.total = 257;
    t.count = 257;
    for (std::uint32_t i = 0; i < 256; ++i)
        t.entries[i] = { 1, static_cast<std::int16_t>(i) };
    t.entries[256] = { 1, -1 };
    for (std::uint32_t i = 257; i < SymbolModel::kEntries; ++i)
        t.entries[i] = { 0, 0 };
    for (std::uint32_t b = 0; b < SymbolModel::kBlocks; ++b)
        t.blockSum[b] = b < 16 ? 16 : b == 16 ? 1 : 0;
    for (SymbolModel::Branch& b : t.branch)
        b = { 0, -1 };
}

void HalveModel(SymbolModel& t)
{
    std::uint32_t sum = 0;
    const std::uint32_t n = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
    for (std::uint32_t i = 0; i < n; ++i) {
        t.entries[i].occ = static_cast<std::uint16_t>((t.entries[i].occ + 1u) >> 1);
        sum += t.entries[i].occ;
    }
    t.total = sum;
    SumBlocks(t);
    for (SymbolModel::Branch& b : t.branch)
        b.hits = static_cast<std::uint16_t>(b.hits >> 1);
}

}  // namespace codec
