// Reset and halving of the adaptive frequency table.
#include "codec/symbolmodel.h"

namespace codec {

void ResetModel(SymbolModel& t)
{
    t.total = 257;
    t.count = 257;
    for (std::uint32_t i = 0; i < 256; ++i)
        t.entries[i] = { 1, static_cast<std::int16_t>(i) };
    t.entries[256] = { 1, -1 };
    for (std::uint32_t i = 257; i < SymbolModel::kEntries; ++i)
        t.entries[i] = { 0, 0 };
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
    for (SymbolModel::Branch& b : t.branch)
        b.hits = static_cast<std::uint16_t>(b.hits >> 1);
}

}  // namespace codec
