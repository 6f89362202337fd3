// Reserve of released system segments of the kit heaps (see heap_cache.h).
#include "kit/heap/heap_cache.h"

#include "kit/heap/heap_poison.h"
#include "platform/sync.h"
#include "platform/vmem.h"

#include <atomic>

namespace kit {
namespace heap {
namespace {

// A parked segment's first bytes link it into the list of its size (segments above
// kCacheMaxSegment: into one list of them all, with their sizes).
struct Parked
{
    Parked* next;
    const Segment* heap;
    std::uint32_t size;
};

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kBuckets = kCacheMaxSegment / kPage + 1;

// One table for the whole process, behind a spin lock: heaps without locking may live on
// different threads, and the lock is held only for a few list steps. The bytes in use
// and their peak are kept under the same lock.
Parked* g_bucket[kBuckets];
Parked* g_big = nullptr;
std::size_t g_bytes = 0;
std::int64_t g_inUse = 0;
std::int64_t g_inUsePeak = 0;
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

// While the process has one thread nobody can race for the lock (no thread is started
// while this one holds it), and the atomic exchange, which waits for every earlier store
// of this processor, is left out.
struct SpinGuard
{
    SpinGuard() : taken(!plat::OnlyThread())
    {
        if (taken)
            while (g_busy.test_and_set(std::memory_order_acquire)) {
            }
    }
    ~SpinGuard()
    {
        if (taken)
            g_busy.clear(std::memory_order_release);
    }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
    bool taken;
};

void AddInUse(std::int64_t delta)
{
    g_inUse += delta;
    if (g_inUse > g_inUsePeak)
        g_inUsePeak = g_inUse;
}

}  // namespace

HEAP_INTERNAL bool CachePark(const Segment* heap, void* mem, std::uint32_t size)
{
    SpinGuard guard;
    AddInUse(-std::int64_t(size));
    if (size > kCacheMaxParked || size % kPage)
        return false;
    std::size_t limit = std::size_t(g_inUsePeak);
    if (limit < kCacheBytes)
        limit = kCacheBytes;
    if (g_bytes + size > limit)
        return false;
    Poison(mem, size);
    Parked* p = static_cast<Parked*>(mem);
    p->heap = heap;
    p->size = size;
    Parked*& list = size > kCacheMaxSegment ? g_big : g_bucket[size / kPage];
    p->next = list;
    list = p;
    g_bytes += size;
    return true;
}

HEAP_INTERNAL void* CacheTake(const Segment* heap, std::uint32_t size, std::uint32_t* got, std::uint32_t most)
{
    if (size % kPage || size == 0)
        return nullptr;
    if (most < size)
        most = size + CacheSlack(size);
    Parked* mem = nullptr;
    {
        SpinGuard guard;
        if (size <= kCacheMaxSegment) {
            std::uint32_t last = most / kPage;
            if (last >= kBuckets)
                last = kBuckets - 1;
            for (std::uint32_t k = size / kPage; k <= last && !mem; ++k)
                for (Parked** at = &g_bucket[k]; *at; at = &(*at)->next)
                    if ((*at)->heap == heap) {
                        mem = *at;
                        *at = mem->next;
                        break;
                    }
        }
        if (!mem && most > kCacheMaxSegment) {
            // The smallest fitting one of the few large parked segments.
            Parked** best = nullptr;
            for (Parked** at = &g_big; *at; at = &(*at)->next) {
                std::uint32_t z = (*at)->size;
                if ((*at)->heap == heap && z >= size && z <= most && (!best || z < (*best)->size))
                    best = at;
            }
            if (best) {
                mem = *best;
                *best = mem->next;
            }
        }
        if (mem) {
            g_bytes -= mem->size;
            AddInUse(mem->size);
        }
    }
    if (!mem)
        return nullptr;
    *got = mem->size;
    Unpoison(mem, *got);
    return mem;
}

void CacheNoteInUse(std::int64_t delta)
{
    SpinGuard guard;
    AddInUse(delta);
}

HEAP_INTERNAL void CacheDrop(const Segment* heap)
{
    Parked* mine = nullptr;
    {
        SpinGuard guard;
        for (Parked** at = &g_big; *at;) {
            Parked* p = *at;
            if (p->heap == heap) {
                *at = p->next;
                p->next = mine;
                mine = p;
                g_bytes -= p->size;
            } else {
                at = &p->next;
            }
        }
    }
    while (mine) {
        Parked* next = mine->next;
        Unpoison(mine, mine->size);
        plat::VmFree(mine, mine->size);
        mine = next;
    }
    for (std::uint32_t k = 0; k < kBuckets; ++k) {
        Parked* mine = nullptr;
        {
            SpinGuard guard;
            for (Parked** at = &g_bucket[k]; *at;) {
                Parked* p = *at;
                if (p->heap == heap) {
                    *at = p->next;
                    p->next = mine;
                    mine = p;
                    g_bytes -= k * kPage;
                } else {
                    at = &p->next;
                }
            }
        }
        while (mine) {
            Parked* next = mine->next;
            Unpoison(mine, k * kPage);
            plat::VmFree(mine, k * kPage);
            mine = next;
        }
    }
}

}  // namespace heap
}  // namespace kit
