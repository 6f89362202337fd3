// Committed pages of the system's virtual memory for the kit's heaps (read-write only).
#pragma once

#include <cstddef>

namespace plat {

constexpr std::size_t kVmPageSize = 4096;

// Reserves and commits size bytes (a multiple of kVmPageSize) of zeroed read-write pages;
// null when the system refuses. With prefault the pages are made present at once, which
// is cheaper than a fault per page when the caller is going to touch most of them (a
// hint: systems that commit lazily without such a request ignore it). reserve (0, or at
// least size) is the address space to hold back behind the pages for VmResize to grow
// into where the system cannot move pages (Windows); elsewhere it is ignored. Fault
// injection: FaultOp::VirtualAlloc.
void* VmAllocate(std::size_t size, bool prefault = false, std::size_t reserve = 0);
// Changes the pages [p, p + oldSize) obtained from VmAllocate to newSize bytes (both
// multiples of kVmPageSize) without copying them: shrinking returns the pages beyond
// newSize to the system, growing adds zeroed pages. Where the system can remap pages
// (Linux) they may move to a new address, their contents with them; elsewhere growth
// stays in place, inside the address space held back at allocation. Returns the pages'
// address, or null when it cannot be done (the pages are then as they were). prefault
// asks for the added pages to be made present at once (a hint, as for VmAllocate). Fault
// injection: FaultOp::VirtualResize.
void* VmResize(void* p, std::size_t oldSize, std::size_t newSize, bool prefault = false);
// Returns pages obtained from VmAllocate; size is their current size.
void VmFree(void* p, std::size_t size);

// Has the C library's heap (new, malloc) give every block of at least largeBlock bytes pages
// of its own, returned to the system when the block is freed. Without it the C library on
// Linux raises that bound each time a large block is freed, and every thread's arena keeps
// the freed blocks below it: a program freeing large buffers on several threads holds many
// times the memory it uses. Nothing where the heap returns large blocks anyway (Windows).
void ReturnLargeBlocks(std::size_t largeBlock);

}  // namespace plat
