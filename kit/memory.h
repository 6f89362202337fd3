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
// Requests above 4 GiB - 1 cannot be expressed to the kit heap and fail.
inline void* Allocate(std::size_t n, std::uint32_t flags = 0)
{
    return n > 0xFFFFFFF0u ? nullptr : qslHeapAllocate(nullptr, static_cast<std::uint32_t>(n), flags);
}
inline void* Reallocate(void* p, std::size_t n)
{
    return n > 0xFFFFFFF0u ? nullptr : qslHeapReallocate(nullptr, p, static_cast<std::uint32_t>(n), 0);
}
inline void Free(void* p) { qslHeapFree(nullptr, p, 0); }
}  // namespace kit
