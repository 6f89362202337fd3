// Locking of a kit heap: an owner word in the heap's side table, taken with one atomic
// exchange while no other thread holds it (with a plain store while the process has only
// one thread); the heap's critical section only when threads contend.
//
// The lock nests on one thread like the critical section it stands in front of. A thread
// that finds the word taken enters the critical section, so that one waiter at a time
// watches the word (spinning briefly, then yielding, then sleeping a millisecond per look)
// and every other waiter blocks in the system. A heap without side table uses the critical
// section alone. The short paths of allocation and release (QuickEnter) write the word only
// where another thread could see it: while the process has one thread they leave it alone.
#pragma once

#include "kit/heap/heap_quick.h"
#include "platform/sync.h"

#include <atomic>
#include <cstdint>

namespace kit {
namespace heap {

// A number that differs between threads living at the same time (never 0).
inline std::uintptr_t ThreadTag()
{
    static thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
}

void EnterContended(Segment* heap, Side* side, std::uintptr_t me);

HEAP_INTERNAL inline void HeapEnter(Segment* heap)
{
    Side* side = SideOf(heap);
    if (!side) {
        LockOf(heap)->Lock();
        return;
    }
    std::uintptr_t me = ThreadTag();
    std::uintptr_t owner = side->owner.load(std::memory_order_relaxed);
    if (owner == me) {
        ++side->depth;
        return;
    }
    if (owner == 0 && plat::OnlyThread()) {
        // No other thread to race with: a plain store takes the lock, without the atomic
        // exchange that waits for every earlier store of this processor.
        side->owner.store(me, std::memory_order_relaxed);
    } else {
        std::uintptr_t none = 0;
        if (!side->owner.compare_exchange_strong(none, me, std::memory_order_acquire))
            EnterContended(heap, side, me);
    }
    side->depth = 1;
}

// Entry for the heap's short paths (a parked block taken or given back), which call out to
// nothing and cannot start a thread: true when the calling thread may go on, with *took
// telling whether it took the owner word (QuickLeave gives it back). A thread that holds
// the heap already goes on as it is; while the process has only one thread and nobody holds
// the heap, nothing is written at all, since no other thread can come in before the path
// ends. False when another thread holds the heap: the caller takes the ordinary path, which
// waits for it.
HEAP_INTERNAL inline bool QuickEnter(Side* side, bool* took)
{
    std::uintptr_t me = ThreadTag();
    std::uintptr_t owner = side->owner.load(std::memory_order_relaxed);
    *took = false;
    if (owner == me)
        return true;
    if (owner != 0)
        return false;
    if (plat::OnlyThread())
        return true;
    std::uintptr_t none = 0;
    *took = side->owner.compare_exchange_strong(none, me, std::memory_order_acquire);
    return *took;
}

HEAP_INTERNAL inline void QuickLeave(Side* side) { side->owner.store(0, std::memory_order_release); }

// Leaving a lock the thread does not hold does nothing.
HEAP_INTERNAL inline void HeapLeave(Segment* heap)
{
    Side* side = SideOf(heap);
    if (!side) {
        LockOf(heap)->Unlock();
        return;
    }
    if (side->owner.load(std::memory_order_relaxed) != ThreadTag())
        return;
    if (--side->depth == 0)
        side->owner.store(0, std::memory_order_release);
}

}  // namespace heap
}  // namespace kit
