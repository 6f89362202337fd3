// Reallocation in the kit heaps: shrinking and growing in place into a free neighbour, or
// moving the block.
#include "kit/heap/heap_internal.h"

#include "kit/heap/heap_cache.h"
#include "kit/heap/heap_index.h"

namespace kit {
namespace heap {
namespace {

// Writes a free block's header at a new place (moved by a reallocation) with payload,
// keeping its flags and its place in the free list (and following it in the size bins).
HEAP_INTERNAL Block* MoveFreeHeader(Side* bins, Segment* s, Block* from, Block* to, std::uint32_t payload)
{
    std::uint32_t before = PayloadOf(from);
    if (bins && BinTracked(s, from, before))
        BinUnlink(bins, from, before);
    std::uint32_t info = from->info;
    Block* lp = ListPrev(from);
    Block* ln = ListNext(from);
    Block* prev = from->prev;
    from->info = 0;
    to->info = info;
    SetPayload(to, payload);
    to->prev = prev;
    NoteSegment(to, s);
    ListPrev(to) = lp;
    ListNext(to) = ln;
    if (lp)
        ListNext(lp) = to;
    if (ln)
        ListPrev(ln) = to;
    if (!(info & kLast))
        NextOf(to)->prev = to;
    if (bins && BinTracked(s, to, payload))
        BinLink(bins, s, to, payload);
    return to;
}

HEAP_INTERNAL void* MoveBlock(Segment* heap, Block* b, std::uint32_t size, std::uint32_t copy, std::uint32_t f)
{
    void* q = AllocateIn(heap, size, f | QSL_HEAP_NO_LOCK);
    if (!q)
        return nullptr;
    Unpoison(DataOf(b), copy);
    qslMoveMemory(q, DataOf(b), copy);
    ReleaseIn(heap, DataOf(b), f | QSL_HEAP_NO_LOCK);
    return q;
}

}  // namespace

HEAP_INTERNAL void* ReallocateIn(Segment* heap, Segment* s, Block* b, std::uint32_t size, std::uint32_t f)
{
    IndexNoteChange(heap, s);
    std::uint32_t n = RoundUp(size ? size : 1, kGranule);
    std::uint32_t old = PayloadOf(b);
    Block* after = (b->info & kLast) ? nullptr : NextOf(b);
    if (after && IsParked(after)) {
        // A parked neighbour is released for real first: the block grows and shrinks in
        // place exactly as it would without the quick lists.
        Side* side = SideOf(heap);
        QuickUnlink(side, after, PayloadOf(after));
        ReleaseBlock(heap, s, after);
        after = (b->info & kLast) ? nullptr : NextOf(b);
    }
    if (!s->anchor && n != old) {
        // A large block alone in its segment grows, and shrinks, with its pages once
        // they pass the size of the reserve of released segments (heap_cache.h): the
        // system remaps them (or extends them in place), so no byte is copied and the
        // added pages are made present in one call. Below that, a move into parked pages
        // with a copy of at most that much is cheaper than a system call and fresh pages.
        // Growth tries this before a move. A shrink that the rule below would answer
        // with a move still moves; otherwise it returns the pages beyond the new size
        // when that frees at least a quarter of the segment, and else leaves the block
        // as it is, so a shrunk large block keeps at most a third more than a fresh one
        // of its size would take. The payload is then what a fresh large block of that
        // segment size has; pages added at the end are fresh zero pages (zero fill needs
        // no clearing).
        std::uint32_t want = RoundUp(n + kLargeOverhead, kPage);
        if (n > old && want > kCacheMaxSegment) {
            // Pages parked by this heap that are present already serve better than new
            // ones (heap_cache.h): one copy of the block, no clearing of fresh pages.
            std::uint64_t most = std::uint64_t(want) * kGrowTake;
            bool fresh = false;
            if (Block* nb = NewLargeBlock(heap, n, f, &fresh, std::uint32_t(most < kMaxSegment ? most : kMaxSegment - kPage), true)) {
                Unpoison(DataOf(b), old);
                Unpoison(DataOf(nb), old);
                qslMoveMemory(DataOf(nb), DataOf(b), old);
                if (f & QSL_HEAP_ZERO_INIT)
                    Clear(DataOf(nb) + old, PayloadOf(nb) - old);
                ReleaseIn(heap, DataOf(b), f | QSL_HEAP_NO_LOCK);
                Hand(nb, size);
                return DataOf(nb);
            }
        }
        bool resize = n > old ? want > kCacheMaxSegment
                              : (s->size > kCacheMaxSegment && n > 256 && n > heap->growth / 16 && want <= s->size - s->size / 4);
        if (resize) {
            if (Segment* t = ResizeLarge(heap, s, want)) {
                b = NextOf(AnchorOf(t));
                if (n < old && (f & QSL_HEAP_ZERO_INIT))
                    Clear(DataOf(b) + size, PayloadOf(b) - size);
                Hand(b, size);
                return DataOf(b);
            }
            // The system declined: growth moves the block, a shrink leaves it.
        }
    }
    bool afterFree = after && IsFreeBlock(after);
    if (old > n) {
        if (!after) {
            if (n <= 256 || n <= heap->growth / 16)
                return MoveBlock(heap, b, size, size, f);
        } else if (afterFree) {
            std::uint32_t shift = old - n;
            Block* moved = reinterpret_cast<Block*>(reinterpret_cast<char*>(after) - shift);
            MoveFreeHeader(BinsOf(heap), s, after, moved, PayloadOf(after) + shift);
            moved->prev = b;
            SetPayload(b, n);
            s->freeBytes += shift;
            Poison(moved, shift);
        }
        if (f & QSL_HEAP_ZERO_INIT)
            Clear(DataOf(b) + size, PayloadOf(b) - size);
        Hand(b, size);
        return DataOf(b);
    }
    if (old == n) {
        Hand(b, size);
        return DataOf(b);
    }
    std::uint32_t avail = old + (afterFree ? kBlockHeader + PayloadOf(after) : 0);
    if (avail < n)
        return MoveBlock(heap, b, size, old, f);
    std::uint32_t extra = n - old;
    std::uint32_t afterPayload = PayloadOf(after);
    if (extra >= afterPayload / 2) {
        if (Side* bins = BinsOf(heap); bins && BinTracked(s, after, afterPayload))
            BinUnlink(bins, after, afterPayload);
        ListUnlink(after);
        bool last = after->info & kLast;
        after->info = 0;
        SetPayload(b, old + kBlockHeader + afterPayload);
        if (last)
            b->info |= kLast;
        else
            NextOf(b)->prev = b;
        s->freeBytes -= afterPayload;
    } else {
        Block* moved = reinterpret_cast<Block*>(reinterpret_cast<char*>(after) + extra);
        MoveFreeHeader(BinsOf(heap), s, after, moved, afterPayload - extra);
        SetPayload(b, n);
        s->freeBytes -= extra;
    }
    if (f & QSL_HEAP_ZERO_INIT)
        Clear(DataOf(b) + old, PayloadOf(b) - old);
    Hand(b, size);
    return DataOf(b);
}

}  // namespace heap
}  // namespace kit
