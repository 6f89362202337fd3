// Read-write pages from mmap for the kit's heaps; mremap resizes them without a copy.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // mremap
#endif
#include "platform/vmem.h"

#include "platform/fault.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace plat {

void* VmAllocate(std::size_t size, bool prefault, std::size_t)
{
    if (size == 0 || FaultHit(FaultOp::VirtualAlloc))
        return nullptr;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    if (prefault)
        flags |= MAP_POPULATE;
#else
    (void)prefault;
#endif
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* VmResize(void* p, std::size_t oldSize, std::size_t newSize, bool prefault)
{
    if (!p || oldSize == 0 || newSize == 0 || FaultHit(FaultOp::VirtualResize))
        return nullptr;
    if (newSize == oldSize)
        return p;
#ifdef MREMAP_MAYMOVE
    // The kernel moves the page table entries, not the bytes; pages added at the end are
    // fresh anonymous (zero) pages.
    void* q = mremap(p, oldSize, newSize, MREMAP_MAYMOVE);
    if (q == MAP_FAILED)
        return nullptr;
#ifdef MADV_POPULATE_WRITE
    // One call makes the added pages present instead of a fault each (older kernels
    // refuse the advice, and the pages then fault in as they are touched).
    if (prefault && newSize > oldSize)
        madvise(static_cast<char*>(q) + oldSize, newSize - oldSize, MADV_POPULATE_WRITE);
#endif
    return q;
#else
    if (newSize > oldSize)
        return nullptr;
    return munmap(static_cast<char*>(p) + newSize, oldSize - newSize) == 0 ? p : nullptr;
#endif
}

void VmFree(void* p, std::size_t size)
{
    if (p)
        munmap(p, size);
}

void ReturnLargeBlocks(std::size_t largeBlock)
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlock));
#else
    (void)largeBlock;
#endif
}

}  // namespace plat
