// Read-write pages from VirtualAlloc for the kit's heaps; a reservation larger than the
// committed pages lets them grow in place.
#include "platform/vmem.h"

#include "platform/fault.h"

#include <windows.h>

namespace plat {

void* VmAllocate(std::size_t size, bool, std::size_t reserve)
{
    if (size == 0 || FaultHit(FaultOp::VirtualAlloc))
        return nullptr;
    if (reserve <= size)
        return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    void* p = VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_READWRITE);
    if (!p)  // no room for the reservation: the pages alone
        return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!VirtualAlloc(p, size, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(p, 0, MEM_RELEASE);
        return nullptr;
    }
    return p;
}

void* VmResize(void* p, std::size_t oldSize, std::size_t newSize, bool)
{
    if (!p || oldSize == 0 || newSize == 0 || FaultHit(FaultOp::VirtualResize))
        return nullptr;
    char* base = static_cast<char*>(p);
    if (newSize < oldSize)
        return VirtualFree(base + newSize, oldSize - newSize, MEM_DECOMMIT) ? p : nullptr;
    if (newSize == oldSize)
        return p;
    // Growth only inside the same reservation, over pages reserved and not committed.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(base + oldSize, &info, sizeof info) != sizeof info || info.State != MEM_RESERVE ||
        info.AllocationBase != p || info.RegionSize < newSize - oldSize)
        return nullptr;
    return VirtualAlloc(base + oldSize, newSize - oldSize, MEM_COMMIT, PAGE_READWRITE) ? p : nullptr;
}

void VmFree(void* p, std::size_t)
{
    if (p)
        VirtualFree(p, 0, MEM_RELEASE);
}

void ReturnLargeBlocks(std::size_t) {}

}  // namespace plat
