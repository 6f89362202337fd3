// The kit heaps: segment heaps with first-fit free lists, and the bump-pointer stack heap.
#pragma once

#include "kit/memory.h"

#include <cstdint>

struct QSLStackHeap;
typedef QSLStackHeap* HQSLSTACKHEAP;

constexpr std::uint32_t QSL_HEAP_NO_LOCK = 2;    // no critical section is created or entered
constexpr std::uint32_t QSL_HEAP_NO_DIALOG = 4;  // out of memory without hook: fail silently

// Answer of the out-of-memory hook: 0 or 6 (Yes) retries, anything else gives up.
typedef int (*QSLHeapNoMemoryHook)(std::uint32_t retry);

extern "C" {
// initialSize 0 means 64 KiB, growthSize 0 means 64 KiB; a parent heap supplies the
// segments' memory instead of the system.
HQSLHEAP qslHeapCreate(std::uint32_t initialSize, std::uint32_t growthSize, std::uint32_t dwFlags, HQSLHEAP parent);
void qslHeapDestroy(HQSLHEAP hHeap);
// Payload size of an allocated block, 0xFFFFFFFF for anything else.
std::uint32_t qslHeapGetLength(HQSLHEAP hHeap, const void* ptrMem);
void qslHeapLock(HQSLHEAP hHeap);
void qslHeapUnlock(HQSLHEAP hHeap);
std::uint32_t qslHeapGetGlobalFlag();
void qslHeapSetGlobalFlag(std::uint32_t dwFlags);
void qslHeapHookNoMemory(QSLHeapNoMemoryHook hook);
// Leak report of the blocks still allocated, at most maxLines block lines.
void qslHeapDump(HQSLHEAP hHeap, std::uint32_t maxLines);
// 0 when the segment chain is consistent, 1 otherwise.
int qslVerifyHeapChain(HQSLHEAP hHeap);
HQSLHEAP qslGetGlobalHeap();
void qslFreeGlobalHeap();

HQSLSTACKHEAP qslStackHeapCreate(std::uint32_t initialSize, std::uint32_t growthSize);
void qslStackHeapDestroy(HQSLSTACKHEAP hStack);
// 16-byte-aligned piece, or null when the system has no memory left.
void* qslStackHeapAllocate(HQSLSTACKHEAP hStack, std::uint32_t nSize);
// Releases ptrMem and everything allocated after it in the current chunk.
void qslStackHeapLeave(HQSLSTACKHEAP hStack, void* ptrMem);
void qslStackHeapFree(HQSLSTACKHEAP hStack);
}

namespace kit {
// Test hook for sweeps over allocation failure: from this call on, the nth kit-heap request
// (qslHeapAllocate, or qslHeapReallocate of a block) returns null at once, without the
// out-of-memory question or hook; n = 0 disarms it. It fires once, and counting stops there.
// Returns how many requests were counted since the previous call: fewer than n means the
// operation under test made no nth request, so a sweep over n is complete.
std::uint64_t HeapFailNth(std::uint64_t n);
// Blocks handed out by the global kit heap and not yet released (0 before its first use).
// Leak checkers that cannot see into the heap's segments compare it before and after a run.
std::uint64_t HeapLiveBlocks();
}  // namespace kit
