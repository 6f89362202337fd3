// Interim global kit heap over the C run time, until the kit's own heap takes over.
#include "kit/memory.h"

#include <cstdlib>
#include <cstring>

namespace {
// Each block carries its payload size in front so that zero-filled growth can clear
// exactly the new bytes.
struct alignas(16) BlockHead
{
    std::size_t size;
};

BlockHead* HeadOf(void* p) { return static_cast<BlockHead*>(p) - 1; }
}  // namespace

extern "C" void* qslHeapAllocate(HQSLHEAP, std::uint32_t nSize, std::uint32_t dwFlags)
{
    BlockHead* h = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + nSize));
    if (!h)
        return nullptr;
    h->size = nSize;
    if (dwFlags & QSL_HEAP_ZERO_INIT)
        std::memset(h + 1, 0, nSize);
    return h + 1;
}

extern "C" void* qslHeapReallocate(HQSLHEAP hHeap, void* ptrMem, std::uint32_t nSize, std::uint32_t dwFlags)
{
    if (!ptrMem)
        return qslHeapAllocate(hHeap, nSize, dwFlags);
    std::size_t old = HeadOf(ptrMem)->size;
    BlockHead* h = static_cast<BlockHead*>(std::realloc(HeadOf(ptrMem), sizeof(BlockHead) + nSize));
    if (!h)
        return nullptr;
    h->size = nSize;
    if ((dwFlags & QSL_HEAP_ZERO_INIT) && nSize > old)
        std::memset(reinterpret_cast<char*>(h + 1) + old, 0, nSize - old);
    return h + 1;
}

extern "C" void qslHeapFree(HQSLHEAP, void* ptrMem, std::uint32_t)
{
    if (ptrMem)
        std::free(HeadOf(ptrMem));
}
