// Size bins of a kit heap: the free blocks of 256 bytes and more, sorted by size across all
// of the heap's ordinary segments, so that a request the quick lists do not serve finds
// room without walking free lists.
//
// Every free block of an ordinary segment (the head included) that is not its anchor and
// has a payload of at least kBinMin bytes is, besides its place in its segment's free list,
// a member of the bin of its size class: eight classes for every power of two (each an
// eighth of it wide). Its payload holds the bin links after the free-list links (words 2
// and 3) and its segment (word 4). A request that no parked block serves (and below the
// large-block size) looks at the first kBinLooks blocks of the class of its size for one
// that fits, then takes the first block of the next class that holds any (all of them
// fit), carving the request from its end as first fit would; when no bin has room, first
// fit over the segments serves it (anchors, smaller blocks). Anchors are never binned: a
// segment's anchor is where first fit finds room, first.
//
// Policy and bound: the bins only choose which free block serves a request; they hold no
// memory of their own, and every block and length a caller sees follows the same rules as
// under first fit (a block is handed out whole only below request + kWholeBelow). Choosing
// the smallest class that fits keeps the large free blocks whole for large requests, which
// lowers the heap's peak beside first fit's. The bins live with the quick lists: a heap
// whose quick lists are switched off (tests of exact first-fit placement) has no bins.
#pragma once

#include "kit/heap/heap_layout.h"
#include "kit/heap/heap_quick.h"

#include <cstdint>

namespace kit {
namespace heap {

static_assert(kMaxRequest + kBlockHeader < (1u << 30) && kSizeMask * 4u < (1u << 30),
              "every request and payload falls in a class below 1 GiB");

// The heap's bins, or null when it keeps none.
HEAP_INTERNAL inline Side* BinsOf(Segment* heap)
{
    Side* side = SideOf(heap);
    return side && !side->quickBarred ? side : nullptr;
}

HEAP_INTERNAL inline std::uint32_t BinClassOf(std::uint32_t payload)
{
    std::uint32_t e = 31u - std::uint32_t(__builtin_clz(payload));
    return (e - kBinShift) * 8 + ((payload >> (e - 3)) & 7);
}

HEAP_INTERNAL inline Block*& BinPrev(Block* b) { return reinterpret_cast<Block**>(reinterpret_cast<char*>(b) + kBlockHeader)[2]; }
HEAP_INTERNAL inline Block*& BinNext(Block* b) { return reinterpret_cast<Block**>(reinterpret_cast<char*>(b) + kBlockHeader)[3]; }
HEAP_INTERNAL inline Segment*& BinSegment(Block* b)
{
    return reinterpret_cast<Segment**>(reinterpret_cast<char*>(b) + kBlockHeader)[4];
}

// Whether a free block of payload bytes of segment s (in the free list) is binned when the
// heap keeps bins.
HEAP_INTERNAL inline bool BinTracked(const Segment* s, const Block* b, std::uint32_t payload)
{
    return payload >= kBinMin && s->anchor && !(b->info & kAnchor);
}

// A bin's first block keeps no backward link (it is known by its slot), so that taking the
// first block off does not touch the one after it.
HEAP_INTERNAL inline void BinLink(Side* bins, Segment* s, Block* b, std::uint32_t payload)
{
    std::uint32_t c = BinClassOf(payload);
    Block* head = bins->bins[c];
    BinNext(b) = head;
    BinSegment(b) = s;
    if (head)
        BinPrev(head) = b;
    bins->bins[c] = b;
    bins->binMap[c / 64] |= std::uint64_t(1) << (c % 64);
}

HEAP_INTERNAL inline void BinUnlink(Side* bins, Block* b, std::uint32_t payload)
{
    std::uint32_t c = BinClassOf(payload);
    Block* n = BinNext(b);
    if (bins->bins[c] == b) {
        bins->bins[c] = n;
        if (!n)
            bins->binMap[c / 64] &= ~(std::uint64_t(1) << (c % 64));
    } else {
        Block* p = BinPrev(b);
        BinNext(p) = n;
        if (n)
            BinPrev(n) = p;
    }
}

// Follows a change of the free block b of s (still in its free list) from payload old to
// its current payload.
HEAP_INTERNAL inline void BinResize(Side* bins, Segment* s, Block* b, std::uint32_t old)
{
    std::uint32_t now = PayloadOf(b);
    bool was = BinTracked(s, b, old);
    bool is = BinTracked(s, b, now);
    if (was && is && BinClassOf(old) == BinClassOf(now))
        return;
    if (was)
        BinUnlink(bins, b, old);
    if (is)
        BinLink(bins, s, b, now);
}

// A binned block with a payload of at least need bytes (its segment in *seg), or null.
HEAP_INTERNAL inline Block* BinFind(Side* bins, std::uint32_t need, Segment** seg)
{
    std::uint32_t c = BinClassOf(need);
    unsigned looked = 0;
    for (Block* b = bins->bins[c]; b && looked < kBinLooks; b = BinNext(b), ++looked)
        if (PayloadOf(b) >= need) {
            *seg = BinSegment(b);
            return b;
        }
    for (std::uint32_t w = (c + 1) / 64, from = (c + 1) % 64; w < kBinWords; ++w, from = 0) {
        std::uint64_t bits = bins->binMap[w] & (~std::uint64_t(0) << from);
        if (bits) {
            Block* b = bins->bins[w * 64 + std::uint32_t(__builtin_ctzll(bits))];
            *seg = BinSegment(b);
            return b;
        }
    }
    return nullptr;
}

// Test switch support: empties the bins, or fills them from the heap's free lists.
void BinsRebuild(Segment* heap);

}  // namespace heap
}  // namespace kit
