// Reserve of released system segments: pages the kit heaps hand back are kept a while for
// the next segment of the same heap, instead of being unmapped and faulted again.
//
// Policy and bound: a segment of a heap without parent that leaves its chain (a freed
// large block's segment, the second empty ordinary segment) is parked here when it is at
// most kCacheMaxParked bytes and the reserve then holds at most the larger of kCacheBytes
// and the most bytes that the heaps' chains ever held at once, over all heaps; otherwise
// its pages go back to the system at once. A new segment of the same heap takes a parked
// one of at least the size it needs and at most CacheSlack(size) more (the smallest such
// size first, most recent first within a size): a large block may so receive up to an
// eighth (at least one page) more than its own segment would give it, which its length
// shows, as with any large-block segment. A large block growing past kCacheMaxSegment
// by reallocation may take a parked segment of up to kGrowTake times the size it needs
// (moving into pages already present costs one copy of the block, where new pages cost a
// fault or a clearing each); its length then shows the whole segment, and the pages it
// takes were resident already, so the process holds no more than before. Destroying a
// heap returns all of its parked segments. The chain, the blocks and every length a
// caller sees otherwise are unchanged: only the moment pages return to the system moves.
// A process whose kit heaps once held M bytes keeps at most max(kCacheBytes, M) bytes
// parked beyond what its heaps use, so its heap pages never exceed twice its peak; a heap
// that shrinks and grows again, the common case, reuses them instead of unmapping them
// (which flushes every processor's address translations) and faulting them in again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {
namespace heap {

struct Segment;

constexpr std::size_t kCacheBytes = std::size_t(32) << 20;
// Segments up to this size are kept by size in pages; larger ones in one list.
constexpr std::uint32_t kCacheMaxSegment = 1u << 20;
// The largest segment that is parked at all.
constexpr std::uint32_t kCacheMaxParked = std::uint32_t(kCacheBytes);
// How many times the segment it needs a large block growing past kCacheMaxSegment may take.
constexpr std::uint32_t kGrowTake = 16;
// How many bytes a reused segment may exceed the size asked for: an eighth, at least a page.
constexpr std::uint32_t CacheSlack(std::uint32_t size) { return size / 8 < 4096 ? 4096 : (size / 8) & ~std::uint32_t(4095); }

// The pages [mem, mem + size) of heap's released segment leave the heaps' chains and are
// parked; false when they do not fit the bound (the caller returns them to the system).
bool CachePark(const Segment* heap, void* mem, std::uint32_t size);
// A parked segment of heap of size to most bytes (most below size: size +
// CacheSlack(size)), the smallest such size first, counted in use again; its old
// contents left, its size in *got; or null.
void* CacheTake(const Segment* heap, std::uint32_t size, std::uint32_t* got, std::uint32_t most = 0);
// Bytes of system segments entering (positive) or leaving (negative) the heaps' chains
// other than through CachePark and CacheTake.
void CacheNoteInUse(std::int64_t delta);
// Returns every segment parked for heap to the system.
void CacheDrop(const Segment* heap);

}  // namespace heap
}  // namespace kit
