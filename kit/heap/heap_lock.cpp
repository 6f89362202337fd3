// Contended entry of a kit heap's lock (see heap_lock.h).
#include "kit/heap/heap_lock.h"

#include "platform/crash.h"
#include "platform/sync.h"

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
            plat::YieldThread();
    }
    LockOf(heap)->Unlock();
}
