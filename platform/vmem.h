// Committed pages of the system's virtual memory for the kit's heaps (read-write only).
#pragma once

#include <cstddef>

namespace plat {

constexpr std::size_t kVmPageSize = 4096;

// Reserves and commits size bytes (a multiple of kVmPageSize) of zeroed read-write pages;
// null when the system refuses. Fault injection: FaultOp::VirtualAlloc.
void* VmAllocate(std::size_t size);
// Returns pages obtained from VmAllocate; size is the size that was asked for.
void VmFree(void* p, std::size_t size);

}  // namespace plat
