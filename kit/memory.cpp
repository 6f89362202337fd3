// The count of kit-heap requests that found no memory.
#include "kit/memory.h"

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_failures{0};
}  // namespace

std::uint64_t kit::AllocationFailures() { return g_failures.load(std::memory_order_relaxed); }

void kit::CountAllocationFailure() { g_failures.fetch_add(1, std::memory_order_relaxed); }
