// Large blocks that grow and shrink with their pages: no copy, the system's refusal
// answered by a move, and growth into pages the heap parked earlier.
#include "heap_check.h"

#include "kit/heap/heap_cache.h"

#include "platform/fault.h"
#include "platform/ui.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kit::heap;
using heaptest::CheckHeap;
using heaptest::HeapShape;

namespace {

constexpr std::uint32_t kMiB = 1u << 20;

// The length of a large block whose segment was sized for a request of n bytes.
std::uint32_t LargeLength(std::uint32_t n) { return (n + kLargeOverhead + kPage - 1) / kPage * kPage - kLargeOverhead; }

using testutil::FirstDamaged;
using testutil::FirstNonZero;

int AskFails(const char*, const char*, plat::Buttons)
{
    ADD_FAILURE() << "the heap asked the user";
    return plat::kAnswerNo;
}
const plat::UiHooks kNoQuestions = {AskFails, nullptr};

struct LargeFixture : ::testing::Test
{
    HQSLHEAP heap = nullptr;
    void SetUp() override
    {
        plat::SetUiHooks(&kNoQuestions);
        heap = qslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(heap, nullptr);
    }
    void TearDown() override
    {
        plat::FaultReset();
        qslHeapHookNoMemory(nullptr);
        qslHeapSetGlobalFlag(0);
        plat::SetUiHooks(nullptr);
        if (heap) {
            EXPECT_EQ(CheckHeap(heap), "");
            qslHeapDestroy(heap);
        }
    }
};

}  // namespace

// Growth without new segments: with every request for new pages refused, a large block
// still grows (the system extends or remaps its own pages), keeps its bytes, reads zero
// beyond them with the zero-fill flag, and the chain around it follows if it moved.
TEST_F(LargeFixture, LargeBlockGrowsWithoutNewPagesOrACopy)
{
    const std::uint32_t first = 2 * kMiB, second = 2 * kMiB + kMiB * 3 / 4, third = 6 * kMiB;
    auto* a = static_cast<unsigned char*>(qslHeapAllocate(heap, first, 0));
    auto* neighbour = static_cast<unsigned char*>(qslHeapAllocate(heap, 40000, 0));  // the next large segment
    ASSERT_NE(a, nullptr);
    ASSERT_NE(neighbour, nullptr);
    testutil::FillPattern(a, first);
    std::memset(neighbour, 0x5A, 40000);

    // Within half the block's size again, so that the pages also grow in place where the
    // system cannot remap them (the address space held back behind them).
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    qslHeapSetGlobalFlag(QSL_HEAP_NO_DIALOG);
    auto* b = static_cast<unsigned char*>(qslHeapReallocate(heap, a, second, QSL_HEAP_ZERO_INIT));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, b), LargeLength(second));
    EXPECT_EQ(FirstDamaged(b, first), first);
    EXPECT_EQ(FirstNonZero(b, first, second), second);
    EXPECT_EQ(CheckHeap(heap), "");
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    plat::FaultReset();

    testutil::FillPattern(b, second);
    auto* c = static_cast<unsigned char*>(qslHeapReallocate(heap, b, third, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, c), LargeLength(third));
    EXPECT_EQ(FirstDamaged(c, second), second);
    EXPECT_EQ(neighbour[39999], 0x5A);
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.largeSegments, 2);
    EXPECT_EQ(shape.liveBlocks, 2);
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);

    // The neighbour, now maybe the tail behind a moved segment, is released normally.
    qslHeapFree(heap, neighbour, 0);
    qslHeapFree(heap, c, 0);
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.largeSegments, 0);
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
}

// Shrinking: a large block gives back the pages beyond its new size when that frees a
// quarter of its segment (length of a fresh block of that size), keeps
// them otherwise, and still moves into the ordinary segments when it becomes small.
// Pages given back come back as zeros when the block grows again.
TEST_F(LargeFixture, LargeBlockShrinksInPlaceAndRegrowsWithZeros)
{
    const std::uint32_t size = 8 * kMiB;
    auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, size, 0));
    ASSERT_NE(p, nullptr);
    testutil::FillPattern(p, size);

    enum Place
    {
        Kept,      // same address, same length
        Resized,   // pages given back (a system that remaps may also move them)
        Moved      // into an ordinary segment
    };
    struct Step
    {
        std::uint32_t to;
        Place place;
        std::uint32_t length;  // 0: unchanged
    };
    const std::uint32_t before = qslHeapGetLength(heap, p);
    const Step steps[] = {
        {size - kMiB, Kept, 0},                                  // frees less than a quarter
        {3 * kMiB + 100, Resized, LargeLength(3 * kMiB + 100)},  //
        {3 * kMiB - 5000, Kept, 0},                              // a few pages less
        {2000, Moved, 2000},                                     // small
    };
    std::uint32_t expectLength = before;
    for (const Step& s : steps) {
        auto* q = static_cast<unsigned char*>(qslHeapReallocate(heap, p, s.to, 0));
        ASSERT_NE(q, nullptr) << s.to;
        if (s.place != Resized) {
            EXPECT_EQ(q == p, s.place == Kept) << s.to;
        }
        if (s.length)
            expectLength = s.length;
        EXPECT_EQ(qslHeapGetLength(heap, q), expectLength) << s.to;
        EXPECT_EQ(FirstDamaged(q, s.to), s.to);
        EXPECT_EQ(CheckHeap(heap), "") << s.to;
        p = q;
    }
    qslHeapFree(heap, p, 0);

    // Given back, then grown again: the returning pages read as zero with the flag.
    p = static_cast<unsigned char*>(qslHeapAllocate(heap, 4 * kMiB, 0));
    ASSERT_NE(p, nullptr);
    testutil::FillPattern(p, 4 * kMiB);
    p = static_cast<unsigned char*>(qslHeapReallocate(heap, p, 2 * kMiB, 0));
    ASSERT_NE(p, nullptr);
    const std::uint32_t shrunk = qslHeapGetLength(heap, p);
    ASSERT_EQ(shrunk, LargeLength(2 * kMiB));
    p = static_cast<unsigned char*>(qslHeapReallocate(heap, p, 4 * kMiB, QSL_HEAP_ZERO_INIT));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(FirstDamaged(p, shrunk), shrunk);
    EXPECT_EQ(FirstNonZero(p, shrunk, 4 * kMiB), 4 * kMiB);
    qslHeapFree(heap, p, 0);
}

// When the system declines to resize, growth moves the block as before (a new segment and
// a copy); when it has no pages at all, the out-of-memory answers apply and the block is
// left as it was.
TEST_F(LargeFixture, RefusedResizeMovesOrFailsLeavingTheBlock)
{
    const std::uint32_t size = 3 * kMiB;
    auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, size, 0));
    ASSERT_NE(p, nullptr);
    testutil::FillPattern(p, size);

    plat::FaultFailNth(plat::FaultOp::VirtualResize, 1);
    auto* q = static_cast<unsigned char*>(qslHeapReallocate(heap, p, 5 * kMiB, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, q), LargeLength(5 * kMiB));
    EXPECT_EQ(FirstDamaged(q, size), size);
    EXPECT_EQ(CheckHeap(heap), "");

    static std::vector<std::uint32_t> calls;
    calls.clear();
    qslHeapHookNoMemory([](std::uint32_t r) {
        calls.push_back(r);
        return plat::kAnswerNo;
    });
    plat::FaultFailFrom(plat::FaultOp::VirtualResize, 1);
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    const std::uint32_t length = qslHeapGetLength(heap, q);
    EXPECT_EQ(qslHeapReallocate(heap, q, 9 * kMiB, 0), nullptr);
    EXPECT_EQ(calls, std::vector<std::uint32_t>{0});
    EXPECT_EQ(qslHeapGetLength(heap, q), length);
    EXPECT_EQ(FirstDamaged(q, size), size);
    // A shrink the system declines leaves the block whole.
    EXPECT_EQ(qslHeapReallocate(heap, q, kMiB + 1, 0), q);
    EXPECT_EQ(qslHeapGetLength(heap, q), length);
    EXPECT_EQ(FirstDamaged(q, kMiB + 1), kMiB + 1);
    plat::FaultReset();
    qslHeapFree(heap, q, 0);
}

// A large block growing past the size kept by pages takes pages this heap parked earlier
// (up to kGrowTake times what it needs) without asking the system, keeps its bytes, has the
// whole segment as its length, and clears what the earlier block left with the flag (the
// sanitizer keeps the bytes beyond the request out of reach).
// Another heap never receives them.
TEST_F(LargeFixture, GrowthTakesParkedPagesOfItsOwnHeap)
{
    const std::uint32_t parkedSize = 12 * kMiB;
    auto* big = static_cast<unsigned char*>(qslHeapAllocate(heap, parkedSize, 0));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xC3, parkedSize);
    const std::uint32_t bigLength = qslHeapGetLength(heap, big);
    qslHeapFree(heap, big, 0);

    const std::uint32_t start = kCacheMaxSegment - 64 * 1024, grown = kCacheMaxSegment + 4096;
    HQSLHEAP other = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(other, nullptr);
    auto* o = static_cast<unsigned char*>(qslHeapAllocate(other, start, 0));
    auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, start, 0));
    ASSERT_NE(o, nullptr);
    ASSERT_NE(p, nullptr);
    testutil::FillPattern(p, start);

    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    plat::FaultFailFrom(plat::FaultOp::VirtualResize, 1);
    qslHeapSetGlobalFlag(QSL_HEAP_NO_DIALOG);
    EXPECT_EQ(qslHeapReallocate(other, o, grown, 0), nullptr);  // nothing parked for it
    auto* q = static_cast<unsigned char*>(qslHeapReallocate(heap, p, grown, QSL_HEAP_ZERO_INIT));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, q), bigLength);
    EXPECT_EQ(FirstDamaged(q, start), start);
    EXPECT_EQ(FirstNonZero(q, start, grown), grown);
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.largeSegments, 1);
    plat::FaultReset();
    qslHeapFree(heap, q, 0);
    qslHeapFree(other, o, 0);
    EXPECT_EQ(CheckHeap(other), "");
    qslHeapDestroy(other);
}
