// The stack heap: 16-byte-aligned pieces by bumping a pointer, released in bulk.
#include "kit/heap/heap.h"

#include "kit/heap/heap_poison.h"
#include "platform/vmem.h"

#include <cstdint>

// Hands out pieces by advancing used through a chunk of pages that starts with this header. The
// first chunk doubles as the heap handle: its next leads to the extra chunks and its current names
// the one being filled. When a piece does not fit, a new chunk becomes current and the old one's
// remainder stays unused until a bulk free. Leaving rolls back within the current chunk, freeing
// drops the extra chunks, and destroying drops the first one too. Nothing is locked, so two
// threads must not use one heap at once.
struct QSLStackHeap
{
    QSLStackHeap* next;
    QSLStackHeap* current;  // first chunk only
    std::uint32_t growth;
    char* dataStart;
    std::uint32_t capacity;
    std::uint32_t used;
    unsigned char reserved[8];
};

namespace {

// 32 bytes on 32-bit systems, 48 on 64-bit ones; data stays 16-byte aligned.
constexpr std::uint32_t kChunkHeader = (sizeof(QSLStackHeap) + 15) & ~std::uint32_t(15);
constexpr std::uint64_t kMaxChunk = 0x40000000;

QSLStackHeap* NewChunk(std::uint64_t size, std::uint32_t growth)
{
    // The 64-bit sum keeps a size near 4 GB from wrapping to a small one. A size of 1 becomes
    // 4096; 0x3FFFF001 becomes 0x40000000 and is refused.
    size = (size + 4095) & ~std::uint64_t(4095);
    if (size >= kMaxChunk)
        return nullptr;
    void* mem = plat::VmAllocate(std::size_t(size));
    if (!mem)
        return nullptr;
    kit::heap::RegisterRoot(mem, std::size_t(size));
    QSLStackHeap* c = static_cast<QSLStackHeap*>(mem);
    c->next = nullptr;
    c->current = c;
    c->growth = growth;
    c->dataStart = static_cast<char*>(mem) + kChunkHeader;
    c->capacity = std::uint32_t(size) - kChunkHeader;
    c->used = 0;
    kit::heap::Poison(c->dataStart, c->capacity);
    return c;
}

void ReturnChunk(QSLStackHeap* c)
{
    // NewChunk split the page-rounded size into header and capacity, so their sum is the size that
    // was mapped.
    std::size_t size = c->capacity + kChunkHeader;
    kit::heap::UnregisterRoot(c, size);
    kit::heap::Unpoison(c, size);
    plat::VmFree(c, size);
}

}  // namespace

extern "C" {

HQSLSTACKHEAP qslStackHeapCreate(std::uint32_t initialSize, std::uint32_t growthSize)
{
    return NewChunk(initialSize ? initialSize : 65536, growthSize ? growthSize : 65536);
}

void qslStackHeapDestroy(HQSLSTACKHEAP hStack)
{
    if (!hStack)
        return;
    qslStackHeapFree(hStack);
    ReturnChunk(hStack);
}

// A size of 0 does not advance used, so the next piece can get the same address.
void* qslStackHeapAllocate(HQSLSTACKHEAP hStack, std::uint32_t nSize)
{
    if (!hStack || nSize > kMaxChunk)
        return nullptr;
    std::uint32_t n = (nSize + 15) & ~std::uint32_t(15);
    QSLStackHeap* cur = hStack->current;
    while (std::uint64_t(cur->used) + n > cur->capacity) {
        std::uint64_t want = std::uint64_t(n) + kChunkHeader;
        // With a growth of 65536, a piece of 70000 bytes needs 70048 with the 64-bit header, which
        // NewChunk rounds up to 73728.
        QSLStackHeap* c = NewChunk(want > hStack->growth ? want : hStack->growth, hStack->growth);
        if (!c)
            return nullptr;
        c->next = cur->next;
        cur->next = c;
        hStack->current = c;
        cur = c;
    }
    char* p = cur->dataStart + cur->used;
    cur->used += n;
    // Opens just the bytes asked for; the padding up to n stays poisoned.
    kit::heap::Unpoison(p, nSize);
    return p;
}

// Releases ptrMem and the pieces after it in the current chunk: pieces of 20 and 40 bytes bring
// used to 80, and leaving the second sets it back to 32. A pointer into an older chunk changes
// nothing.
void qslStackHeapLeave(HQSLSTACKHEAP hStack, void* ptrMem)
{
    if (!hStack)
        return;
    QSLStackHeap* cur = hStack->current;
    char* p = static_cast<char*>(ptrMem);
    if (p >= cur->dataStart && p < cur->dataStart + cur->used && !(reinterpret_cast<std::uintptr_t>(p) & 15)) {
        kit::heap::Poison(p, cur->used - std::uint32_t(p - cur->dataStart));
        cur->used = std::uint32_t(p - cur->dataStart);
    }
}

void qslStackHeapFree(HQSLSTACKHEAP hStack)
{
    if (!hStack)
        return;
    for (QSLStackHeap* c = hStack->next; c;) {
        // Read first, because c lies in the pages about to be freed.
        QSLStackHeap* next = c->next;
        ReturnChunk(c);
        c = next;
    }
    hStack->next = nullptr;
    hStack->current = hStack;
    kit::heap::Poison(hStack->dataStart, hStack->used);
    hStack->used = 0;
}

}  // extern "C"
