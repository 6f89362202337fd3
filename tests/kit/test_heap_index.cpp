// The heap's search index against the plain walk: two heaps, one of them barred from
// building an index, replay one random trace and must place every block identically.
#include "heap_check.h"

#include "kit/heap/heap_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace kit::heap;
using heaptest::CheckHeap;
using heaptest::Seg;

namespace {

// Where a payload lies: ordinal of its segment in the chain and offset inside it.
std::string Place(HQSLHEAP h, const void* p)
{
    if (!p)
        return "null";
    const char* c = static_cast<const char*>(p);
    int ordinal = 0;
    for (Segment* s = Seg(h); s; s = s->next, ++ordinal) {
        const char* base = reinterpret_cast<const char*>(s);
        if (c > base && c < base + s->size)
            return std::to_string(ordinal) + "+" + std::to_string(c - base);
    }
    return "outside";
}

// Sizes, counters and bounds of every segment, in chain order.
std::string Chain(HQSLHEAP h)
{
    std::ostringstream out;
    for (Segment* s = Seg(h); s; s = s->next)
        out << s->size << '/' << s->freeBytes << '/' << s->bound << (s->anchor ? ' ' : 'L');
    return out.str();
}

// The index names every ordinary segment once, in chain order, with its current bound.
std::string IndexFault(HQSLHEAP h)
{
    SearchIndex* x = IndexOf(Seg(h));
    if (!x)
        return "";
    std::uint32_t last = 0, count = 0;
    bool first = true;
    for (Segment* s = Seg(h)->next; s && s->anchor; s = s->next, ++count) {
        std::uint32_t i = s->aux.slot;
        if (i >= x->cap || x->seg[i] != s)
            return "segment not in its slot";
        if (!first && i <= last)
            return "slots out of chain order";
        if (x->max[x->cap + i] != s->bound)
            return "stale bound in the index";
        if (first && i != x->lo)
            return "front slot wrong";
        first = false;
        last = i;
    }
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < x->cap; ++i) {
        if (x->seg[i])
            ++used;
        else if (x->max[x->cap + i] != 0)
            return "empty slot with a bound";
    }
    for (std::uint32_t k = 1; k < x->cap; ++k) {
        std::uint32_t a = x->max[2 * k], b = x->max[2 * k + 1];
        if (x->max[k] != (a > b ? a : b))
            return "inner node wrong";
    }
    return used == count ? "" : "slots left for segments no longer in the chain";
}

struct Case
{
    const char* name;
    std::uint32_t growth;
    bool child;  // segments come from a parent heap
    int ops;
    std::uint32_t longLife;
    int minSegments;  // the trace must reach a chain this long
};

class HeapIndexTrace : public ::testing::TestWithParam<Case>
{
};

}  // namespace

// Sizes log-uniform over 8 B - 64 KiB, most blocks short-lived and some living long, so
// that the chain grows to a hundred segments and more, is reordered by releases, and
// empty segments come and go.
TEST_P(HeapIndexTrace, ChoosesTheSameBlocksAsThePlainWalk)
{
    const Case& c = GetParam();
    HQSLHEAP parentA = nullptr, parentB = nullptr;
    if (c.child) {
        parentA = qslHeapCreate(0, 0, 0, nullptr);
        parentB = qslHeapCreate(0, 0, 0, nullptr);
    }
    HQSLHEAP a = qslHeapCreate(0, c.growth, 0, parentA);
    HQSLHEAP b = qslHeapCreate(0, c.growth, 0, parentB);
    ASSERT_TRUE(a && b);
    IndexAllow(Seg(b), false);
    // Segments of the growth step alone, so that the chain grows long.
    GrowInProportion(Seg(a), false);
    GrowInProportion(Seg(b), false);

    std::mt19937 rng(777);
    std::uniform_real_distribution<double> logSize(std::log(8.0), std::log(65536.0));
    struct Slot
    {
        void* pa = nullptr;
        void* pb = nullptr;
    };
    std::vector<Slot> slots;
    std::vector<std::vector<std::size_t>> due(std::size_t(c.ops) + 1);
    std::vector<std::size_t> idle;
    bool indexed = false;
    int longest = 0;  // segments in the chain, sampled
    for (int op = 0; op < c.ops; ++op) {
        for (std::size_t k : due[std::size_t(op)]) {
            qslHeapFree(a, slots[k].pa, 0);
            qslHeapFree(b, slots[k].pb, 0);
            slots[k] = Slot();
            idle.push_back(k);
        }
        std::uint32_t size = std::uint32_t(std::exp(logSize(rng)));
        std::uint32_t flags = rng() % 8 == 0 ? QSL_HEAP_ZERO_INIT : 0;
        std::size_t pick = slots.empty() ? 0 : rng() % slots.size();
        if (rng() % 10 == 0 && !slots.empty() && slots[pick].pa) {
            Slot& s = slots[pick];
            s.pa = qslHeapReallocate(a, s.pa, size, flags);
            s.pb = qslHeapReallocate(b, s.pb, size, flags);
            ASSERT_EQ(Place(a, s.pa), Place(b, s.pb)) << "reallocation, operation " << op;
        } else {
            std::size_t k;
            if (idle.empty()) {
                k = slots.size();
                slots.emplace_back();
            } else {
                k = idle.back();
                idle.pop_back();
            }
            slots[k].pa = qslHeapAllocate(a, size, flags);
            slots[k].pb = qslHeapAllocate(b, size, flags);
            ASSERT_NE(slots[k].pa, nullptr);
            ASSERT_EQ(Place(a, slots[k].pa), Place(b, slots[k].pb)) << "allocation, operation " << op;
            std::uint32_t life = rng() % 10 < 8 ? 1 + rng() % 100 : 1 + rng() % c.longLife;
            if (op + life < due.size())
                due[op + life].push_back(k);
        }
        ASSERT_EQ(Chain(a), Chain(b)) << "operation " << op;
        indexed = indexed || IndexOf(Seg(a)) != nullptr;
        if (op % 4096 == 0) {
            int n = 0;
            for (Segment* s = Seg(a); s; s = s->next)
                ++n;
            longest = n > longest ? n : longest;
            ASSERT_EQ(IndexFault(a), "") << op;
            ASSERT_EQ(CheckHeap(a), "") << op;
            ASSERT_EQ(CheckHeap(b), "") << op;
        }
    }
    EXPECT_TRUE(indexed) << "the chain never grew long enough to build an index";
    EXPECT_GE(longest, c.minSegments);
    EXPECT_EQ(IndexOf(Seg(b)), nullptr);
    EXPECT_EQ(IndexFault(a), "");
    for (Slot& s : slots) {
        qslHeapFree(a, s.pa, 0);
        qslHeapFree(b, s.pb, 0);
        ASSERT_EQ(Chain(a), Chain(b));
    }
    EXPECT_EQ(CheckHeap(a), "");
    EXPECT_EQ(IndexFault(a), "");
    qslHeapDestroy(a);
    qslHeapDestroy(b);
    qslHeapDestroy(parentA);
    qslHeapDestroy(parentB);
}

INSTANTIATE_TEST_SUITE_P(Heaps, HeapIndexTrace,
                         ::testing::Values(Case{"DefaultGrowth", 0, false, 80000, 20000, 150},
                                           Case{"SmallGrowth", 16384, false, 60000, 5000, 100},
                                           Case{"ChildHeap", 0, true, 60000, 5000, 100}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
