// Memory layout of the kit heap's segments and blocks (shared by the heap and its tests).
//
// On 32-bit systems every field is a 32-bit word: the segment header is 80 bytes (twelve
// words, a 24-byte lock -- a CRITICAL_SECTION on Windows, a pthread mutex elsewhere -- and
// 8 reserved bytes), a block header 8 bytes, payloads multiples of 8. On 64-bit systems addresses take 64-bit words: a block header is 16
// bytes (size word, padding, preceding-block address) and payloads are multiples of 16,
// so that every payload is 16-byte aligned as C++ objects expect from operator new. The
// segment header follows the lock object's size: 128 bytes with the 40-byte
// CRITICAL_SECTION of 64-bit Windows, 160 bytes with the 64-byte lock room of POSIX
// builds.
#pragma once

#include "kit/heap/heap_poison.h"
#include "platform/sync.h"

#include <cstddef>
#include <cstdint>

namespace kit {
namespace heap {

struct SearchIndex;
struct Side;

struct Block
{
    std::uint32_t info;  // payload size / 4 in bits 0-27, flags above
#if UINTPTR_MAX > 0xFFFFFFFFu
    std::uint32_t pad;
#endif
    Block* prev;  // physically preceding block; for the anchor, the segment
};

struct Segment
{
    Segment* next;
    Segment* prev;
    Block* anchor;  // null in a large-block segment
    std::uint32_t freeBytes;
    std::uint32_t bound;   // largest-free estimate
    std::uint32_t growth;  // head
    Segment* tail;         // head
    std::uint32_t flags;   // head
    std::uint32_t size;
    std::uint32_t refs;  // head
    Segment* parent;
    void* parentBlock;
    alignas(plat::CriticalSection) unsigned char lock[sizeof(plat::CriticalSection)];
    // The 8 bytes after the lock: in the head the heap's side table (search index and quick
    // lists, see heap_quick.h); in an ordinary segment its slot in the search index.
    union
    {
        Side* side;
        std::uint32_t slot;
        unsigned char bytes[8];
    } aux;
};

constexpr std::uint32_t kMarker = 0x10000000;
constexpr std::uint32_t kAnchor = 0x20000000;
constexpr std::uint32_t kLast = 0x40000000;
constexpr std::uint32_t kFree = 0x80000000;
constexpr std::uint32_t kSizeMask = 0x0FFFFFFF;

// Block header and payload granule: 8 / 16 bytes.
constexpr std::uint32_t kBlockHeader = sizeof(Block);
constexpr std::uint32_t kGranule = kBlockHeader;
// Segment header: 80 on 32-bit Windows.
constexpr std::uint32_t kSegmentHeader = (sizeof(Segment) + kGranule - 1) / kGranule * kGranule;
// Header and anchor header (88 on 32-bit Windows): a fresh segment's anchor payload is
// its size minus this.
constexpr std::uint32_t kAnchorOverhead = kSegmentHeader + kBlockHeader;
// Payload the anchor keeps in reserve: the walk budget is free bytes minus this, and the
// anchor is split only when it has this much beyond the request.
constexpr std::uint32_t kAnchorReserve = 32;
// Overhead of a large-block segment (128 on 32-bit Windows): header, anchor header, the
// anchor's 32-byte payload and the block header.
constexpr std::uint32_t kLargeOverhead = kAnchorOverhead + kAnchorReserve + kBlockHeader;
// Margin added to a request for a growth segment (168 on 32-bit Windows).
constexpr std::uint32_t kGrowthMargin = kLargeOverhead + 40;
// A free block other than the anchor whose payload is below request + this is handed out
// whole (32 on 32-bit systems, 48 on 64-bit ones): a split must leave room for the free
// list links and some use.
constexpr std::uint32_t kWholeBelow = kBlockHeader == 8 ? 32 : 48;
// Requests at or above this cannot be described by a block header (28-bit size field).
constexpr std::uint32_t kMaxRequest = 0x3FFFE000;
constexpr std::uint32_t kDefaultSize = 65536;
constexpr std::uint32_t kPage = 4096;

static_assert(sizeof(void*) != 4 || (sizeof(plat::CriticalSection) == 24 && kSegmentHeader == 80),
              "a 32-bit segment header is 80 bytes with a 24-byte lock");
static_assert(sizeof(Segment::aux) == 8, "the header keeps 8 bytes after the lock");
static_assert(kAnchorOverhead % 16 == 0 || kGranule == 8, "payloads must be 16-byte aligned on 64-bit");

}  // namespace heap
}  // namespace kit

namespace kit {
namespace heap {

// The global heap when it exists, without creating it.
Segment* GlobalHeapIfAny();

HEAP_INTERNAL inline plat::CriticalSection* LockOf(Segment* s) { return reinterpret_cast<plat::CriticalSection*>(s->lock); }
HEAP_INTERNAL inline std::uint32_t PayloadOf(const Block* b) { return (b->info & kSizeMask) << 2; }
HEAP_INTERNAL inline char* DataOf(Block* b) { return reinterpret_cast<char*>(b) + kBlockHeader; }
HEAP_INTERNAL inline Block* HeaderOf(const void* p)
{
    return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p)) - kBlockHeader);
}
HEAP_INTERNAL inline Block* AnchorOf(Segment* s) { return reinterpret_cast<Block*>(reinterpret_cast<char*>(s) + kSegmentHeader); }
HEAP_INTERNAL inline Block* NextOf(Block* b) { return reinterpret_cast<Block*>(DataOf(b) + PayloadOf(b)); }
// A block that was handed out and not released: marked, neither free nor an anchor.
HEAP_INTERNAL inline bool IsHandedOut(const Block* b) { return (b->info & (kMarker | kAnchor | kFree)) == kMarker; }

}  // namespace heap
}  // namespace kit
