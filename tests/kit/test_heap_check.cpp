// Structural check of a kit heap used by the heap tests: links, sizes, counters, lists.
#include "heap_check.h"

#include "kit/heap/heap_bins.h"
#include "kit/heap/heap_quick.h"

#include <map>

#include <set>
#include <sstream>

using namespace kit::heap;

namespace heaptest {

// Walks the segment chain from the head and each segment's blocks in address order, gathering
// which blocks are live, free or parked. That walk is the reference: each ordinary segment's free
// list is compared with it at once, the head's quick lists and size bins after the chain is done.
// Broken rules are appended as text lines, so an empty result means that nothing was found wrong.
// Counts go to the shape if the caller passes one, even when errors were found.
HEAP_INTERNAL std::string CheckHeap(HQSLHEAP h, HeapShape* shape)
{
    std::ostringstream err;
    HeapShape sh;
    Segment* head = Seg(h);
    Segment* last = head;
    bool seenLarge = false;
    std::set<Block*> parked;
    // Null here means the bins are switched off; nothing is then collected for them, and the last
    // pass demands that they be empty.
    Side* bins = BinsOf(head);
    std::map<Block*, Segment*> binned;  // free blocks the size bins must hold
    for (Segment* s = head; s; s = s->next) {
        ++sh.segments;
        // Here last still names the segment of the previous round, since it is updated only
        // afterwards.
        if (s != head && s->prev != last)
            err << "segment " << s << " has a wrong predecessor\n";
        last = s;
        bool large = s->anchor == nullptr;
        if (s == head && large)
            err << "head without anchor\n";
        // The comma keeps both updates in the one branch, so the else below still pairs with this
        // test.
        if (large)
            ++sh.largeSegments, seenLarge = true;
        else if (seenLarge)
            err << "ordinary segment after a large one\n";
        Block* a = AnchorOf(s);
        if (!large && s->anchor != a)
            err << "anchor field wrong\n";
        // An anchor has no block before it, so its back link holds the segment's address instead.
        if (a->prev != reinterpret_cast<Block*>(s))
            err << "anchor does not name its segment\n";
        std::uint64_t freeSum = 0;
        std::set<Block*> freeBlocks;
        Block* before = nullptr;
        int allocated = 0;
        int parkedHere = 0;
        char* end = reinterpret_cast<char*>(s) + s->size;
        // No loop condition: the walk ends at the block flagged last, or at one that overruns the
        // segment.
        for (Block* b = a;; b = NextOf(b)) {
            if (!(b->info & kMarker) && !IsParked(b))
                err << "block without marker\n";
            if (b != a && b->prev != before)
                err << "block " << b << " has a wrong preceding link\n";
            // The conversion to bool matters: the raw masked bit need not equal 1, so comparing it
            // with a truth value directly could fail.
            if ((b == a) != bool(b->info & kAnchor))
                err << "anchor bit misplaced\n";
            // Tested before the free bit, so a parked block counts neither as live nor towards the
            // segment's free bytes.
            if (IsParked(b)) {
                ++parkedHere;
                ++sh.parkedBlocks;
                parked.insert(b);
                if (b == a || large)
                    err << "parked block " << b << " is an anchor or in a large segment\n";
            } else if (b->info & kFree) {
                freeSum += PayloadOf(b);
                freeBlocks.insert(b);
                if (bins && BinTracked(s, b, PayloadOf(b)))
                    binned[b] = s;
                if (before && before != a && IsFreeBlock(before))
                    err << "two free neighbours not merged\n";
                // The anchor must itself be free in an ordinary segment, as the free list starts
                // with it, so a free block behind it is always a missed merge.
                if (before == a && b != a)
                    err << "free block right after the anchor not merged\n";
            } else {
                ++allocated;
                ++sh.liveBlocks;
                sh.liveBytes += PayloadOf(b);
            }
            if (PayloadOf(b) % kGranule)
                err << "payload not granular\n";
            before = b;
            // Leaving here keeps the walk from following a bad size out of the segment.
            if (DataOf(b) + PayloadOf(b) > end) {
                err << "block runs past its segment\n";
                break;
            }
            if (b->info & kLast) {
                if (DataOf(b) + PayloadOf(b) != end)
                    err << "last block does not end the segment\n";
                break;
            }
        }
        if (freeSum != s->freeBytes)
            err << "free bytes " << s->freeBytes << " but blocks sum to " << freeSum << "\n";
        if (!large) {
            std::set<Block*> listed;
            Block* p = nullptr;
            // The links lie in the free block's own payload: word 0 is the previous block, word 1
            // the next.
            for (Block* b = a; b; b = reinterpret_cast<Block**>(DataOf(b))[1]) {
                if (reinterpret_cast<Block**>(DataOf(b))[0] != p)
                    err << "free list back link wrong\n";
                // A failed insert means the block was already visited; without the break a cycle
                // would never end.
                if (!listed.insert(b).second) {
                    err << "free list loops\n";
                    break;
                }
                p = b;
            }
            if (listed != freeBlocks)
                err << "free list differs from the free blocks\n";
            if (s != head && allocated == 0 && parkedHere == 0)
                ++sh.emptyOrdinary;
        } else if (allocated != 1) {
            err << "large segment with " << allocated << " blocks\n";
        }
    }
    // With a single segment the tail must be null; otherwise it names the last one walked.
    if (last == head ? head->tail != nullptr : head->tail != last)
        err << "tail pointer wrong\n";
    // Every parked block is on the list of its payload size, once, and the lists hold
    // nothing else; their total is the recorded one.
    std::set<Block*> listed;
    std::uint64_t parkedBytes = 0;
    // Without side data nothing gets listed, so any parked block is reported by the comparison
    // after this.
    if (Side* side = SideOf(head)) {
        for (std::uint32_t c = 0; c < kQuickClasses; ++c) {
            Block* p = nullptr;
            for (Block* b = side->quick[c]; b; p = b, b = QuickNext(b)) {
                if (p && QuickPrev(b) != p)  // a list's first block keeps no back link
                    err << "quick list back link wrong\n";
                if (!listed.insert(b).second) {
                    err << "quick list loops\n";
                    break;
                }
                // List c holds payloads of exactly c granules, so list 3 takes only blocks of
                // three granules.
                if (!parked.count(b))
                    err << "quick list names a block that is not parked in the chain\n";
                else if (PayloadOf(b) != c * kGranule)
                    err << "parked block on the list of another size\n";
                parkedBytes += PayloadOf(b);
            }
        }
        if (parkedBytes != side->quickBytes)
            err << "quick lists hold " << parkedBytes << " bytes, recorded " << side->quickBytes << "\n";
        if (side->quickBytes > kQuickBytes)
            err << "quick lists beyond their bound\n";
    }
    if (listed != parked)
        err << "parked blocks missing from the quick lists\n";
    // Every free block the size bins track is in the bin of its size class once, naming its
    // segment; the bins hold nothing else, and a class's bit is set when its bin holds any.
    if (Side* side = SideOf(head)) {
        // Shared by all classes, so a block found in two different bins is caught as well as a
        // loop in one.
        std::set<Block*> inBins;
        for (std::uint32_t c = 0; c < kBinClasses; ++c) {
            // The map has 64 classes to a word: class 70 is bit 6 of word 1.
            bool bit = (side->binMap[c / 64] >> (c % 64)) & 1;
            if (!bins && (side->bins[c] || bit))
                err << "bins hold blocks while switched off\n";
            if (bool(side->bins[c]) != bit)
                err << "bin bit " << c << " does not match its bin\n";
            if (!bins)
                continue;
            Block* p = nullptr;
            for (Block* b = side->bins[c]; b; p = b, b = BinNext(b)) {
                if (p && BinPrev(b) != p)  // a bin's first block keeps no back link
                    err << "bin back link wrong\n";
                if (!inBins.insert(b).second) {
                    err << "bin loops or a block is in two bins\n";
                    break;
                }
                auto it = binned.find(b);
                if (it == binned.end())
                    err << "bin names a block that is not a binned free block\n";
                else if (BinSegment(b) != it->second)
                    err << "binned block names the wrong segment\n";
                else if (BinClassOf(PayloadOf(b)) != c)
                    err << "block of payload " << PayloadOf(b) << " in bin " << c << "\n";
            }
        }
        // Comparing counts is enough: foreign and repeated blocks were reported above, so a
        // shortfall means a free block is missing from its bin.
        if (bins && inBins.size() != binned.size())
            err << binned.size() << " free blocks to bin, the bins hold " << inBins.size() << "\n";
    }
    if (shape)
        *shape = sh;
    return err.str();
}

}  // namespace heaptest
