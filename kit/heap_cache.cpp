// Reserve of released system segments of the kit heaps (see heap_cache.h).
#include "kit/heap_cache.h"

#include "kit/heap_poison.h"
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
    // The owner, used here as a key to compare and not followed.
    const Segment* heap;
    std::uint32_t size;
};

constexpr std::uint32_t kPage = 4096;
// The extra bucket gives a segment of exactly kCacheMaxSegment bytes a valid index, as the index
// is size / kPage.
constexpr std::uint32_t kBuckets = kCacheMaxSegment / kPage + 1;

// One table for the whole process, behind a spin lock: heaps without locking may live on
// different threads, and the lock is held only for a few list steps.
Parked* g_bucket[kBuckets];
Parked* g_big = nullptr;
// Sum of the sizes in all the lists, changed only under the spin lock.
std::size_t g_bytes = 0;
std::atomic<std::int64_t> g_inUse{0};
std::atomic<std::int64_t> g_inUsePeak{0};
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

// Holds g_busy for its scope. The lock is not recursive, so code under a guard must not call a
// function that takes another.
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

// On success the Parked record overwrites the segment's first bytes. On false the pages stay with
// the caller and may already be poisoned, so they need unpoisoning before they are freed, as
// ReturnSegment does.
HEAP_INTERNAL bool CachePark(const Segment* heap, void* mem, std::uint32_t size)
{
    if (size > kCacheMaxParked || size % kPage)
        return false;
    Poison(mem, size);
    // The reserve may grow to the recorded peak, or to kCacheBytes if that is larger.
    std::size_t limit = std::size_t(g_inUsePeak.load(std::memory_order_relaxed));
    if (limit < kCacheBytes)
        limit = kCacheBytes;
    SpinGuard guard;
    if (g_bytes + size > limit)
        return false;
    Parked* p = static_cast<Parked*>(mem);
    p->heap = heap;
    p->size = size;
    Parked*& list = size > kCacheMaxSegment ? g_big : g_bucket[size / kPage];
    p->next = list;
    list = p;
    g_bytes += size;
    return true;
}

// Takes out a segment that the same heap parked, between size and most bytes long, and puts its
// real size in *got. A most below size, such as 0, selects the default slack. The pages are not
// zeroed, which is why NewSegment clears *zeroed for them.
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
            // Going up from the exact size makes the first match the smallest: 8192 bytes with a
            // most of 16384 tries buckets 2, 3 and 4, as far as the table reaches.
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
            // best is the link that points to the chosen segment, so unlinking needs no second
            // walk.
            if (best) {
                mem = *best;
                *best = mem->next;
            }
        }
        if (mem)
            g_bytes -= mem->size;
    }
    if (!mem)
        return nullptr;
    *got = mem->size;
    Unpoison(mem, *got);
    return mem;
}

// A failed exchange reloads peak, so the loop ends when this value is stored or another thread has
// stored one at least as high. Deltas of 100, -40 and 20 leave a total of 80 and a peak of 100.
void CacheNoteInUse(std::int64_t delta)
{
    std::int64_t now = g_inUse.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::int64_t peak = g_inUsePeak.load(std::memory_order_relaxed);
    while (now > peak && !g_inUsePeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Frees what heap still has parked. DestroyHeap calls this before it frees the heap's own pages;
// otherwise a new heap at the same address would match the leftovers.
HEAP_INTERNAL void CacheDrop(const Segment* heap)
{
    Parked* mine = nullptr;
    {
        SpinGuard guard;
        for (Parked** at = &g_big; *at;) {
            Parked* p = *at;
            if (p->heap == heap) {
                *at = p->next;
                // Collected in a private list so that the page frees below run outside the spin
                // lock.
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
            // Locked anew for each bucket, so other heaps can get in between.
            SpinGuard guard;
            for (Parked** at = &g_bucket[k]; *at;) {
                Parked* p = *at;
                if (p->heap == heap) {
                    *at = p->next;
                    p->next = mine;
                    mine = p;
                    // Bucket k holds segments of k pages, so one from bucket 3 takes off 12288
                    // bytes.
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
