// Segments of the kit heaps: obtaining and formatting them, their place in a heap's chain,
// handing them back, and the destruction of a whole heap.
#include "kit/heap/heap_internal.h"

#include "kit/heap/heap_cache.h"
#include "kit/heap/heap_index.h"
#include "platform/ui.h"
#include "platform/vmem.h"

#include <cstdlib>
#include <new>

namespace kit {
namespace heap {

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

// Obtains and formats one segment for owner's chain (null owner: a new heap's head): pages
// parked by owner when it has some of about that size (heap_cache.h; the segment then has
// their size), else fresh ones from the parent or the system (prefaulted when asked). Out of memory, the hook or the user decides between
// another attempt and failure. *zeroed tells whether the payload is known to be zero.
HEAP_INTERNAL Segment* NewSegment(std::uint64_t size, std::uint32_t growth, std::uint32_t flags, Segment* parent, bool prefault,
                                  const Segment* owner, bool* zeroed, bool growable, std::uint32_t most, bool parkedOnly)
{
    if (size >= kMaxSegment)
        return nullptr;
    void* mem = nullptr;
    void* parentBlock = nullptr;
    if (zeroed)
        *zeroed = true;
    bool parked = false;
    if (owner && !parent) {
        std::uint32_t got = 0;
        mem = CacheTake(owner, std::uint32_t(size), &got, most);
        parked = mem != nullptr;
        if (mem) {
            size = got;
            if (zeroed)
                *zeroed = false;
        }
    }
    if (!mem && parkedOnly)
        return nullptr;
    for (std::uint32_t retry = 0; !mem;) {
        if (parent) {
            parentBlock = AllocateIn(parent, std::uint32_t(size) + 16, QSL_HEAP_ZERO_INIT);
            mem = parentBlock ? reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(parentBlock) + 15) & ~std::uintptr_t(15))
                              : nullptr;
        } else {
            mem = plat::VmAllocate(std::size_t(size), prefault, growable ? LargeReserve(std::uint32_t(size)) : 0);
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
        if (!parked)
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
        if (CachePark(heap, s, s->size))
            return;
        Unpoison(s, s->size);
        plat::VmFree(s, s->size);
    }
}

// Resizes the large-block segment s of heap (no parent) to newSize bytes without copying
// its block: the system remaps or extends its pages (platform/vmem.h), and the segment,
// its anchor and its block are rewritten where the pages now are. The block's payload
// becomes newSize minus the large-segment overhead, as a new large block of that segment
// size would have. Returns the segment's new address, or null when the system declined
// (nothing changed).
HEAP_INTERNAL Segment* ResizeLarge(Segment* heap, Segment* s, std::uint32_t newSize)
{
    std::uint32_t oldSize = s->size;
    Block* a = AnchorOf(s);
    Block* b = NextOf(a);
    void* mem = plat::VmResize(s, oldSize, newSize, true);
    if (!mem)
        return nullptr;
    // The sanitizer's view of the old address range is dropped, and rebuilt at the new one.
    Unpoison(s, oldSize);
    UnregisterRoot(s, oldSize);
    Unpoison(mem, newSize);
    RegisterRoot(mem, newSize);
    CacheNoteInUse(std::int64_t(newSize) - std::int64_t(oldSize));
    Segment* t = static_cast<Segment*>(mem);
    if (t != s) {
        t->prev->next = t;  // a large-block segment is never the head
        if (t->next)
            t->next->prev = t;
        if (heap->tail == s)
            heap->tail = t;
        a = AnchorOf(t);
        a->prev = reinterpret_cast<Block*>(t);
        b = NextOf(a);
        b->prev = a;
    }
    t->size = newSize;
    SetPayload(b, newSize - kLargeOverhead);
    Poison(a, newSize - kSegmentHeader);
    return t;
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

}  // namespace heap
}  // namespace kit
