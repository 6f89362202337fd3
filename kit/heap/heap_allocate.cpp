// Allocation in the kit heaps: quick lists and size bins, then first fit over the segments'
// free lists, carving blocks from the end of free blocks; growth and large-block segments.
#include "kit/heap/heap_internal.h"

#include "kit/heap/heap_index.h"

namespace kit {
namespace heap {
namespace {

// Hands out n bytes of the free block b of segment s: the whole block, or a new block
// carved from its end. bins: the heap's size bins, or null when it keeps none.
HEAP_INTERNAL Block* Take(Side* bins, Segment* s, Block* b, std::uint32_t n)
{
    std::uint32_t payload = PayloadOf(b);
    if (!(b->info & kAnchor) && payload < n + kWholeBelow) {
        ListUnlink(b);
        if (bins && BinTracked(s, b, payload))
            BinUnlink(bins, b, payload);
        b->info &= ~kFree;
        s->freeBytes -= payload;
        return b;
    }
    std::uint32_t keep = payload - n - kBlockHeader;
    SetPayload(b, keep);
    if (bins)
        BinResize(bins, s, b, payload);
    Block* nb = NextOf(b);
    nb->info = kMarker | (n >> 2);
    nb->prev = b;
    NoteSegment(nb, s);
    if (b->info & kLast) {
        b->info &= ~kLast;
        nb->info |= kLast;
    } else {
        NextOf(nb)->prev = nb;
    }
    s->freeBytes -= n + kBlockHeader;
    return nb;
}

// First fit over one segment's free list; lowers the segment's bound when nothing fits.
HEAP_INTERNAL Block* Search(Side* bins, Segment* s, std::uint32_t n)
{
    if (s->bound < n)
        return nullptr;
    std::int64_t budget = std::int64_t(s->freeBytes) - kAnchorReserve;
    std::uint32_t largest = 0;
    if (budget >= n) {
        for (Block* b = s->anchor; b; b = ListNext(b)) {
            std::uint32_t payload = PayloadOf(b);
            if (payload > largest)
                largest = payload;
            bool fits = (b->info & kAnchor) ? payload >= n + kAnchorReserve : payload >= n + kBlockHeader;
            if (fits)
                return Take(bins, s, b, n);
            budget -= payload;
            if (budget < n)
                break;
        }
    }
    std::int64_t estimate = budget > std::int64_t(largest) ? budget : std::int64_t(largest);
    if (estimate < 0)
        estimate = 0;
    if (estimate < s->bound)
        s->bound = std::uint32_t(estimate);
    return nullptr;
}

// Search of one segment of the heap's chain, keeping the search index up to date.
HEAP_INTERNAL inline Block* SearchOnce(Side* bins, Segment* heap, Segment* s, std::uint32_t n)
{
    if (IndexKnownToFail(heap, s, n))
        return nullptr;
    Block* b = Search(bins, s, n);
    if (!b) {
        IndexNoteFailure(heap, s, n);
        IndexNoteBound(heap, s);
    }
    return b;
}

// Size of the next ordinary segment of the heap for a request of n bytes: room for the
// request, and without a parent at least the growth step.
//
// Policy and bound: a heap without parent grows in proportion to what it holds, by at
// least an kGrowShare-th of the bytes of its ordinary segments after the head, at most
// kGrowStepMax (heap_quick.h). A heap of many megabytes then grows by 1 MiB at a time
// instead of 64 KiB: a sixteenth of the segments to search, to keep in order and whose
// headers a release reads, and a growth segment's pages made present in one call instead
// of sixteen. The room a growth brings beyond the request is at most an eighth of what the
// ordinary segments held before it and at most 1 MiB (or one growth step), and so is the
// one empty segment kept in reserve. Measured on random traces of 8 B - 64 KiB blocks with
// 10 and 75 MB live: peak resident memory unchanged within 2 %, about a sixth less time.
// Which blocks are handed out whole or split, their lengths and the large-block rule (half
// the growth step, as the heap was created with) do not change; only where the chain's
// segments begin and end. Heaps with a parent take exactly what they need from it, as
// before.
HEAP_INTERNAL std::uint64_t GrowthSize(Segment* heap, std::uint32_t n)
{
    std::uint64_t size = std::uint64_t(n) + kGrowthMargin;
    if (!heap->parent) {
        if (size < heap->growth)
            size = heap->growth;
        Side* side = SideOf(heap);
        if (side && !side->stepBarred && !side->quickBarred) {
            std::uint64_t share = side->grownBytes / kGrowShare;
            if (share > kGrowStepMax)
                share = kGrowStepMax;
            if (size < share)
                size = share;
        }
    }
    return (size + kPage - 1) & ~std::uint64_t(kPage - 1);
}

}  // namespace

void GrowInProportion(Segment* heap, bool allowed)
{
    if (Side* side = SideOf(heap))
        side->stepBarred = !allowed;
}

HEAP_INTERNAL Block* NewLargeBlock(Segment* heap, std::uint32_t n, std::uint32_t f, bool* fresh, std::uint32_t most,
                                   bool parkedOnly)
{
    std::uint32_t segSize = RoundUp(n + kLargeOverhead, kPage);
    Segment* s = NewSegment(segSize, kDefaultSize, QSL_HEAP_NO_LOCK | (f & QSL_HEAP_NO_DIALOG), nullptr, false, heap, fresh, true,
                            most, parkedOnly);
    if (!s)
        return nullptr;
    InsertAfter(heap, heap->tail ? heap->tail : heap, s);
    s->anchor = nullptr;
    return Take(nullptr, s, AnchorOf(s), s->size - kLargeOverhead);  // a reused segment may be larger
}

HEAP_INTERNAL void* AllocateIn(Segment* heap, std::uint32_t size, std::uint32_t callFlags)
{
    std::uint32_t f = callFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    if (size > kMaxRequest)
        return nullptr;
    std::uint32_t n = RoundUp(size ? size : 1, kGranule);
    LockHeap(heap, f);
    Block* b = nullptr;
    bool fresh = false;  // b comes from a segment made by this call: its payload is still zero
    if (!heap->parent && n >= heap->growth / 2) {
        b = NewLargeBlock(heap, n, f, &fresh);
        if (!b) {
            UnlockHeap(heap, f);
            return nullptr;
        }
    } else if (Side* side = SideOf(heap); side && n <= kQuickMax && (b = QuickPopNear(side, n)) != nullptr) {
        // A parked block of this size or slightly larger (heap_quick.h).
    } else if (Segment* home = nullptr; n + kBlockHeader >= kBinMin && side && !side->quickBarred &&
                                        (b = BinFind(side, n + kBlockHeader, &home)) != nullptr) {
        // The smallest binned free block that fits (heap_bins.h).
        b = Take(side, home, b, n);
        IndexNoteChange(heap, home);
    } else {
        Side* bins = BinsOf(heap);
        // The head first, then the ordinary segments in chain order, each skipped while
        // its bound is below n; the index names the same segments without the steps.
        Segment* s = heap;
        SearchIndex* x = IndexOf(heap);
        unsigned walked = 0;
        Segment* made = nullptr;
        bool madeZeroed = false;
        for (b = SearchOnce(bins, heap, s, n); !b; b = SearchOnce(bins, heap, s, n)) {
            Segment* next;
            if (x) {
                next = IndexNext(x, heap, s, n);
            } else {
                next = s->next;
                if (next && !next->anchor)
                    next = nullptr;
                if (next && ++walked == kIndexAfter && IndexMayBuild(heap))
                    x = IndexBuild(heap);
            }
            if (next) {
                s = next;
                continue;
            }
            // No room: parked blocks go back to their segments before the heap grows, and
            // the search starts again from the head.
            if (QuickFlush(heap)) {
                s = heap;
                x = IndexOf(heap);
                walked = 0;
                continue;
            }
            std::uint64_t growSize = GrowthSize(heap, n);
            // A growth segment is carved from its end down to its header over time: its
            // pages are made present at once rather than by one fault each.
            Segment* g = NewSegment(growSize, heap->growth, QSL_HEAP_NO_LOCK | (f & QSL_HEAP_NO_DIALOG), heap->parent, true, heap,
                                    &madeZeroed);
            if (!g) {
                UnlockHeap(heap, f);
                return nullptr;
            }
            if (Side* side = SideOf(heap))
                side->grownBytes += g->size;
            InsertAfter(heap, heap, g);
            IndexPushFront(heap, g);
            x = IndexOf(heap);
            s = g;
            made = g;
        }
        fresh = s == made && madeZeroed;
        IndexNoteChange(heap, s);
    }
    if ((f & QSL_HEAP_ZERO_INIT) && !fresh)
        Clear(DataOf(b), n);
    Hand(b, size);
    UnlockHeap(heap, f);
    return DataOf(b);
}

}  // namespace heap
}  // namespace kit
