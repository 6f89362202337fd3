// The kit's segment heap: quick lists of released small blocks (heap_quick.h) in front of
// first fit over per-segment free lists, blocks carved from the end of free blocks,
// coalescing on release, and one empty segment kept in reserve.
#include "kit/heap.h"

#include "kit/heap_cache.h"
#include "kit/heap_index.h"
#include "kit/heap_layout.h"
#include "kit/heap_lock.h"
#include "kit/heap_poison.h"
#include "kit/heap_quick.h"
#include "kit/memops.h"
#include "platform/crash.h"
#include "platform/ui.h"
#include "platform/vmem.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace kit::heap;

namespace {

std::atomic<Segment*> g_global{nullptr};
std::atomic<std::uint32_t> g_flag{0};
std::atomic<QSLHeapNoMemoryHook> g_hook{nullptr};

constexpr std::uint64_t kMaxSegment = 0x40000000;  // a segment's anchor must fit a block header

inline std::uint32_t RoundUp(std::uint32_t v, std::uint32_t to) { return (v + to - 1) & ~(to - 1); }
inline Segment* AsSegment(HQSLHEAP h) { return reinterpret_cast<Segment*>(h); }
inline HQSLHEAP AsHandle(Segment* s) { return reinterpret_cast<HQSLHEAP>(s); }

HEAP_INTERNAL inline void SetPayload(Block* b, std::uint32_t payload) { b->info = (b->info & ~kSizeMask) | (payload >> 2); }
HEAP_INTERNAL inline Block*& ListPrev(Block* b) { return reinterpret_cast<Block**>(DataOf(b))[0]; }
HEAP_INTERNAL inline Block*& ListNext(Block* b) { return reinterpret_cast<Block**>(DataOf(b))[1]; }

// On 64-bit systems the block header's spare word holds the distance back to the
// segment, so that a release finds its segment without scanning the chain.
HEAP_INTERNAL inline void NoteSegment(Block* b, Segment* s)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    b->pad = std::uint32_t(reinterpret_cast<char*>(b) - reinterpret_cast<char*>(s));
#else
    (void)b;
    (void)s;
#endif
}

HEAP_INTERNAL void ListInsertAfterAnchor(Block* anchor, Block* b)
{
    Block* n = ListNext(anchor);
    ListPrev(b) = anchor;
    ListNext(b) = n;
    if (n)
        ListPrev(n) = b;
    ListNext(anchor) = b;
}

HEAP_INTERNAL void ListUnlink(Block* b)
{
    Block* p = ListPrev(b);
    Block* n = ListNext(b);
    if (p)
        ListNext(p) = n;
    if (n)
        ListPrev(n) = p;
}

// Writes a free block's header at a new place (moved by a reallocation) with payload,
// keeping its flags and its place in the free list.
HEAP_INTERNAL Block* MoveFreeHeader(Segment* s, Block* from, Block* to, std::uint32_t payload)
{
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
    return to;
}

// Chain surgery; the head's tail pointer stays null while the head is alone.
HEAP_INTERNAL void Unlink(Segment* heap, Segment* s)
{
    s->prev->next = s->next;
    if (s->next)
        s->next->prev = s->prev;
    if (heap->tail == s)
        heap->tail = s->prev == heap ? nullptr : s->prev;
    s->next = s->prev = nullptr;
}

HEAP_INTERNAL void InsertAfter(Segment* heap, Segment* at, Segment* s)
{
    s->prev = at;
    s->next = at->next;
    if (at->next)
        at->next->prev = s;
    at->next = s;
    if (!s->next)
        heap->tail = s;
}

HEAP_INTERNAL void LockHeap(Segment* heap, std::uint32_t f)
{
    if (!(f & QSL_HEAP_NO_LOCK))
        HeapEnter(heap);
}

HEAP_INTERNAL void UnlockHeap(Segment* heap, std::uint32_t f)
{
    if (!(f & QSL_HEAP_NO_LOCK))
        HeapLeave(heap);
}

void* AllocateIn(Segment* heap, std::uint32_t size, std::uint32_t callFlags);
void ReleaseIn(Segment* heap, void* p, std::uint32_t callFlags);
void DestroyHeap(Segment* heap);

// Obtains and formats one segment for owner's chain (null owner: a new heap's head): pages
// parked by owner when it has some of that size, else fresh ones from the parent or the
// system (prefaulted when asked). Out of memory, the hook or the user decides between
// another attempt and failure. *zeroed tells whether the payload is known to be zero.
HEAP_INTERNAL Segment* NewSegment(std::uint64_t size, std::uint32_t growth, std::uint32_t flags, Segment* parent, bool prefault,
                                  const Segment* owner = nullptr, bool* zeroed = nullptr)
{
    if (size >= kMaxSegment)
        return nullptr;
    void* mem = nullptr;
    void* parentBlock = nullptr;
    if (zeroed)
        *zeroed = true;
    if (owner && !parent) {
        mem = CacheTake(owner, std::uint32_t(size));
        if (mem && zeroed)
            *zeroed = false;
    }
    for (std::uint32_t retry = 0; !mem;) {
        if (parent) {
            parentBlock = AllocateIn(parent, std::uint32_t(size) + 16, QSL_HEAP_ZERO_INIT);
            mem = parentBlock ? reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(parentBlock) + 15) & ~std::uintptr_t(15))
                              : nullptr;
        } else {
            mem = plat::VmAllocate(std::size_t(size), prefault);
        }
        if (mem)
            break;
        if (QSLHeapNoMemoryHook hook = g_hook.load()) {
            int answer = hook(retry++);
            if (answer == 0 || answer == plat::kAnswerYes)
                continue;
            return nullptr;
        }
        if ((flags | g_flag.load()) & QSL_HEAP_NO_DIALOG)
            return nullptr;
        if (plat::AskUser("メモリ確保に失敗しました。\n他のアプリケーションで使用しているメモリを解放してください。\n"
                          "メモリ確保を再実行しますか？",
                          "◆ QSL メモリアロケーション ◆", plat::Buttons::YesNo, false) != plat::kAnswerYes)
            return nullptr;
    }
    Segment* s = static_cast<Segment*>(mem);
    s->next = s->prev = s->tail = nullptr;
    s->growth = growth;
    s->flags = flags;
    s->size = std::uint32_t(size);
    s->refs = 1;
    s->parent = parent;
    s->parentBlock = parentBlock;
    s->aux.side = nullptr;
    if (parent) {
        LockHeap(parent, parent->flags);
        ++parent->refs;
        UnlockHeap(parent, parent->flags);
    } else {
        RegisterRoot(s, s->size);
        CacheNoteInUse(std::int64_t(s->size));
    }
    if (!(flags & QSL_HEAP_NO_LOCK))
        new (s->lock) plat::CriticalSection;
    std::uint32_t payload = s->size - kAnchorOverhead;
    s->freeBytes = s->bound = payload;
    Block* a = AnchorOf(s);
    a->info = (payload >> 2) | kMarker | kAnchor | kLast | kFree;
    a->prev = reinterpret_cast<Block*>(s);
    NoteSegment(a, s);
    ListPrev(a) = ListNext(a) = nullptr;
    s->anchor = a;
    Poison(a, s->size - kSegmentHeader);
    return s;
}

// Returns a segment of heap's chain to where it came from; system pages may be parked for
// the heap's next segment of that size (heap_cache.h).
HEAP_INTERNAL void ReturnSegment(Segment* heap, Segment* s)
{
    if (s->parent) {
        s->next = s->prev = nullptr;
        s->aux.side = nullptr;  // held a slot number, not a side table
        DestroyHeap(s);
    } else {
        UnregisterRoot(s, s->size);
        CacheNoteInUse(-std::int64_t(s->size));
        if (CachePark(heap, s, s->size))
            return;
        Unpoison(s, s->size);
        plat::VmFree(s, s->size);
    }
}

// Hands out n bytes of the free block b of segment s: the whole block, or a new block
// carved from its end.
HEAP_INTERNAL Block* Take(Segment* s, Block* b, std::uint32_t n)
{
    std::uint32_t payload = PayloadOf(b);
    if (!(b->info & kAnchor) && payload < n + kWholeBelow) {
        ListUnlink(b);
        b->info &= ~kFree;
        s->freeBytes -= payload;
        return b;
    }
    std::uint32_t keep = payload - n - kBlockHeader;
    SetPayload(b, keep);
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
HEAP_INTERNAL Block* Search(Segment* s, std::uint32_t n)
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
                return Take(s, b, n);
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
HEAP_INTERNAL inline Block* SearchOnce(Segment* heap, Segment* s, std::uint32_t n)
{
    if (IndexKnownToFail(heap, s, n))
        return nullptr;
    Block* b = Search(s, n);
    if (!b) {
        IndexNoteFailure(heap, s, n);
        IndexNoteBound(heap, s);
    }
    return b;
}

// The segment of an allocated block, or null when it lies in none of the heap's.
HEAP_INTERNAL Segment* FindSegment(Segment* heap, Block* b)
{
    char* p = reinterpret_cast<char*>(b);
    Segment* s = nullptr;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // The distance in the header names the segment; the preceding block's header (most
    // likely not in the cache) is not read.
    s = reinterpret_cast<Segment*>(p - b->pad);
    if (b->pad < kAnchorOverhead || AnchorOf(s)->prev != reinterpret_cast<Block*>(s))
        s = nullptr;
#else
    Block* before = b->prev;
    if (before && (before->info & kAnchor)) {
        s = reinterpret_cast<Segment*>(before->prev);
    } else {
        for (Segment* c = heap; c; c = c->next)
            if (p > reinterpret_cast<char*>(c) && p < reinterpret_cast<char*>(c) + c->size) {
                s = c;
                break;
            }
    }
#endif
    (void)heap;
    if (s && !(p > reinterpret_cast<char*>(s) && p < reinterpret_cast<char*>(s) + s->size))
        s = nullptr;
    return s;
}

// Prepares a handed-out block for the sanitizer: size bytes usable, the rest poisoned.
HEAP_INTERNAL inline void Hand(Block* b, std::uint32_t size)
{
    Poison(DataOf(b), PayloadOf(b));
    Unpoison(DataOf(b), size);
}

HEAP_INTERNAL inline void Clear(char* p, std::uint32_t n)
{
    Unpoison(p, n);
    qslFillMemory(p, 0, n);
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
        std::uint32_t segSize = RoundUp(n + kLargeOverhead, kPage);
        Segment* s = NewSegment(segSize, kDefaultSize, QSL_HEAP_NO_LOCK | (f & QSL_HEAP_NO_DIALOG), nullptr, false, heap, &fresh);
        if (!s) {
            UnlockHeap(heap, f);
            return nullptr;
        }
        InsertAfter(heap, heap->tail ? heap->tail : heap, s);
        s->anchor = nullptr;
        b = Take(s, AnchorOf(s), segSize - kLargeOverhead);
    } else if (Side* side = SideOf(heap); side && n <= kQuickMax && (b = QuickPop(side, n)) != nullptr) {
        // A parked block of exactly this size (heap_quick.h).
    } else {
        // The head first, then the ordinary segments in chain order, each skipped while
        // its bound is below n; the index names the same segments without the steps.
        Segment* s = heap;
        SearchIndex* x = IndexOf(heap);
        unsigned walked = 0;
        Segment* made = nullptr;
        bool madeZeroed = false;
        for (b = SearchOnce(heap, s, n); !b; b = SearchOnce(heap, s, n)) {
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
            std::uint64_t growSize = std::uint64_t(n) + kGrowthMargin;
            if (!heap->parent && growSize < heap->growth)
                growSize = heap->growth;
            growSize = (growSize + kPage - 1) & ~std::uint64_t(kPage - 1);
            // A growth segment is carved from its end down to its header over time: its
            // pages are made present at once rather than by one fault each.
            Segment* g = NewSegment(growSize, heap->growth, QSL_HEAP_NO_LOCK | (f & QSL_HEAP_NO_DIALOG), heap->parent, true, heap,
                                    &madeZeroed);
            if (!g) {
                UnlockHeap(heap, f);
                return nullptr;
            }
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

// Frees block b of segment s, merges it with free neighbours and keeps the chain in
// order: empty segments go to the front (one is kept), fuller ones drift back.
HEAP_INTERNAL void ReleaseBlock(Segment* heap, Segment* s, Block* b)
{
    IndexNoteChange(heap, s);
    std::uint32_t payload = PayloadOf(b);
    Poison(DataOf(b), payload);
    Block* r;
    Block* before = b->prev;
    if (IsFreeBlock(before)) {
        SetPayload(before, PayloadOf(before) + payload + kBlockHeader);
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
            ListUnlink(after);
            SetPayload(r, PayloadOf(r) + PayloadOf(after) + kBlockHeader);
            if (after->info & kLast)
                r->info |= kLast;
            else
                NextOf(r)->prev = r;
            after->info = 0;
            s->freeBytes += kBlockHeader;
        }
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
    bool afterFree = after && IsFreeBlock(after);
    if (old > n) {
        if (!after) {
            if (n <= 256 || n <= heap->growth / 16)
                return MoveBlock(heap, b, size, size, f);
        } else if (afterFree) {
            std::uint32_t shift = old - n;
            Block* moved = reinterpret_cast<Block*>(reinterpret_cast<char*>(after) - shift);
            MoveFreeHeader(s, after, moved, PayloadOf(after) + shift);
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
        MoveFreeHeader(s, after, moved, afterPayload - extra);
        SetPayload(b, n);
        s->freeBytes -= extra;
    }
    if (f & QSL_HEAP_ZERO_INIT)
        Clear(DataOf(b) + old, PayloadOf(b) - old);
    Hand(b, size);
    return DataOf(b);
}

HEAP_INTERNAL void DestroyHeap(Segment* heap)
{
    bool locking = !(heap->flags & QSL_HEAP_NO_LOCK);
    if (locking)
        HeapEnter(heap);
    std::uint32_t refs = --heap->refs;
    if (locking)
        HeapLeave(heap);
    if (refs != 0)
        return;
    if (locking)
        LockOf(heap)->~CriticalSection();
    IndexFree(heap);
    if (Side* side = SideOf(heap)) {
        side->~Side();
        std::free(side);
    }
    heap->aux.side = nullptr;
    CacheDrop(heap);
    Segment* expected = heap;
    g_global.compare_exchange_strong(expected, nullptr);
    for (Segment* s = heap; s;) {
        Segment* next = s->next;
        if (Segment* parent = s->parent) {
            ReleaseIn(parent, s->parentBlock, 0);
            DestroyHeap(parent);
        } else {
            UnregisterRoot(s, s->size);
            CacheNoteInUse(-std::int64_t(s->size));
            Unpoison(s, s->size);
            plat::VmFree(s, s->size);
        }
        s = next;
    }
}

}  // namespace

void kit::heap::EnterContended(Segment* heap, Side* side, std::uintptr_t me)
{
    LockOf(heap)->Lock();
    for (unsigned look = 0;; ++look) {
        std::uintptr_t none = 0;
        if (side->owner.load(std::memory_order_relaxed) == 0 &&
            side->owner.compare_exchange_weak(none, me, std::memory_order_acquire))
            break;
        if (look >= 1000)
            plat::SleepMs(1);  // held long: by qslHeapLock, or while the user is asked
        else if (look >= 64)
            std::this_thread::yield();
    }
    LockOf(heap)->Unlock();
}

// Oldest sizes first does not matter: every block goes back, merged as a release would.
HEAP_INTERNAL bool kit::heap::QuickFlush(Segment* heap)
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

void kit::heap::QuickAllow(Segment* heap, bool allowed)
{
    bool locking = !(heap->flags & QSL_HEAP_NO_LOCK);
    if (locking)
        HeapEnter(heap);
    QuickFlush(heap);
    if (Side* side = SideOf(heap))
        side->quickBarred = !allowed;
    if (locking)
        HeapLeave(heap);
}

namespace {

Segment* HeapOrGlobal(HQSLHEAP h) { return h ? AsSegment(h) : g_global.load(std::memory_order_acquire); }

}  // namespace

Segment* kit::heap::GlobalHeapIfAny() { return g_global.load(std::memory_order_acquire); }

namespace {

// The test hook's state: armed when g_failAt is non-zero; requests are counted only then.
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<std::uint64_t> g_requests{0};

bool InjectedFailure()
{
    std::uint64_t at = g_failAt.load(std::memory_order_relaxed);
    if (!at)
        return false;
    if (g_requests.fetch_add(1, std::memory_order_relaxed) + 1 != at)
        return false;
    g_failAt.store(0, std::memory_order_relaxed);
    return true;
}

}  // namespace

std::uint64_t kit::HeapFailNth(std::uint64_t n)
{
    std::uint64_t counted = g_requests.exchange(0, std::memory_order_relaxed);
    g_failAt.store(n, std::memory_order_relaxed);
    return counted;
}

extern "C" {

HQSLHEAP qslHeapCreate(std::uint32_t initialSize, std::uint32_t growthSize, std::uint32_t dwFlags, HQSLHEAP parent)
{
    std::uint64_t size = initialSize ? (std::uint64_t(initialSize) + kPage - 1) & ~std::uint64_t(kPage - 1) : kDefaultSize;
    Segment* heap = NewSegment(size, growthSize ? growthSize : kDefaultSize, dwFlags, AsSegment(parent), false);
    if (heap) {
        // Without a side table the heap still works, with the plain walk and no quick lists.
        if (void* mem = std::malloc(sizeof(Side)))
            heap->aux.side = new (mem) Side;
    }
    return AsHandle(heap);
}

void qslHeapDestroy(HQSLHEAP hHeap)
{
    if (hHeap)
        DestroyHeap(AsSegment(hHeap));
}

HQSLHEAP qslGetGlobalHeap()
{
    Segment* g = g_global.load(std::memory_order_acquire);
    if (g)
        return AsHandle(g);
    Segment* made = AsSegment(qslHeapCreate(0, 0, 0, nullptr));
    if (!made)
        return nullptr;
    if (g_global.compare_exchange_strong(g, made))
        return AsHandle(made);
    DestroyHeap(made);
    return AsHandle(g);
}

void qslFreeGlobalHeap()
{
    Segment* g = g_global.load();
    if (!g)
        return;
    qslHeapDump(AsHandle(g), 100);
    DestroyHeap(g);
}

void* qslHeapAllocate(HQSLHEAP hHeap, std::uint32_t nSize, std::uint32_t dwFlags)
{
    if (InjectedFailure())
        return nullptr;
    Segment* heap = hHeap ? AsSegment(hHeap) : AsSegment(qslGetGlobalHeap());
    return heap ? AllocateIn(heap, nSize, dwFlags) : nullptr;
}

HEAP_INTERNAL void qslHeapFree(HQSLHEAP hHeap, void* ptrMem, std::uint32_t dwFlags)
{
    if (!ptrMem)
        return;
    if (Segment* heap = HeapOrGlobal(hHeap))
        ReleaseIn(heap, ptrMem, dwFlags);
}

HEAP_INTERNAL void* qslHeapReallocate(HQSLHEAP hHeap, void* ptrMem, std::uint32_t nSize, std::uint32_t dwFlags)
{
    if (!ptrMem)
        return qslHeapAllocate(hHeap, nSize, dwFlags);
    if (reinterpret_cast<std::uintptr_t>(ptrMem) & (kGranule - 1))
        return nullptr;
    if (InjectedFailure())
        return nullptr;
    Segment* heap = HeapOrGlobal(hHeap);
    if (!heap || nSize > kMaxRequest)
        return nullptr;
    std::uint32_t f = dwFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    LockHeap(heap, f);
    void* result = nullptr;
    Block* b = HeaderOf(ptrMem);
    if (IsHandedOut(b))
        if (Segment* s = FindSegment(heap, b))
            result = ReallocateIn(heap, s, b, nSize, f);
    UnlockHeap(heap, f);
    return result;
}

HEAP_INTERNAL std::uint32_t qslHeapGetLength(HQSLHEAP, const void* ptrMem)
{
    if (!ptrMem || (reinterpret_cast<std::uintptr_t>(ptrMem) & (kGranule - 1)))
        return 0xFFFFFFFFu;
    const Block* b = HeaderOf(ptrMem);
    return IsHandedOut(b) ? PayloadOf(b) : 0xFFFFFFFFu;
}

void qslHeapLock(HQSLHEAP hHeap)
{
    Segment* heap = hHeap ? AsSegment(hHeap) : AsSegment(qslGetGlobalHeap());
    if (heap && !(heap->flags & QSL_HEAP_NO_LOCK))
        HeapEnter(heap);
}

void qslHeapUnlock(HQSLHEAP hHeap)
{
    Segment* heap = HeapOrGlobal(hHeap);
    if (heap && !(heap->flags & QSL_HEAP_NO_LOCK))
        HeapLeave(heap);
}

std::uint32_t qslHeapGetGlobalFlag() { return g_flag.load(); }
void qslHeapSetGlobalFlag(std::uint32_t dwFlags) { g_flag = dwFlags; }
void qslHeapHookNoMemory(QSLHeapNoMemoryHook hook) { g_hook = hook; }

}  // extern "C"
