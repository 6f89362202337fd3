// Reserve of released system segments of the kit heaps (see heap_cache.h).
#include "kit/heap_cache.h"

#include "kit/heap_poison.h"
#include "platform/vmem.h"

#include <atomic>

namespace kit {
namespace heap {
namespace {

struct Parked
{
    const Segment* heap;  // null for an empty slot
    void* mem;
    std::uint32_t size;
    std::uint64_t age;  // larger is more recent
};

// One small table for the whole process, behind a spin lock: heaps without locking may
// live on different threads, and the table is held only for a scan of kCacheSlots entries.
Parked g_slots[kCacheSlots];
std::size_t g_bytes = 0;
std::uint64_t g_clock = 0;
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

struct SpinGuard
{
    SpinGuard()
    {
        while (g_busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { g_busy.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
};

}  // namespace

bool CachePark(const Segment* heap, void* mem, std::uint32_t size)
{
    if (size > kCacheMaxSegment)
        return false;
    SpinGuard guard;
    if (g_bytes + size > kCacheBytes)
        return false;
    for (Parked& p : g_slots)
        if (!p.heap) {
            p = {heap, mem, size, ++g_clock};
            g_bytes += size;
            Poison(mem, size);
            return true;
        }
    return false;
}

void* CacheTake(const Segment* heap, std::uint32_t size)
{
    SpinGuard guard;
    Parked* best = nullptr;
    for (Parked& p : g_slots)
        if (p.heap == heap && p.size == size && (!best || p.age > best->age))
            best = &p;
    if (!best)
        return nullptr;
    void* mem = best->mem;
    best->heap = nullptr;
    g_bytes -= size;
    Unpoison(mem, size);
    return mem;
}

void CacheDrop(const Segment* heap)
{
    for (;;) {
        void* mem = nullptr;
        std::uint32_t size = 0;
        {
            SpinGuard guard;
            for (Parked& p : g_slots)
                if (p.heap == heap) {
                    mem = p.mem;
                    size = p.size;
                    p.heap = nullptr;
                    g_bytes -= size;
                    break;
                }
        }
        if (!mem)
            return;
        Unpoison(mem, size);
        plat::VmFree(mem, size);
    }
}

}  // namespace heap
}  // namespace kit
