// Internal calls and small helpers shared by the files of the kit's segment heap (segments,
// allocation, release, reallocation, exported calls).
#pragma once

#include "kit/heap/heap.h"
#include "kit/heap/heap_bins.h"
#include "kit/heap/heap_layout.h"
#include "kit/heap/heap_lock.h"
#include "kit/heap/heap_poison.h"
#include "kit/heap/heap_quick.h"
#include "kit/memops.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kit {
namespace heap {

// Library-wide values: the global heap, the global flag and the out-of-memory hook.
extern std::atomic<Segment*> g_global;
extern std::atomic<std::uint32_t> g_flag;
extern std::atomic<QSLHeapNoMemoryHook> g_hook;

constexpr std::uint64_t kMaxSegment = 0x40000000;  // a segment's anchor must fit a block header

// Address space held back behind a large-block segment of size bytes, so that where the
// system cannot remap pages (Windows) the block can grow in place into it: half its size
// again, at most 64 MiB more. Address space only; no memory is committed for it.
inline std::size_t LargeReserve(std::uint32_t size)
{
    std::size_t extra = size / 2 < (std::size_t(64) << 20) ? size / 2 : std::size_t(64) << 20;
    return std::size_t(size) + extra;
}

inline std::uint32_t RoundUp(std::uint32_t v, std::uint32_t to) { return (v + to - 1) & ~(to - 1); }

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

HEAP_INTERNAL inline void ListInsertAfterAnchor(Block* anchor, Block* b)
{
    Block* n = ListNext(anchor);
    ListPrev(b) = anchor;
    ListNext(b) = n;
    if (n)
        ListPrev(n) = b;
    ListNext(anchor) = b;
}

HEAP_INTERNAL inline void ListUnlink(Block* b)
{
    Block* p = ListPrev(b);
    Block* n = ListNext(b);
    if (p)
        ListNext(p) = n;
    if (n)
        ListPrev(n) = p;
}

HEAP_INTERNAL inline void LockHeap(Segment* heap, std::uint32_t f)
{
    if (!(f & QSL_HEAP_NO_LOCK))
        HeapEnter(heap);
}

HEAP_INTERNAL inline void UnlockHeap(Segment* heap, std::uint32_t f)
{
    if (!(f & QSL_HEAP_NO_LOCK))
        HeapLeave(heap);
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

// Segments (heap_segment.cpp).
// Chain surgery; the head's tail pointer stays null while the head is alone.
void Unlink(Segment* heap, Segment* s);
void InsertAfter(Segment* heap, Segment* at, Segment* s);
// Obtains and formats one segment for owner's chain (null owner: a new heap's head).
// *zeroed tells whether the payload is known to be zero.
// growable: a large-block segment, which may later be resized in place (LargeReserve).
// most: the largest parked segment of owner's that will do (0: size + CacheSlack(size));
// parkedOnly: null rather than new pages when none is parked.
Segment* NewSegment(std::uint64_t size, std::uint32_t growth, std::uint32_t flags, Segment* parent, bool prefault,
                    const Segment* owner = nullptr, bool* zeroed = nullptr, bool growable = false, std::uint32_t most = 0,
                    bool parkedOnly = false);
// A large-block segment of at least n + the overhead bytes appended to heap's chain, with
// its block handed out (lock held); null when there are no pages for it. most and
// parkedOnly as for NewSegment; *fresh tells whether the payload is known to be zero.
Block* NewLargeBlock(Segment* heap, std::uint32_t n, std::uint32_t f, bool* fresh, std::uint32_t most = 0,
                     bool parkedOnly = false);
// Resizes a large-block segment without copying its block; its new address, or null
// when the system declined (nothing changed).
Segment* ResizeLarge(Segment* heap, Segment* s, std::uint32_t newSize);
// Returns a segment of heap's chain to where it came from.
void ReturnSegment(Segment* heap, Segment* s);
// Drops a reference to the heap; the last one returns all of its segments.
void DestroyHeap(Segment* heap);

// Allocation (heap_allocate.cpp): a block of at least size bytes, or null.
void* AllocateIn(Segment* heap, std::uint32_t size, std::uint32_t callFlags);

// Release (heap_release.cpp).
// The segment of an allocated block, or null when it lies in none of the heap's.
HEAP_INTERNAL inline Segment* FindSegment(Segment* heap, Block* b)
{
    char* p = reinterpret_cast<char*>(b);
    Segment* s = nullptr;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // The distance in the header names the segment; the preceding block's header (most
    // likely not in the cache) is not read.
    (void)heap;
    if (b->pad < kAnchorOverhead)
        return nullptr;
    s = reinterpret_cast<Segment*>(p - b->pad);
    if (s->anchor != AnchorOf(s) && (s->anchor || AnchorOf(s)->prev != reinterpret_cast<Block*>(s)))
        return nullptr;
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
    if (!s)
        return nullptr;
#endif
    return p > reinterpret_cast<char*>(s) && p < reinterpret_cast<char*>(s) + s->size ? s : nullptr;
}
// Frees block b of segment s and merges it with free neighbours.
void ReleaseBlock(Segment* heap, Segment* s, Block* b);
void ReleaseIn(Segment* heap, void* p, std::uint32_t callFlags);

// The short paths of allocation and release, tried before the ordinary ones: a request
// that a parked block of its size serves (QuickPopNear), and the release of a small block
// that is parked (heap_quick.h), on a heap that no other thread holds. Each does exactly
// what the ordinary path would do in that case, in fewer steps; null or false when the
// case is another one, and nothing changed: the caller then takes the ordinary path.
HEAP_INTERNAL inline void* QuickAllocate(Segment* heap, std::uint32_t size, std::uint32_t callFlags)
{
    Side* side = SideOf(heap);
    if (!side || size > kQuickMax)
        return nullptr;
    std::uint32_t n = RoundUp(size ? size : 1, kGranule);
    if (!heap->parent && n >= heap->growth / 2)
        return nullptr;  // a segment of its own (heap_allocate.cpp)
    std::uint32_t f = callFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    bool took = false;
    if (!(f & QSL_HEAP_NO_LOCK) && !QuickEnter(side, &took))
        return nullptr;
    Block* b = QuickPopNear(side, n);
    if (b) {
        if (f & QSL_HEAP_ZERO_INIT)
            Clear(DataOf(b), n);
        Hand(b, size);
    }
    if (took)
        QuickLeave(side);
    return b ? DataOf(b) : nullptr;
}

HEAP_INTERNAL inline bool QuickRelease(Segment* heap, void* p, std::uint32_t callFlags)
{
    Side* side = SideOf(heap);
    if (!side || side->quickBarred || (reinterpret_cast<std::uintptr_t>(p) & (kGranule - 1)))
        return false;
    std::uint32_t f = callFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    bool took = false;
    if (!(f & QSL_HEAP_NO_LOCK) && !QuickEnter(side, &took))
        return false;
    Block* b = HeaderOf(p);
    bool parked = false;
    if (IsHandedOut(b)) {
        std::uint32_t payload = PayloadOf(b);
        if (payload <= kQuickMax && side->quickBytes + payload <= kQuickBytes) {
            Segment* s = FindSegment(heap, b);
            if (s && s->anchor) {
                Poison(DataOf(b), payload);
                QuickPush(side, b, payload);
                parked = true;
            }
        }
    }
    if (took)
        QuickLeave(side);
    return parked;
}

// Reallocation (heap_realloc.cpp) of the handed-out block b of segment s, lock held.
void* ReallocateIn(Segment* heap, Segment* s, Block* b, std::uint32_t size, std::uint32_t f);

}  // namespace heap
}  // namespace kit
