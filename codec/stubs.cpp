// Definition of the stream allocation words, bound to the C run time. A request that finds
// no memory is counted with the kit heap's (kit::AllocationFailures), so that a caller can
// tell a stream that ended for want of memory from one whose data ends.
#include "codec/stubs.h"

#include <cstdlib>

#include "kit/memory.h"

namespace {
void* CountedMalloc(std::size_t n)
{
    void* p = std::malloc(n);
    if (!p && n)
        kit::CountAllocationFailure();
    return p;
}
void* CountedRealloc(void* p, std::size_t n)
{
    void* q = std::realloc(p, n);
    if (!q && n)
        kit::CountAllocationFailure();
    return q;
}
}  // namespace

extern "C" {
void* (*qsl_stub_malloc)(std::size_t) = CountedMalloc;
void* (*qsl_stub_relloc)(void*, std::size_t) = CountedRealloc;
void (*qsl_stub_free)(void*) = std::free;
}
