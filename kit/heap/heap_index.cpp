// Building and releasing the kit heap's search index (see heap_index.h).
#include "kit/heap/heap_index.h"

#include <cstdlib>

namespace kit {
namespace heap {

HEAP_INTERNAL SearchIndex* IndexBuild(Segment* heap)
{
    Side* side = SideOf(heap);
    if (!side || side->indexBarred)
        return nullptr;
    std::uint32_t count = 0;
    for (Segment* s = heap->next; s && s->anchor; s = s->next)
        ++count;
    // Room in front for at least as many insertions as there are segments, so that a
    // rebuild is paid for by the insertions before it.
    std::uint32_t cap = 64;
    while (cap < 2 * count + 64)
        cap *= 2;
    std::size_t bytes = sizeof(SearchIndex) + sizeof(Segment*) * cap + sizeof(std::uint32_t) * 3 * cap;
    void* mem = std::malloc(bytes);
    IndexFree(heap);
    if (!mem)
        return nullptr;
    SearchIndex* x = static_cast<SearchIndex*>(mem);
    x->cap = cap;
    x->lo = cap - count;
    x->seg = reinterpret_cast<Segment**>(x + 1);
    x->max = reinterpret_cast<std::uint32_t*>(x->seg + cap);
    x->failed = x->max + 2 * cap;
    x->headFailed = 0;
    for (std::uint32_t k = 0; k < cap; ++k)
        x->failed[k] = 0;
    std::uint32_t i = 0;
    for (; i < x->lo; ++i) {
        x->seg[i] = nullptr;
        x->max[cap + i] = 0;
    }
    for (Segment* s = heap->next; s && s->anchor; s = s->next, ++i) {
        x->seg[i] = s;
        s->aux.slot = i;
        x->max[cap + i] = s->bound;
    }
    x->max[0] = 0;
    for (std::uint32_t k = cap - 1; k; --k)
        x->max[k] = x->max[2 * k] > x->max[2 * k + 1] ? x->max[2 * k] : x->max[2 * k + 1];
    side->index = x;
    return x;
}

void IndexFree(Segment* heap)
{
    if (Side* side = SideOf(heap)) {
        std::free(side->index);
        side->index = nullptr;
    }
}

void IndexAllow(Segment* heap, bool allowed)
{
    IndexFree(heap);
    if (Side* side = SideOf(heap))
        side->indexBarred = !allowed;
}

}  // namespace heap
}  // namespace kit
