// Side table of a kit heap: its lock word, its search index, its quick lists of released
// small blocks and its size bins of larger free blocks (heap_bins.h).
//
// Quick lists (segregated small sizes in front of first fit). A released block of an
// ordinary segment whose payload is at most kQuickMax bytes is not merged into its
// segment's free list at once: it is parked whole on the list of exactly its payload size,
// and the next request of that rounded size takes it back in constant time, without a
// walk, a split or a look at its neighbours. When that list is empty a request takes the
// smallest parked block less than kWholeBelow bytes larger, which first fit
// would also have handed out whole. A parked block is released as far as any
// caller can tell: its header keeps the free bit and loses the marker bit, so the length
// query answers 0xFFFFFFFF, a second release and a reallocation ignore it, the leak report
// and kit::HeapLiveBlocks skip it. For the segment it still counts as used: it is in no
// free list and not in the free bytes, and a free neighbour does not merge with it.
//
// Policy and bound: the lists of one heap hold at most kQuickBytes of payload. A release
// that would go beyond that first returns every parked block to its segment (merged as a
// plain release would), and so does a search that found no room, before the heap grows:
// the chain never gains a segment while blocks are parked, so parked blocks cost at most
// kQuickBytes plus the segments they keep from emptying until the next such flush. A
// block next to one that grows in place is returned first, so in-place growth is the
// same as without the lists. Requests that get a segment of their own never use them.
#pragma once

#include "kit/heap/heap_layout.h"

#include <atomic>
#include <cstdint>

namespace kit {
namespace heap {

// Largest payload kept on a quick list, and the payload all of a heap's lists may hold.
// 1 MiB: with a program's mix of small sizes (hundreds of classes) a smaller cap fills
// quickly and every flush merges all of it back, so that the next requests split free
// blocks again. On a random trace of 8 B - 64 KiB blocks (10-150 MB live) going from
// 256 KiB to 1 MiB cut the time by about a fifth, for at most 768 KiB more held per heap
// (peak memory about 8 % higher with 10 MB live, 1 % with 75 MB).
constexpr std::uint32_t kQuickMax = 4096;
constexpr std::uint32_t kQuickBytes = 1024u << 10;
constexpr std::uint32_t kQuickClasses = kQuickMax / kGranule + 1;
// Size bins of the larger free blocks (heap_bins.h): smallest payload binned, classes (eight
// per power of two from 256 bytes to 1 GiB), bitmap words, blocks looked at in a request's class.
constexpr std::uint32_t kBinShift = 8;
constexpr std::uint32_t kBinMin = 1u << kBinShift;
constexpr std::uint32_t kBinClasses = (30 - kBinShift) * 8;
constexpr std::uint32_t kBinWords = (kBinClasses + 63) / 64;
// Two: each look is most likely a cache miss, and looking at eight found a closer fit so
// rarely that peak memory on random traces stayed the same within 1 %.
constexpr unsigned kBinLooks = 2;
// Growth in proportion (heap_allocate.cpp): a heap without parent that needs a new
// ordinary segment makes it at least an kGrowShare-th of the bytes its ordinary segments
// after the head already hold, at most kGrowStepMax, never less than its growth step.
constexpr std::uint32_t kGrowShare = 8;
constexpr std::uint32_t kGrowStepMax = 1u << 20;

struct Side
{
    std::atomic<std::uintptr_t> owner{0};  // thread holding the heap's lock (heap_lock.h)
    std::uint32_t depth = 0;                // its nested entries
    SearchIndex* index = nullptr;           // null until the chain grows long (heap_index.h)
    bool indexBarred = false;               // tests: keep the plain walk
    bool quickBarred = false;               // tests: release every block at once
    bool stepBarred = false;                // tests: grow by the growth step alone
    std::uint64_t grownBytes = 0;           // bytes of the ordinary segments after the head
    std::uint32_t quickBytes = 0;
    // Doubly linked through the first two payload words, like a free list (the first block
    // without a back link); newest first.
    Block* quick[kQuickClasses] = {};
    // Bins of free blocks by size class, and a bit for each class that holds any.
    Block* bins[kBinClasses] = {};
    std::uint64_t binMap[kBinWords] = {};
};

// The heap's side table, or null (a heap whose table could not be allocated runs without
// index and quick lists).
HEAP_INTERNAL inline Side* SideOf(Segment* heap) { return heap->aux.side; }

// A block that is a member of its segment's free list (as opposed to a parked one).
HEAP_INTERNAL inline bool IsFreeBlock(const Block* b) { return (b->info & (kFree | kMarker)) == (kFree | kMarker); }
HEAP_INTERNAL inline bool IsParked(const Block* b) { return (b->info & (kFree | kMarker)) == kFree; }

HEAP_INTERNAL inline Block*& QuickPrev(Block* b) { return reinterpret_cast<Block**>(reinterpret_cast<char*>(b) + kBlockHeader)[0]; }
HEAP_INTERNAL inline Block*& QuickNext(Block* b) { return reinterpret_cast<Block**>(reinterpret_cast<char*>(b) + kBlockHeader)[1]; }

// Parks the handed-out block b (payload at most kQuickMax).
HEAP_INTERNAL inline void QuickPush(Side* side, Block* b, std::uint32_t payload)
{
    Block*& head = side->quick[payload / kGranule];
    b->info = (b->info & ~kMarker) | kFree;
    QuickNext(b) = head;
    if (head)
        QuickPrev(head) = b;
    head = b;
    side->quickBytes += payload;
}

// Takes the parked block b off its list and marks it handed out again. The first block's
// backward link is not kept (a list's first block is known by its slot), so that taking the
// first block does not touch the one after it.
HEAP_INTERNAL inline void QuickUnlink(Side* side, Block* b, std::uint32_t payload)
{
    Block*& head = side->quick[payload / kGranule];
    Block* n = QuickNext(b);
    if (head == b) {
        head = n;
    } else {
        Block* p = QuickPrev(b);
        QuickNext(p) = n;
        if (n)
            QuickPrev(n) = p;
    }
    b->info = (b->info | kMarker) & ~kFree;
    side->quickBytes -= payload;
}

// Takes the first block b of its list off it and marks it handed out again.
HEAP_INTERNAL inline void QuickUnlinkHead(Side* side, Block* b, std::uint32_t payload)
{
    side->quick[payload / kGranule] = QuickNext(b);
    b->info = (b->info | kMarker) & ~kFree;
    side->quickBytes -= payload;
}

// A parked block of exactly payload n (handed out again), or null.
HEAP_INTERNAL inline Block* QuickPop(Side* side, std::uint32_t n)
{
    Block* b = side->quick[n / kGranule];
    if (b)
        QuickUnlinkHead(side, b, n);
    return b;
}

// A parked block for a request of n bytes (handed out again), or null: one of exactly n
// bytes, else the smallest parked one that is still handed out whole under the length
// rule of any free block (payload below n + kWholeBelow), as a split would have.
HEAP_INTERNAL inline Block* QuickPopNear(Side* side, std::uint32_t n)
{
    for (std::uint32_t m = n; m < n + kWholeBelow && m <= kQuickMax; m += kGranule)
        if (Block* b = side->quick[m / kGranule]) {
            QuickUnlinkHead(side, b, m);
            return b;
        }
    return nullptr;
}

// Test switch: whether released small blocks of the heap are parked and larger free blocks
// binned (heap_bins.h); when not, the ones parked now are returned to their segments and
// the bins emptied.
void QuickAllow(Segment* heap, bool allowed);
// Test switch: whether the heap's new ordinary segments grow with it (heap_allocate.cpp)
// or are made of its growth step alone.
void GrowInProportion(Segment* heap, bool allowed);
// Returns every parked block of the heap to its segment; false when there was none.
bool QuickFlush(Segment* heap);

}  // namespace heap
}  // namespace kit
