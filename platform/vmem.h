// Committed pages of the system's virtual memory for the kit's heaps (read-write only).
#pragma once

#include <cstddef>

namespace plat {

constexpr std::size_t kVmPageSize = 4096;

// Reserves and commits size bytes (a multiple of kVmPageSize) of zeroed read-write pages;
// null when the system refuses. With prefault the pages are made present at once, which
// is cheaper than a fault per page when the caller is going to touch most of them (a
// hint: systems that commit lazily without such a request ignore it). Fault injection:
// FaultOp::VirtualAlloc.
void* VmAllocate(std::size_t size, bool prefault = false);
// Returns pages obtained from VmAllocate; size is the size that was asked for.
void VmFree(void* p, std::size_t size);

}  // namespace plat
