// Read-write pages from VirtualAlloc for the kit's heaps.
#include "platform/vmem.h"

#include "platform/fault.h"

#include <windows.h>

namespace plat {

void* VmAllocate(std::size_t size, bool)
{
    if (size == 0 || FaultHit(FaultOp::VirtualAlloc))
        return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void VmFree(void* p, std::size_t)
{
    if (p)
        VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace plat
