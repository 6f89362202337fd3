// Library start and stop, per-thread tasks and the library version.
#pragma once

#include "kit/memory.h"
#include "kit/processor.h"

#include <cstdint>

constexpr std::uint32_t QGS_LIBRARY_VERSION = 0x000310A0;

extern "C" {
std::uint32_t qgsGetLibraryVersion();
// Reference-counted start: the call that starts the library returns the status of the
// timer-resolution request (0 on success), any further call the new start count.
std::int32_t qgsInitializeLibrary();
void qgsCloseLibrary();
void qgsInitializeTask();
void qgsCloseTask();
// The heap for image buffers (zero-filled allocations), created on first use.
HQSLHEAP qgsGetImageGlobalHeap();
}

namespace kit {
// Start count and whether the calling thread has a task record (for tests).
std::int32_t LibraryStartCount();
std::int32_t TaskNesting();
}  // namespace kit
