// Leak report and chain check of the kit heap; both survive a damaged heap.
#include "kit/heap/heap.h"

#include "kit/heap/heap_layout.h"
#include "kit/heap/heap_lock.h"
#include "platform/crash.h"
#include "platform/debugout.h"

#include <cstdio>

using namespace kit::heap;

namespace {

// Walks a heap's chain of segments, and the blocks inside each segment, to print blocks still in
// use or count live ones; the chain check follows the segment links alone. The dump and the chain
// check copy each header or link through Read before using it, so an unreadable address ends the
// walk instead of faulting. The live count follows pointers directly and needs an intact heap.
// Without a heap to look at, each of them returns at once.
template <class T>
bool Read(const void* p, T* out)
{
    return plat::SafeRead(p, out, sizeof(T));
}

void WriteBlockLine(Block* b, std::uint32_t payload)
{
    // The longest line, with 16 address digits, an 11-character size and 16 bytes at three
    // characters each, stays under 100 characters, so len cannot pass the end.
    char line[256];
    int len = std::snprintf(line, sizeof(line), "block %0*llXH (%d bytes) :", int(sizeof(void*) * 2),
                            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(DataOf(b))), int(payload));
    unsigned shown = payload < 16 ? payload : 16;
    for (unsigned i = 0; i < shown; ++i) {
        unsigned char byte;
        if (!plat::SafeRead(DataOf(b) + i, &byte, 1))
            break;
        len += std::snprintf(line + len, sizeof(line) - std::size_t(len), " %02X", byte);
    }
    std::snprintf(line + len, sizeof(line) - std::size_t(len), "\n");
    plat::DebugOutput(line);
}

}  // namespace

extern "C" {

void qslHeapDump(HQSLHEAP hHeap, std::uint32_t maxLines)
{
    Segment* heap = hHeap ? reinterpret_cast<Segment*>(hHeap) : GlobalHeapIfAny();
    if (!heap)
        return;
    std::uint32_t flags;
    if (!Read(&heap->flags, &flags))
        return;
    bool locking = !(flags & QSL_HEAP_NO_LOCK);
    if (locking)
        HeapEnter(heap);
    std::uint32_t lines = 0;
    for (Segment* s = heap; s && lines < maxLines;) {
        Block* b = AnchorOf(s);
        for (;;) {
            // The tests and the step to the next block all use this one checked copy of the
            // header.
            Block h;
            if (!Read(b, &h))
                goto done;
            if (!(h.info & kFree)) {
                if (lines == 0)
                    plat::DebugOutput("QSL の解放されていないメモリブロックがあります\n");
                // The size field counts units of four bytes: a field of 6 means a payload of 24
                // bytes.
                WriteBlockLine(b, (h.info & kSizeMask) << 2);
                if (++lines >= maxLines)
                    goto done;
            }
            if (h.info & kLast)
                break;
            b = reinterpret_cast<Block*>(DataOf(b) + ((h.info & kSizeMask) << 2));
        }
        if (!Read(&s->next, &s))
            break;
    }
done:
    if (locking)
        HeapLeave(heap);
}

// Returns 0 for a sound chain or no heap, and 1 for an unreadable link, a prev that does not name
// the predecessor, or a wrong tail. It takes no lock, so the chain must not change meanwhile.
int qslVerifyHeapChain(HQSLHEAP hHeap)
{
    Segment* heap = hHeap ? reinterpret_cast<Segment*>(hHeap) : GlobalHeapIfAny();
    if (!heap)
        return 0;
    Segment* s = heap;
    for (std::uint32_t steps = 0;; ++steps) {
        Segment* next;
        // The step limit ends the walk when the links form a ring whose back links agree.
        if (steps > 0x1000000 || !Read(&s->next, &next))
            return 1;
        if (!next)
            break;
        Segment* back;
        if (!Read(&next->prev, &back) || back != s)
            return 1;
        s = next;
    }
    // A lone segment has a null tail, as NewSegment and Unlink leave it, so it is not compared
    // with s.
    if (s == heap)
        return 0;
    Segment* tail;
    if (!Read(&heap->tail, &tail))
        return 1;
    return tail == s ? 0 : 1;
}

}  // extern "C"

HEAP_INTERNAL std::uint64_t kit::HeapLiveBlocks()
{
    Segment* heap = GlobalHeapIfAny();
    if (!heap)
        return 0;
    bool locking = !(heap->flags & QSL_HEAP_NO_LOCK);
    if (locking)
        HeapEnter(heap);
    std::uint64_t live = 0;
    for (Segment* s = heap; s; s = s->next) {
        for (Block* b = AnchorOf(s);; b = NextOf(b)) {
            if (IsHandedOut(b))
                ++live;
            // Tested after counting, so the last block is counted too and NextOf is not applied to
            // it.
            if (b->info & kLast)
                break;
        }
    }
    if (locking)
        HeapLeave(heap);
    return live;
}
