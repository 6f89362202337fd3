// Search index of the kit heap: the largest-free bounds of the ordinary segments, in chain
// order, under a max tree, so that first fit jumps to the next segment whose bound admits
// the request instead of stepping through every header of a long chain.
//
// The walk skips a segment whose bound is below the request without touching it, so
// visiting only the segments the tree names, in the same order, chooses the same block
// and lowers the same bounds. The index holds the ordinary segments after the head (the
// head is always searched first and large-block segments never); it is built once a
// search steps through kIndexAfter segments and then follows every change of the chain:
// insertion after the head, move to the front, exchange with the predecessor, release.
#pragma once

#include "kit/heap/heap_layout.h"
#include "kit/heap/heap_quick.h"

#include <cstdint>

namespace kit {
namespace heap {

// Ordinary segments occupy slots lo..cap-1 in chain order; a slot whose segment left the
// chain is empty with value 0, and a segment inserted after the head takes slot lo - 1.
// When no slot is left in front the index is rebuilt from the chain.
struct SearchIndex
{
    std::uint32_t cap;   // leaves, a power of two
    std::uint32_t lo;    // slot of the front segment, cap when there is none
    Segment** seg;       // cap entries
    std::uint32_t* max;  // 2 * cap: max[cap + i] is the bound in slot i, max[1] the root
    // Request size whose walk failed in slot i (in the head for headFailed) while the
    // segment's free list has not changed since; 0 for none. The walk over an unchanged
    // list is repeated exactly, so another walk for that size fails again and lowers the
    // bound to the value it already has: skipping it changes nothing.
    std::uint32_t* failed;  // cap entries
    std::uint32_t headFailed;
};

constexpr unsigned kIndexAfter = 16;

// The heap's index, or null when it has none.
HEAP_INTERNAL inline SearchIndex* IndexOf(Segment* heap)
{
    Side* side = SideOf(heap);
    return side ? side->index : nullptr;
}

// Whether the heap may build an index now.
HEAP_INTERNAL inline bool IndexMayBuild(Segment* heap)
{
    Side* side = SideOf(heap);
    return side && !side->index && !side->indexBarred;
}

// (Re)builds the index of the heap from its chain; null when memory is short or the heap
// has no side table, in which case the heap keeps walking.
SearchIndex* IndexBuild(Segment* heap);
void IndexFree(Segment* heap);
// Test switch: whether the heap may build an index (its current one is dropped when not).
void IndexAllow(Segment* heap, bool allowed);

HEAP_INTERNAL inline void IndexSet(SearchIndex* x, std::uint32_t slot, std::uint32_t value)
{
    std::uint32_t* m = x->max;
    std::uint32_t k = x->cap + slot;
    m[k] = value;
    for (k >>= 1; k; k >>= 1) {
        std::uint32_t a = m[2 * k], b = m[2 * k + 1];
        std::uint32_t v = a > b ? a : b;
        if (m[k] == v)
            break;  // nothing above changes
        m[k] = v;
    }
}

// The first ordinary segment after `after` (the head, or an indexed segment) whose bound
// is at least n; null when there is none.
HEAP_INTERNAL inline Segment* IndexNext(SearchIndex* x, Segment* heap, Segment* after, std::uint32_t n)
{
    std::uint32_t from = after == heap ? x->lo : after->aux.slot + 1;
    if (from >= x->cap)
        return nullptr;
    const std::uint32_t* m = x->max;
    std::uint32_t k = x->cap + from;
    if (m[k] < n) {
        // Climb until a right sibling holds a large enough bound, then descend into it.
        for (;;) {
            while (k & 1) {
                if (k == 1)
                    return nullptr;
                k >>= 1;
            }
            ++k;
            if (m[k] >= n)
                break;
        }
        while (k < x->cap) {
            k <<= 1;
            if (m[k] < n)
                ++k;
        }
    }
    return x->seg[k - x->cap];
}

// s's bound changed.
HEAP_INTERNAL inline void IndexNoteBound(Segment* heap, Segment* s)
{
    if (SearchIndex* x = IndexOf(heap))
        if (s != heap && s->anchor)
            IndexSet(x, s->aux.slot, s->bound);
}

HEAP_INTERNAL inline std::uint32_t* FailedOf(SearchIndex* x, Segment* heap, Segment* s)
{
    return s == heap ? &x->headFailed : &x->failed[s->aux.slot];
}

// Whether a walk of s for n is known to fail.
HEAP_INTERNAL inline bool IndexKnownToFail(Segment* heap, Segment* s, std::uint32_t n)
{
    SearchIndex* x = IndexOf(heap);
    return x && *FailedOf(x, heap, s) == n;
}

HEAP_INTERNAL inline void IndexNoteFailure(Segment* heap, Segment* s, std::uint32_t n)
{
    if (SearchIndex* x = IndexOf(heap))
        *FailedOf(x, heap, s) = n;
}

// The free list of s (the head or an ordinary segment) changed.
HEAP_INTERNAL inline void IndexNoteChange(Segment* heap, Segment* s)
{
    if (SearchIndex* x = IndexOf(heap))
        if (s == heap || s->anchor)
            *FailedOf(x, heap, s) = 0;
}

// The ordinary segment s was just inserted right after the head.
HEAP_INTERNAL inline void IndexPushFront(Segment* heap, Segment* s)
{
    SearchIndex* x = IndexOf(heap);
    if (!x)
        return;
    if (x->lo == 0) {
        IndexBuild(heap);
        return;
    }
    std::uint32_t i = --x->lo;
    x->seg[i] = s;
    x->failed[i] = 0;
    s->aux.slot = i;
    IndexSet(x, i, s->bound);
}

// The ordinary segment s is leaving the chain (or its place).
HEAP_INTERNAL inline void IndexRemove(Segment* heap, Segment* s)
{
    SearchIndex* x = IndexOf(heap);
    if (!x)
        return;
    std::uint32_t i = s->aux.slot;
    x->seg[i] = nullptr;
    x->failed[i] = 0;
    IndexSet(x, i, 0);
    if (i == x->lo)
        while (x->lo < x->cap && !x->seg[x->lo])
            ++x->lo;
}

// The ordinary segment s changed places with its predecessor p.
HEAP_INTERNAL inline void IndexSwap(Segment* heap, Segment* s, Segment* p)
{
    SearchIndex* x = IndexOf(heap);
    if (!x)
        return;
    std::uint32_t i = p->aux.slot, j = s->aux.slot;
    x->seg[i] = s;
    x->seg[j] = p;
    s->aux.slot = i;
    p->aux.slot = j;
    std::uint32_t fi = x->failed[i];
    x->failed[i] = x->failed[j];
    x->failed[j] = fi;
    IndexSet(x, i, s->bound);
    IndexSet(x, j, p->bound);
}

}  // namespace heap
}  // namespace kit
