// Release in the kit heaps: finding a block's segment, parking small blocks on the quick
// lists, merging with free neighbours and keeping the chain in order.
#include "kit/heap/heap_internal.h"

#include "kit/heap/heap_index.h"

namespace kit {
namespace heap {

// Frees block b of segment s, merges it with free neighbours and keeps the chain in
// order: empty segments go to the front (one is kept), fuller ones drift back.
HEAP_INTERNAL void ReleaseBlock(Segment* heap, Segment* s, Block* b)
{
    IndexNoteChange(heap, s);
    std::uint32_t payload = PayloadOf(b);
    Poison(DataOf(b), payload);
    Side* bins = BinsOf(heap);
    Block* r;
    Block* before = b->prev;
    bool merged = IsFreeBlock(before);
    std::uint32_t mergedOld = 0;  // the preceding free block's payload before the merge
    if (merged) {
        mergedOld = PayloadOf(before);
        SetPayload(before, mergedOld + payload + kBlockHeader);
        if (b->info & kLast)
            before->info |= kLast;
        else
            NextOf(before)->prev = before;
        s->freeBytes += payload + kBlockHeader;
        b->info = 0;  // a stale header must not pass for a block again
        r = before;
    } else {
        b->info |= kFree;
        ListInsertAfterAnchor(AnchorOf(s), b);
        s->freeBytes += payload;
        r = b;
    }
    if (!(r->info & kLast)) {
        Block* after = NextOf(r);
        if (IsFreeBlock(after)) {
            std::uint32_t afterPayload = PayloadOf(after);
            if (bins && BinTracked(s, after, afterPayload))
                BinUnlink(bins, after, afterPayload);
            ListUnlink(after);
            SetPayload(r, PayloadOf(r) + afterPayload + kBlockHeader);
            if (after->info & kLast)
                r->info |= kLast;
            else
                NextOf(r)->prev = r;
            after->info = 0;
            s->freeBytes += kBlockHeader;
        }
    }
    if (bins) {
        if (merged)
            BinResize(bins, s, r, mergedOld);
        else if (BinTracked(s, r, PayloadOf(r)))
            BinLink(bins, s, r, PayloadOf(r));
    }
    if (PayloadOf(r) > s->bound) {
        s->bound = PayloadOf(r);
        IndexNoteBound(heap, s);
    }
    if (s == heap)
        return;
    if ((r->info & (kAnchor | kLast)) == (kAnchor | kLast)) {
        if (!s->anchor) {
            Unlink(heap, s);
            ReturnSegment(heap, s);
            return;
        }
        Segment* front = heap->next;
        if (front != s) {
            IndexRemove(heap, s);
            Unlink(heap, s);
            InsertAfter(heap, heap, s);
            IndexPushFront(heap, s);
            if (front && front->anchor && (front->anchor->info & kLast)) {
                IndexRemove(heap, front);
                if (Side* side = SideOf(heap))
                    side->grownBytes -= front->size;
                Unlink(heap, front);
                ReturnSegment(heap, front);
            }
        }
        return;
    }
    Segment* p = s->prev;
    if (p != heap && p->freeBytes < s->freeBytes) {
        Segment* pp = p->prev;
        Unlink(heap, s);
        InsertAfter(heap, pp, s);
        IndexSwap(heap, s, p);
    }
}

namespace {

// Parks the released block b of s on its quick list when the heap keeps one for it.
HEAP_INTERNAL bool Park(Segment* heap, Segment* s, Block* b)
{
    Side* side = SideOf(heap);
    std::uint32_t payload = PayloadOf(b);
    if (!side || side->quickBarred || payload > kQuickMax || !s->anchor)
        return false;
    if (side->quickBytes + payload > kQuickBytes)
        QuickFlush(heap);
    Poison(DataOf(b), payload);
    QuickPush(side, b, payload);
    return true;
}

}  // namespace

HEAP_INTERNAL void ReleaseIn(Segment* heap, void* p, std::uint32_t callFlags)
{
    if (!p || (reinterpret_cast<std::uintptr_t>(p) & (kGranule - 1)))
        return;
    std::uint32_t f = callFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    LockHeap(heap, f);
    Block* b = HeaderOf(p);
    if (IsHandedOut(b))
        if (Segment* s = FindSegment(heap, b))
            if (!Park(heap, s, b))
                ReleaseBlock(heap, s, b);
    UnlockHeap(heap, f);
}

// Oldest sizes first does not matter: every block goes back, merged as a release would.
HEAP_INTERNAL bool QuickFlush(Segment* heap)
{
    Side* side = SideOf(heap);
    if (!side || !side->quickBytes)
        return false;
    for (std::uint32_t c = 0; c < kQuickClasses; ++c)
        while (Block* b = QuickPop(side, c * kGranule)) {
            // The segment was found when the block was parked, and a segment holding a
            // parked block is never empty, so it is still in the chain.
            if (Segment* s = FindSegment(heap, b))
                ReleaseBlock(heap, s, b);
        }
    return true;
}

HEAP_INTERNAL void BinsRebuild(Segment* heap)
{
    Side* side = SideOf(heap);
    if (!side)
        return;
    for (Block*& b : side->bins)
        b = nullptr;
    for (std::uint64_t& w : side->binMap)
        w = 0;
    if (side->quickBarred)
        return;
    for (Segment* s = heap; s && s->anchor; s = s->next)
        for (Block* b = s->anchor; b; b = ListNext(b))
            if (BinTracked(s, b, PayloadOf(b)))
                BinLink(side, s, b, PayloadOf(b));
}

void QuickAllow(Segment* heap, bool allowed)
{
    bool locking = !(heap->flags & QSL_HEAP_NO_LOCK);
    if (locking)
        HeapEnter(heap);
    QuickFlush(heap);
    if (Side* side = SideOf(heap)) {
        side->quickBarred = !allowed;
        BinsRebuild(heap);
    }
    if (locking)
        HeapLeave(heap);
}

}  // namespace heap
}  // namespace kit
