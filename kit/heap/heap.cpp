// The kit heaps' exported calls: creation and destruction, allocation, release,
// reallocation, length, explicit locking, the library-wide flag and hook, and the
// allocation-failure test hook.
#include "kit/heap/heap_internal.h"

#include <cstdlib>
#include <new>

using namespace kit::heap;

namespace kit {
namespace heap {

// Exported entry points over the segment code, with a heap handle being the address of the heap's
// head Segment. Where a null handle means the global heap, allocation and locking create that heap
// on demand, while release, reallocation of a block and unlocking use it only if it exists.
// Allocation passes the injected-failure check, then tries the quick lists and falls back to
// AllocateIn; release likewise tries QuickRelease before ReleaseIn. The library-wide flag is
// combined with the heap's and the call's flags.
std::atomic<Segment*> g_global{nullptr};
std::atomic<std::uint32_t> g_flag{0};
std::atomic<QSLHeapNoMemoryHook> g_hook{nullptr};

}  // namespace heap
}  // namespace kit

namespace {

inline Segment* AsSegment(HQSLHEAP h) { return reinterpret_cast<Segment*>(h); }
inline HQSLHEAP AsHandle(Segment* s) { return reinterpret_cast<HQSLHEAP>(s); }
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
    // fetch_add returns the old count, so adding 1 gives this request's own number. Armed with 3,
    // requests 1 and 2 pass and the third fails, then disarms the hook; the count stays 3 until
    // HeapFailNth collects it.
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
    // Widened to 64 bits before rounding up to whole pages, so a size near 4 GiB cannot wrap to a
    // tiny one.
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
    // Threads may race to create the heap. The loser's failed exchange loads the winner's pointer
    // into g, so it destroys its own heap and returns the winner's.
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
    // The leak report reads the heap's blocks, so it has to precede the destruction.
    qslHeapDump(AsHandle(g), 100);
    DestroyHeap(g);
}

HEAP_INTERNAL void* qslHeapAllocate(HQSLHEAP hHeap, std::uint32_t nSize, std::uint32_t dwFlags)
{
    if (InjectedFailure())
        return nullptr;
    Segment* heap = hHeap ? AsSegment(hHeap) : AsSegment(qslGetGlobalHeap());
    if (!heap)
        return nullptr;
    if (void* p = QuickAllocate(heap, nSize, dwFlags))
        return p;
    return AllocateIn(heap, nSize, dwFlags);
}

HEAP_INTERNAL void qslHeapFree(HQSLHEAP hHeap, void* ptrMem, std::uint32_t dwFlags)
{
    if (!ptrMem)
        return;
    if (Segment* heap = HeapOrGlobal(hHeap))
        if (!QuickRelease(heap, ptrMem, dwFlags))
            ReleaseIn(heap, ptrMem, dwFlags);
}

HEAP_INTERNAL void* qslHeapReallocate(HQSLHEAP hHeap, void* ptrMem, std::uint32_t nSize, std::uint32_t dwFlags)
{
    // Delegated before the injection check below, so that the request is counted once, in
    // qslHeapAllocate.
    if (!ptrMem)
        return qslHeapAllocate(hHeap, nSize, dwFlags);
    if (reinterpret_cast<std::uintptr_t>(ptrMem) & (kGranule - 1))
        return nullptr;
    if (InjectedFailure())
        return nullptr;
    Segment* heap = HeapOrGlobal(hHeap);
    if (!heap || nSize > kMaxRequest)
        return nullptr;
    // Taken once and passed to both LockHeap and UnlockHeap, so a concurrent change of the
    // library-wide flag cannot make them disagree.
    std::uint32_t f = dwFlags | heap->flags | g_flag.load(std::memory_order_relaxed);
    LockHeap(heap, f);
    void* result = nullptr;
    Block* b = HeaderOf(ptrMem);
    // A block that is not handed out, or lies in no segment of this heap, leaves result null and
    // is not touched.
    if (IsHandedOut(b))
        if (Segment* s = FindSegment(heap, b))
            result = ReallocateIn(heap, s, b, nSize, f);
    UnlockHeap(heap, f);
    return result;
}

HEAP_INTERNAL std::uint32_t qslHeapGetLength(HQSLHEAP, const void* ptrMem)
{
    // Misaligned pointers are refused before the header in front of them is read. The handle is
    // unused and no lock is taken.
    if (!ptrMem || (reinterpret_cast<std::uintptr_t>(ptrMem) & (kGranule - 1)))
        return 0xFFFFFFFFu;
    const Block* b = HeaderOf(ptrMem);
    return IsHandedOut(b) ? PayloadOf(b) : 0xFFFFFFFFu;
}

void qslHeapLock(HQSLHEAP hHeap)
{
    Segment* heap = hHeap ? AsSegment(hHeap) : AsSegment(qslGetGlobalHeap());
    // Only the heap's own flags decide here; the library-wide flag is not consulted, and
    // qslHeapUnlock applies the same test so the calls pair up.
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
