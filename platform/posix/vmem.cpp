// Read-write pages from mmap for the kit's heaps.
#include "platform/vmem.h"

#include "platform/fault.h"

#include <sys/mman.h>

namespace plat {

void* VmAllocate(std::size_t size, bool prefault)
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

void VmFree(void* p, std::size_t size)
{
    if (p)
        munmap(p, size);
}

}  // namespace plat
