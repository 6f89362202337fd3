// The kit's allocation pair; every kit object, string and array buffer comes from here.
#pragma once

#include <cstddef>
#include <cstdint>

struct QSLHeap;
typedef QSLHeap* HQSLHEAP;

constexpr std::uint32_t QSL_HEAP_ZERO_INIT = 1;  // clear the memory handed out

extern "C" {
// A null heap means the global kit heap, created on first use.
void* qslHeapAllocate(HQSLHEAP hHeap, std::uint32_t nSize, std::uint32_t dwFlags);
void* qslHeapReallocate(HQSLHEAP hHeap, void* ptrMem, std::uint32_t nSize, std::uint32_t dwFlags);
void qslHeapFree(HQSLHEAP hHeap, void* ptrMem, std::uint32_t dwFlags);
}

namespace kit {
// Every request through Allocate or Reallocate that came back null is counted. Code that
// must not act on a result built while memory ran out (a string or tree that came out
// short) compares the count before and after the work.
std::uint64_t AllocationFailures();
void CountAllocationFailure();

// Requests above 4 GiB - 1 cannot be expressed to the kit heap and fail.
inline void* Allocate(std::size_t n, std::uint32_t flags = 0)
{
    void* p = n > 0xFFFFFFF0u ? nullptr : qslHeapAllocate(nullptr, static_cast<std::uint32_t>(n), flags);
    if (!p)
        CountAllocationFailure();
    return p;
}
inline void* Reallocate(void* p, std::size_t n)
{
    void* q = n > 0xFFFFFFF0u ? nullptr : qslHeapReallocate(nullptr, p, static_cast<std::uint32_t>(n), 0);
    if (!q)
        CountAllocationFailure();
    return q;
}
inline void Free(void* p) { qslHeapFree(nullptr, p, 0); }
}  // namespace kit
