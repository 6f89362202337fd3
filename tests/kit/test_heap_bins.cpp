// Kit heap: size bins of the larger free blocks (placement, and following every change of a
// binned block), and reuse of released large-block segments across sizes.
#include "heap_check.h"

#include "kit/heap/heap_bins.h"
#include "kit/heap/heap_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace kit::heap;
using heaptest::CheckHeap;
using heaptest::Seg;

namespace {

std::uint32_t Round(std::uint32_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

bool Inside(const void* p, const void* block, std::uint32_t length)
{
    auto* c = static_cast<const char*>(p);
    auto* b = static_cast<const char*>(block);
    return c >= b && c < b + length;
}

struct Heap
{
    HQSLHEAP h = qslHeapCreate(0, 0, 0, nullptr);
    ~Heap() { qslHeapDestroy(h); }
    Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
};

// Three free blocks of different sizes, each between live blocks so that none merges:
// a request that no parked block serves is carved from the smallest free block that holds
// it, never from the anchor, though first fit would reach the anchor first.
TEST(HeapBins, RequestTakesTheSmallestFreeBlockThatFits)
{
    Heap heap;
    ASSERT_NE(heap.h, nullptr);
    std::vector<void*> guards;
    auto withGuard = [&](std::uint32_t n) {
        void* p = qslHeapAllocate(heap.h, n, 0);
        guards.push_back(qslHeapAllocate(heap.h, 100, 0));
        return p;
    };
    void* a = withGuard(10000);
    void* c = withGuard(20000);
    void* e = withGuard(6000);
    ASSERT_TRUE(a && c && e);
    qslHeapFree(heap.h, a, 0);
    qslHeapFree(heap.h, c, 0);
    qslHeapFree(heap.h, e, 0);
    ASSERT_EQ(CheckHeap(heap.h), "");

    struct Case
    {
        std::uint32_t size;
        void* from;
        std::uint32_t fromLength;
    } cases[] = {
        {5000, e, Round(6000)},    // 6000 is the smallest that fits
        {900, e, Round(6000)},     // what is left of it
        {15000, c, Round(20000)},  // 10000 is too small
        {9000, a, Round(10000)},
    };
    for (const Case& k : cases) {
        void* p = qslHeapAllocate(heap.h, k.size, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Inside(p, k.from, k.fromLength)) << k.size;
        EXPECT_EQ(qslHeapGetLength(heap.h, p), Round(k.size)) << k.size;  // carved, not whole
        EXPECT_EQ(CheckHeap(heap.h), "") << k.size;
    }
    // Switched off, the heap is plain first fit again: the next request comes from the
    // anchor, below every block so far.
    QuickAllow(Seg(heap.h), false);
    EXPECT_EQ(CheckHeap(heap.h), "");
    void* low = qslHeapAllocate(heap.h, 5000, 0);
    for (void* g : guards)
        EXPECT_LT(low, g);
    QuickAllow(Seg(heap.h), true);
    EXPECT_EQ(CheckHeap(heap.h), "");
}

// A binned free block after a block that is reallocated in place: its header moves up and
// down, its size class changes, and finally it is absorbed; the bins follow each step.
TEST(HeapBins, InPlaceReallocationMovesTheBinnedNeighbour)
{
    Heap heap;
    void* z = qslHeapAllocate(heap.h, 12000, 0);  // carved first: the highest block
    void* x = qslHeapAllocate(heap.h, 8000, 0);
    void* guard = qslHeapAllocate(heap.h, 100, 0);
    ASSERT_TRUE(z && x && guard);
    qslHeapFree(heap.h, z, 0);
    std::memset(x, 0x5A, 8000);
    for (std::uint32_t size : {8000u + 64, 12000u, 3000u, 8000u + 12000 - 64}) {
        void* p = qslHeapReallocate(heap.h, x, size, 0);
        EXPECT_EQ(p, x) << size;  // always in place
        EXPECT_GE(qslHeapGetLength(heap.h, p), size);
        EXPECT_EQ(CheckHeap(heap.h), "") << size;
    }
    auto* bytes = static_cast<unsigned char*>(x);
    for (std::uint32_t i = 0; i < 3000; ++i)
        ASSERT_EQ(bytes[i], 0x5A) << i;
}

// A dense random trace of sizes around the bins' range, with reallocations and zero fill,
// checked structurally after every operation and against the contents written.
TEST(HeapBins, EveryOperationKeepsTheBinsConsistent)
{
    Heap heap;
    std::mt19937 rng(77);
    struct Live
    {
        unsigned char* p;
        std::uint32_t size;
        unsigned char fill;
    };
    std::vector<Live> live;
    for (int op = 0; op < 6000; ++op) {
        std::uint32_t what = rng() % 10;
        std::uint32_t size = rng() % 3 ? 3000 + rng() % 30000 : 1 + rng() % 3000;
        if (live.empty() || (what < 5 && live.size() < 150)) {
            std::uint32_t flags = rng() % 4 == 0 ? QSL_HEAP_ZERO_INIT : 0;
            auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap.h, size, flags));
            ASSERT_NE(p, nullptr);
            if (flags) {
                for (std::uint32_t i = 0; i < size; i += 97)
                    ASSERT_EQ(p[i], 0) << op;
            }
            unsigned char fill = static_cast<unsigned char>(op);
            std::memset(p, fill, size);
            live.push_back({p, size, fill});
        } else {
            std::size_t k = rng() % live.size();
            Live& l = live[k];
            for (std::uint32_t i = 0; i < l.size; i += 61)
                ASSERT_EQ(l.p[i], l.fill) << op;
            if (what < 8) {
                qslHeapFree(heap.h, l.p, 0);
                live[k] = live.back();
                live.pop_back();
            } else {
                auto* p = static_cast<unsigned char*>(qslHeapReallocate(heap.h, l.p, size, 0));
                ASSERT_NE(p, nullptr);
                std::uint32_t kept = size < l.size ? size : l.size;
                for (std::uint32_t i = 0; i < kept; i += 61)
                    ASSERT_EQ(p[i], l.fill) << op;
                std::memset(p, l.fill, size);
                l.p = p;
                l.size = size;
            }
        }
        ASSERT_EQ(CheckHeap(heap.h), "") << op;
    }
}

// A released large-block segment serves a later large request of a somewhat smaller size:
// the block gets the whole reused segment (its length shows it); one beyond the slack gets
// a segment of its own size.
TEST(HeapSegmentReuse, ReleasedLargeSegmentServesSmallerLargeRequests)
{
    Heap heap;
    const std::uint32_t big = 60000;
    std::uint32_t bigSegment = (big + kLargeOverhead + kPage - 1) / kPage * kPage;
    void* p = qslHeapAllocate(heap.h, big, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap.h, p), bigSegment - kLargeOverhead);
    std::memset(p, 0x11, big);
    qslHeapFree(heap.h, p, 0);

    // Within the slack: the same pages, the whole segment as its length.
    std::uint32_t smallerSegment = bigSegment - kPage;
    ASSERT_LE(bigSegment, smallerSegment + CacheSlack(smallerSegment));
    std::uint32_t smaller = smallerSegment - kLargeOverhead;
    void* q = qslHeapAllocate(heap.h, smaller, QSL_HEAP_ZERO_INIT);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, p);
    EXPECT_EQ(qslHeapGetLength(heap.h, q), bigSegment - kLargeOverhead);
    auto* bytes = static_cast<unsigned char*>(q);
    for (std::uint32_t i = 0; i < smaller; ++i)
        ASSERT_EQ(bytes[i], 0) << i;  // reused pages are cleared on request
    EXPECT_EQ(CheckHeap(heap.h), "");
    qslHeapFree(heap.h, q, 0);

    // Too small for the parked segment: a fresh one of exactly its size.
    std::uint32_t own = (32768 + kLargeOverhead + kPage - 1) / kPage * kPage;
    ASSERT_GT(bigSegment, own + CacheSlack(own));
    void* r = qslHeapAllocate(heap.h, 32768, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap.h, r), own - kLargeOverhead);
    EXPECT_EQ(CheckHeap(heap.h), "");
    qslHeapFree(heap.h, r, 0);
}

}  // namespace
