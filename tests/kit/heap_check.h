// Test helper: walks a kit heap and checks every structural invariant of its segments.
#pragma once

#include "kit/heap/heap.h"
#include "kit/heap/heap_layout.h"

#include <string>

namespace heaptest {

struct HeapShape
{
    int segments = 0;       // the head included
    int largeSegments = 0;  // segments holding one large block
    int emptyOrdinary = 0;  // ordinary segments other than the head with nothing allocated
    int liveBlocks = 0;
    std::uint64_t liveBytes = 0;
    int parkedBlocks = 0;  // released blocks held on the quick lists
};

// Empty string when the heap is consistent, otherwise what is wrong.
std::string CheckHeap(HQSLHEAP h, HeapShape* shape = nullptr);

inline kit::heap::Segment* Seg(HQSLHEAP h) { return reinterpret_cast<kit::heap::Segment*>(h); }

}  // namespace heaptest
