// Kit heap: block carving, large segments, release, reallocation, out-of-memory answers,
// leak report and the stack heap, checked against the heap's own layout constants.
#include "heap_check.h"

#include "kit/heap/heap_quick.h"

#include "platform/crash.h"
#include "platform/debugout.h"
#include "platform/fault.h"
#include "platform/ui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

using namespace kit::heap;
using heaptest::CheckHeap;
using heaptest::HeapShape;
using heaptest::Seg;

namespace {

std::uint32_t Round(std::uint32_t n) { return (n ? (n + kGranule - 1) : kGranule) / kGranule * kGranule; }

// These tests pin the first-fit layer (carving, merging, segment order and release), so
// their heap releases every block at once; the quick lists in front of it are tested on
// their own below.
struct HeapFixture : ::testing::Test
{
    HQSLHEAP heap = nullptr;
    void SetUp() override
    {
        heap = qslHeapCreate(0, 0, 0, nullptr);
        if (heap)
            QuickAllow(Seg(heap), false);
    }
    void TearDown() override
    {
        plat::FaultReset();
        qslHeapHookNoMemory(nullptr);
        qslHeapSetGlobalFlag(0);
        plat::SetUiHooks(nullptr);
        if (heap)
            qslHeapDestroy(heap);
    }
};

// Any question to the user during a test is a failure.
int AskFails(const char*, const char*, plat::Buttons)
{
    ADD_FAILURE() << "the heap asked the user";
    return plat::kAnswerNo;
}
const plat::UiHooks kNoQuestions = {AskFails, nullptr};

}  // namespace

TEST_F(HeapFixture, CarvesFromTheEndOfTheHeadSegment)
{
    ASSERT_NE(heap, nullptr);
    Segment* head = Seg(heap);
    EXPECT_EQ(head->size, 65536u);
    EXPECT_EQ(head->freeBytes, 65536u - kAnchorOverhead);

    char* p = static_cast<char*>(qslHeapAllocate(heap, 100, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, p), Round(100));
    EXPECT_EQ(p + Round(100), reinterpret_cast<char*>(head) + 65536);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kGranule, 0u);

    void* z = qslHeapAllocate(heap, 0, 0);
    EXPECT_EQ(qslHeapGetLength(heap, z), kGranule);
    EXPECT_EQ(static_cast<char*>(z) + kGranule + kBlockHeader, p);
    EXPECT_EQ(CheckHeap(heap), "");

    qslHeapFree(heap, p, 0);
    qslHeapFree(heap, z, 0);
    EXPECT_EQ(head->freeBytes, 65536u - kAnchorOverhead);
    EXPECT_EQ(qslHeapGetLength(heap, p), 0xFFFFFFFFu);
    EXPECT_EQ(qslHeapGetLength(heap, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(qslHeapGetLength(heap, reinterpret_cast<char*>(head) + kAnchorOverhead + 1), 0xFFFFFFFFu);
    EXPECT_EQ(CheckHeap(heap), "");
}

TEST_F(HeapFixture, HalfAGrowthStepGetsASegmentOfItsOwn)
{
    Segment* head = Seg(heap);
    void* big = qslHeapAllocate(heap, 32768, 0);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(head->tail, nullptr);
    std::uint32_t segSize = (32768 + kLargeOverhead + 4095) / 4096 * 4096;
    EXPECT_EQ(head->tail->size, segSize);  // 36864 with 32-bit Windows constants
    EXPECT_EQ(head->tail->anchor, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, big), segSize - kLargeOverhead);  // 36736 there
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapFree(heap, big, 0);
    EXPECT_EQ(head->tail, nullptr);
    EXPECT_EQ(head->next, nullptr);

    // Just below half a step: served from the ordinary segments.
    void* below = qslHeapAllocate(heap, 32768 - kGranule, 0);
    ASSERT_NE(below, nullptr);
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.largeSegments, 0);
    qslHeapFree(heap, below, 0);
}

TEST_F(HeapFixture, ReleasingNullOrTwiceChangesNothing)
{
    void* a = qslHeapAllocate(heap, 40, 0);
    void* b = qslHeapAllocate(heap, 40, 0);
    void* c = qslHeapAllocate(heap, 40, 0);
    qslHeapFree(heap, b, 0);
    qslHeapFree(heap, a, 0);  // merges into b's free block: its header goes stale
    // Copied through the kernel: in sanitized builds the heap's free memory is poisoned.
    std::vector<char> before(65536), after(65536);
    ASSERT_TRUE(plat::SafeRead(Seg(heap), before.data(), before.size()));
    qslHeapFree(heap, nullptr, 0);
    qslHeapFree(heap, a, 0);
    qslHeapFree(heap, b, 0);
    ASSERT_TRUE(plat::SafeRead(Seg(heap), after.data(), after.size()));
    EXPECT_TRUE(before == after);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapFree(heap, c, 0);
    EXPECT_EQ(Seg(heap)->freeBytes, 65536u - kAnchorOverhead);
}

TEST_F(HeapFixture, ReallocationKeepsTheBlockWhereItCan)
{
    // Null allocates; the same rounded size keeps the address.
    char* p = static_cast<char*>(qslHeapReallocate(heap, nullptr, 50, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, p), Round(50));
    EXPECT_EQ(qslHeapReallocate(heap, p, Round(50) - 1, 0), p);

    // A block followed by a large free block grows in place, by both rules.
    char* q = static_cast<char*>(qslHeapAllocate(heap, 64, 0));
    char* guard = static_cast<char*>(qslHeapAllocate(heap, 16, 0));
    qslHeapFree(heap, p, 0);  // the free block after q (blocks come from the end)
    (void)guard;
    std::memset(q, 0x5A, 64);
    char* r = static_cast<char*>(qslHeapReallocate(heap, q, 64 + kGranule, 1));  // small step: header moves up
    EXPECT_EQ(r, q);
    EXPECT_EQ(CheckHeap(heap), "");
    EXPECT_EQ(r[63], 0x5A);
    for (unsigned i = 64; i < 64 + kGranule; ++i)
        EXPECT_EQ(r[i], 0) << i;

    // Shrinking in front of a free block gives the bytes back to it.
    std::uint32_t freeBefore = Seg(heap)->freeBytes;
    EXPECT_EQ(qslHeapReallocate(heap, r, 32, 0), r);
    EXPECT_EQ(qslHeapGetLength(heap, r), 32u);
    EXPECT_EQ(Seg(heap)->freeBytes, freeBefore + (64 + kGranule - 32));
    EXPECT_EQ(CheckHeap(heap), "");

    // Invalid addresses are refused without change.
    EXPECT_EQ(qslHeapReallocate(heap, r + 1, 8, 0), nullptr);
    qslHeapFree(heap, r, 0);
    EXPECT_EQ(qslHeapReallocate(heap, r, 8, 0), nullptr);
    EXPECT_EQ(CheckHeap(heap), "");
}

TEST_F(HeapFixture, GrowingIntoTheWholeNextBlockAndMoving)
{
    char* a = static_cast<char*>(qslHeapAllocate(heap, 64, 0));
    char* b = static_cast<char*>(qslHeapAllocate(heap, 64, 0));
    char* c = static_cast<char*>(qslHeapAllocate(heap, 64, 0));
    qslHeapFree(heap, a, 0);  // a lies after b
    std::memset(b, 7, 64);
    // Taking at least half of the free block absorbs it whole.
    char* g = static_cast<char*>(qslHeapReallocate(heap, b, 64 + 48, 1));
    EXPECT_EQ(g, b);
    EXPECT_EQ(qslHeapGetLength(heap, g), 64 + kBlockHeader + 64);
    // Cleared to the end of the payload (read through the kernel: beyond the request the
    // bytes are poisoned in sanitized builds).
    std::vector<char> bytes(qslHeapGetLength(heap, g));
    ASSERT_TRUE(plat::SafeRead(g, bytes.data(), bytes.size()));
    for (unsigned i = 64; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(CheckHeap(heap), "");
    // No room behind: the block moves and keeps its bytes.
    char* m = static_cast<char*>(qslHeapReallocate(heap, c, 4000, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, c);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapFree(heap, g, 0);
    qslHeapFree(heap, m, 0);
    EXPECT_EQ(Seg(heap)->freeBytes, 65536u - kAnchorOverhead);
}

TEST_F(HeapFixture, ZeroFillFlagClearsFreshMemory)
{
    std::vector<void*> dirty;
    for (int i = 0; i < 50; ++i) {
        void* p = qslHeapAllocate(heap, 200, 0);
        std::memset(p, 0xEE, 200);
        dirty.push_back(p);
    }
    for (void* p : dirty)
        qslHeapFree(heap, p, 0);
    for (int i = 0; i < 50; ++i) {
        unsigned char* p = static_cast<unsigned char*>(qslHeapAllocate(heap, 200, QSL_HEAP_ZERO_INIT));
        for (int k = 0; k < 200; ++k)
            ASSERT_EQ(p[k], 0);
    }
    HQSLHEAP zero = qslHeapCreate(0, 0, QSL_HEAP_ZERO_INIT, nullptr);
    unsigned char* p = static_cast<unsigned char*>(qslHeapAllocate(zero, 300, 0));
    std::memset(p, 0xAB, 300);
    p = static_cast<unsigned char*>(qslHeapReallocate(zero, p, 20000, 0));
    for (int k = 300; k < 20000; ++k)
        ASSERT_EQ(p[k], 0) << k;
    qslHeapDestroy(zero);
}

TEST_F(HeapFixture, OneEmptySegmentStaysInReserve)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i)
        blocks.push_back(qslHeapAllocate(heap, 1000, 0));  // about four segments
    HeapShape shape;
    ASSERT_EQ(CheckHeap(heap, &shape), "");
    ASSERT_GE(shape.segments, 4);
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
    ASSERT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.segments, 2);  // the head and one reserve
    EXPECT_EQ(shape.emptyOrdinary, 1);
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    // The reserve serves the next growth without asking the system.
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    qslHeapSetGlobalFlag(QSL_HEAP_NO_DIALOG);
    std::vector<void*> again;
    for (int i = 0; i < 100; ++i) {
        void* p = qslHeapAllocate(heap, 1000, 0);
        ASSERT_NE(p, nullptr) << i;
        again.push_back(p);
    }
    for (void* p : again)
        qslHeapFree(heap, p, 0);
}

// A released segment's pages are parked for the same heap's next segment of that size:
// the chain still loses the segment at once, the pages come back without asking the
// system, and zero-fill still clears what the earlier block left in them.
TEST_F(HeapFixture, ReleasedSegmentPagesServeTheNextSegmentOfTheirSize)
{
    plat::SetUiHooks(&kNoQuestions);
    qslHeapSetGlobalFlag(QSL_HEAP_NO_DIALOG);
    unsigned char* big = static_cast<unsigned char*>(qslHeapAllocate(heap, 40000, 0));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xCD, 40000);
    std::uint32_t length = qslHeapGetLength(heap, big);
    qslHeapFree(heap, big, 0);
    EXPECT_EQ(Seg(heap)->next, nullptr);
    EXPECT_EQ(Seg(heap)->tail, nullptr);

    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    // Another heap, or another segment size, gets nothing from these pages.
    HQSLHEAP other = qslHeapCreate(0, 0, 0, nullptr);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qslHeapAllocate(heap, 50000, 0), nullptr);

    unsigned char* again = static_cast<unsigned char*>(qslHeapAllocate(heap, 40000, QSL_HEAP_ZERO_INIT));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, again), length);
    for (std::uint32_t k = 0; k < 40000; ++k)
        ASSERT_EQ(again[k], 0) << k;
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapFree(heap, again, 0);

    // Ordinary segments too: the second empty one is parked, and the next growth takes it.
    std::vector<void*> blocks;
    plat::FaultReset();
    for (int i = 0; i < 200; ++i)
        blocks.push_back(qslHeapAllocate(heap, 1000, 0));
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    for (void*& p : blocks) {
        p = qslHeapAllocate(heap, 1000, QSL_HEAP_ZERO_INIT);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<unsigned char*>(p)[999], 0);
    }
    EXPECT_EQ(CheckHeap(heap), "");
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
}

TEST_F(HeapFixture, OutOfMemoryAnswers)
{
    plat::SetUiHooks(&kNoQuestions);
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);

    // Global flag 4 and no hook: null without a question.
    qslHeapSetGlobalFlag(QSL_HEAP_NO_DIALOG);
    EXPECT_EQ(qslHeapAllocate(heap, 40000, 0), nullptr);
    EXPECT_EQ(qslHeapCreate(0, 0, 0, nullptr), nullptr);
    qslHeapSetGlobalFlag(0);
    EXPECT_EQ(qslHeapAllocate(heap, 40000, QSL_HEAP_NO_DIALOG), nullptr);

    // A hook answering No is asked once, with retry number 0.
    static std::vector<std::uint32_t> calls;
    static int yesAnswers;
    calls.clear();
    qslHeapHookNoMemory([](std::uint32_t r) {
        calls.push_back(r);
        return plat::kAnswerNo;
    });
    EXPECT_EQ(qslHeapAllocate(heap, 40000, 0), nullptr);
    EXPECT_EQ(calls, std::vector<std::uint32_t>{0});

    // Yes (6) and 0 retry; the retry number counts up.
    calls.clear();
    yesAnswers = 2;
    qslHeapHookNoMemory([](std::uint32_t r) {
        calls.push_back(r);
        if (yesAnswers-- > 0) {
            if (yesAnswers == 0)
                plat::FaultReset();  // the system has memory again
            return r == 0 ? 0 : plat::kAnswerYes;
        }
        return plat::kAnswerNo;
    });
    void* p = qslHeapAllocate(heap, 40000, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0, 1}));
    qslHeapFree(heap, p, 0);
    EXPECT_EQ(CheckHeap(heap), "");
}

TEST_F(HeapFixture, InjectedFailureHitsExactlyTheNthRequest)
{
    plat::SetUiHooks(&kNoQuestions);
    kit::HeapFailNth(3);
    void* a = qslHeapAllocate(heap, 16, 0);
    void* b = qslHeapReallocate(heap, a, 64, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(qslHeapAllocate(heap, 16, 0), nullptr);  // the third request
    void* c = qslHeapAllocate(heap, 16, 0);            // fired once: the next one works
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(kit::HeapFailNth(0), 3u);  // counting stops when it fires
    qslHeapFree(heap, b, 0);
    qslHeapFree(heap, c, 0);
    // Disarmed: nothing is counted or failed.
    void* d = qslHeapAllocate(heap, 16, 0);
    EXPECT_NE(d, nullptr);
    qslHeapFree(heap, d, 0);
    EXPECT_EQ(kit::HeapFailNth(0), 0u);
    EXPECT_EQ(CheckHeap(heap), "");
}

TEST_F(HeapFixture, WithoutHookTheUserIsAsked)
{
    static int asked;
    asked = 0;
    static const plat::UiHooks ask = {[](const char* text, const char* caption, plat::Buttons b) {
                                          ++asked;
                                          EXPECT_EQ(b, plat::Buttons::YesNo);
                                          EXPECT_STREQ(caption, "◆ QSL メモリアロケーション ◆");
                                          EXPECT_NE(std::strstr(text, "メモリ確保を再実行しますか？"), nullptr);
                                          if (asked == 1)
                                              plat::FaultReset();
                                          return asked == 1 ? plat::kAnswerYes : plat::kAnswerNo;
                                      },
                                      nullptr};
    plat::SetUiHooks(&ask);
    plat::FaultFailNth(plat::FaultOp::VirtualAlloc, 1);
    void* p = qslHeapAllocate(heap, 40000, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(asked, 1);
    qslHeapFree(heap, p, 0);
}

namespace {
std::vector<std::string> g_lines;
void Capture(const char* text) { g_lines.push_back(text); }
}  // namespace

TEST_F(HeapFixture, LeakReportIsLimitedToTheGivenLines)
{
    std::vector<unsigned char*> live;
    for (int i = 0; i < 5; ++i) {
        unsigned char* p = static_cast<unsigned char*>(qslHeapAllocate(heap, i == 0 ? 4 : 40, 0));
        for (int k = 0; k < (i == 0 ? 4 : 40); ++k)
            p[k] = static_cast<unsigned char>(k + 0xF0);
        live.push_back(p);
    }
    g_lines.clear();
    plat::DebugOutputHook old = plat::SetDebugOutputHook(Capture);
    qslHeapDump(heap, 2);
    plat::SetDebugOutputHook(old);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "QSL の解放されていないメモリブロックがあります\n");
    // Blocks are reported in address order: the last allocated first.
    const int digits = int(sizeof(void*) * 2);
    char expect[256];
    std::snprintf(expect, sizeof(expect), "block %0*llXH (%u bytes) : F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\n",
                  digits, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(live[4])), unsigned(Round(40)));
    EXPECT_EQ(g_lines[1], expect);

    g_lines.clear();
    old = plat::SetDebugOutputHook(Capture);
    qslHeapDump(heap, 100);
    plat::SetDebugOutputHook(old);
    ASSERT_EQ(g_lines.size(), 6u);
    std::snprintf(expect, sizeof(expect), "block %0*llXH (%u bytes) : F0 F1 F2 F3", digits,
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(live[0])), unsigned(kGranule));
    // A payload shorter than 16 bytes shows only its own bytes.
    EXPECT_EQ(g_lines[5].substr(0, std::strlen(expect)), expect);
    EXPECT_EQ(g_lines[5].size(), std::strlen(expect) + (kGranule - 4) * 3 + 1);
    for (auto* p : live)
        qslHeapFree(heap, p, 0);
    g_lines.clear();
    old = plat::SetDebugOutputHook(Capture);
    qslHeapDump(heap, 100);
    plat::SetDebugOutputHook(old);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(HeapFixture, ChainCheckNoticesABrokenLink)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 150; ++i)
        blocks.push_back(qslHeapAllocate(heap, 1000, 0));
    blocks.push_back(qslHeapAllocate(heap, 50000, 0));
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    Segment* second = Seg(heap)->next;
    Segment* saved = second->prev;
    second->prev = second;
    EXPECT_EQ(qslVerifyHeapChain(heap), 1);
    second->prev = saved;
    Segment* tail = Seg(heap)->tail;
    Seg(heap)->tail = second;
    EXPECT_EQ(qslVerifyHeapChain(heap), 1);
    Seg(heap)->tail = tail;
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
}

TEST_F(HeapFixture, ChildHeapTakesItsSegmentsFromTheParent)
{
    HQSLHEAP child = qslHeapCreate(8192, 8192, 0, heap);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Seg(heap)->refs, 2u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(child) % 16, 0u);
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i)
        blocks.push_back(qslHeapAllocate(child, 1000, 0));  // the child grows inside the parent
    EXPECT_GT(Seg(heap)->refs, 2u);
    EXPECT_EQ(CheckHeap(child), "");
    EXPECT_EQ(CheckHeap(heap), "");
    for (void* p : blocks)
        qslHeapFree(child, p, 0);
    qslHeapDestroy(child);
    EXPECT_EQ(Seg(heap)->refs, 1u);
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.liveBlocks, 0);
}

// Released small blocks wait on the quick list of their size: for every caller they are
// released, and the next request of that size gets one back.
TEST(HeapQuickLists, ParkedBlocksLookReleasedAndServeTheirSize)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    unsigned char* a = static_cast<unsigned char*>(qslHeapAllocate(heap, 40, 0));
    unsigned char* keep = static_cast<unsigned char*>(qslHeapAllocate(heap, 40, 0));
    ASSERT_TRUE(a && keep);
    std::memset(a, 0xEE, 40);
    qslHeapFree(heap, a, 0);
    HeapShape shape;
    ASSERT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.parkedBlocks, 1);
    EXPECT_EQ(shape.liveBlocks, 1);
    EXPECT_EQ(qslHeapGetLength(heap, a), 0xFFFFFFFFu);
    EXPECT_EQ(qslHeapReallocate(heap, a, 80, 0), nullptr);
    qslHeapFree(heap, a, 0);  // a second release changes nothing
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.parkedBlocks, 1);

    // The leak report names only the block still allocated.
    g_lines.clear();
    plat::DebugOutputHook old = plat::SetDebugOutputHook(Capture);
    qslHeapDump(heap, 100);
    plat::SetDebugOutputHook(old);
    ASSERT_EQ(g_lines.size(), 2u);
    char address[32];
    std::snprintf(address, sizeof(address), "%0*llXH", int(sizeof(void*) * 2),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(keep)));
    EXPECT_NE(g_lines[1].find(address), std::string::npos) << g_lines[1];

    // Another size does not take it; the same rounded size does, cleared when asked.
    void* other = qslHeapAllocate(heap, Round(40) + 1, 0);
    EXPECT_NE(other, a);
    unsigned char* again = static_cast<unsigned char*>(qslHeapAllocate(heap, Round(40) - 3, QSL_HEAP_ZERO_INIT));
    EXPECT_EQ(again, a);
    EXPECT_EQ(qslHeapGetLength(heap, again), Round(40));
    for (std::uint32_t k = 0; k < Round(40) - 3; ++k)
        ASSERT_EQ(again[k], 0) << k;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.parkedBlocks, 0);
    qslHeapFree(heap, other, 0);
    qslHeapFree(heap, again, 0);
    qslHeapFree(heap, keep, 0);
    qslHeapDestroy(heap);

    // The global heap's count of live blocks does not count parked ones.
    std::uint64_t live = kit::HeapLiveBlocks();
    void* g = qslHeapAllocate(nullptr, 24, 0);
    EXPECT_EQ(kit::HeapLiveBlocks(), live + 1);
    qslHeapFree(nullptr, g, 0);
    EXPECT_EQ(kit::HeapLiveBlocks(), live);
}

// A parked neighbour does not stop a block from growing or shrinking in place: it is
// released for real first, as if it had never been parked.
TEST(HeapQuickLists, ReallocationInPlaceSeesThroughAParkedNeighbour)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    char* p = static_cast<char*>(qslHeapAllocate(heap, 48, 0));
    char* q = static_cast<char*>(qslHeapAllocate(heap, 64, 0));  // carved below p
    char* guard = static_cast<char*>(qslHeapAllocate(heap, 16, 0));
    qslHeapFree(heap, p, 0);
    std::memset(q, 0x5A, 64);
    char* r = static_cast<char*>(qslHeapReallocate(heap, q, 64 + kGranule, QSL_HEAP_ZERO_INIT));
    EXPECT_EQ(r, q);
    EXPECT_EQ(r[63], 0x5A);
    for (unsigned i = 64; i < 64 + kGranule; ++i)
        EXPECT_EQ(r[i], 0) << i;
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.parkedBlocks, 0);
    qslHeapFree(heap, r, 0);
    qslHeapFree(heap, guard, 0);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapDestroy(heap);
}

// The parked neighbour may sit anywhere in its list: first, between two others, last. The
// list stays whole around it and hands out the other two, newest first.
TEST(HeapQuickLists, ParkedNeighbourLeavesItsListFromAnyPlace)
{
    for (int place = 0; place < 3; ++place) {
        SCOPED_TRACE(place);
        HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(heap, nullptr);
        char* p[3];
        char* q[3];
        for (int i = 0; i < 3; ++i) {
            p[i] = static_cast<char*>(qslHeapAllocate(heap, 48, 0));
            q[i] = static_cast<char*>(qslHeapAllocate(heap, 64, 0));  // carved below p[i]
            ASSERT_TRUE(p[i] && q[i]);
        }
        for (int i = 0; i < 3; ++i)
            qslHeapFree(heap, p[i], 0);  // the list: p[2], p[1], p[0]
        int grown = 2 - place;
        EXPECT_EQ(qslHeapReallocate(heap, q[grown], 64 + kGranule, 0), q[grown]);
        HeapShape shape;
        ASSERT_EQ(CheckHeap(heap, &shape), "");
        EXPECT_EQ(shape.parkedBlocks, 2);
        for (int i = 2; i >= 0; --i) {
            if (i != grown) {
                EXPECT_EQ(qslHeapAllocate(heap, 48, 0), p[i]) << i;
            }
        }
        EXPECT_EQ(CheckHeap(heap, &shape), "");
        EXPECT_EQ(shape.parkedBlocks, 0);
        qslHeapDestroy(heap);
    }
}

// A heap without parent makes each new ordinary segment at least an eighth of those it
// already has, up to 1 MiB, never below its growth step; a heap with a parent, or one that
// places by plain first fit, grows by its step alone. Blocks of 1000 bytes kept live until
// the heap holds 16 MiB: every growth is seen at the front of the chain.
TEST(HeapGrowth, NewSegmentsGrowInProportionUpTo1MiB)
{
    struct Case
    {
        const char* name;
        bool child;
        bool firstFitOnly;
        bool proportional;
        std::uint32_t step;  // the segment size without growth in proportion
    } cases[] = {
        {"default", false, false, true, kDefaultSize},
        {"child heap", true, false, false, (Round(1000) + kGrowthMargin + kPage - 1) / kPage * kPage},  // just the request
        {"plain first fit", false, true, false, kDefaultSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HQSLHEAP parent = c.child ? qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr) : nullptr;
        HQSLHEAP heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, parent);
        ASSERT_NE(heap, nullptr);
        if (c.firstFitOnly)
            QuickAllow(Seg(heap), false);
        std::vector<void*> blocks;
        std::uint64_t held = 0;  // ordinary segments after the head
        std::uint32_t largest = 0;
        Segment* front = nullptr;
        while (held < (16u << 20)) {
            blocks.push_back(qslHeapAllocate(heap, 1000, 0));
            ASSERT_NE(blocks.back(), nullptr);
            Segment* s = Seg(heap)->next;
            if (!s || s == front)
                continue;
            front = s;
            std::uint32_t want = c.step;
            if (c.proportional && held / kGrowShare > want)
                want = std::uint32_t(held / kGrowShare > kGrowStepMax ? kGrowStepMax : held / kGrowShare);
            want = (want + kPage - 1) / kPage * kPage;
            ASSERT_EQ(s->size, want) << "after " << held << " bytes";
            held += s->size;
            largest = s->size > largest ? s->size : largest;
        }
        EXPECT_EQ(largest, c.proportional ? kGrowStepMax : c.step);
        EXPECT_EQ(CheckHeap(heap), "");
        for (void* b : blocks)
            qslHeapFree(heap, b, 0);
        EXPECT_EQ(CheckHeap(heap), "");
        qslHeapDestroy(heap);
        if (parent) {
            EXPECT_EQ(CheckHeap(parent), "");
            qslHeapDestroy(parent);
        }
    }
}

// The lists hold at most their bound, and a search that finds no room returns the parked
// blocks to their segments before the heap asks the system for more.
TEST(HeapQuickLists, BoundedAndFlushedBeforeTheHeapGrows)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr);
    ASSERT_NE(heap, nullptr);
    std::vector<void*> blocks;
    const std::uint32_t count = 2 * kQuickBytes / kGranule;  // twice what the lists may hold
    for (std::uint32_t i = 0; i < count; ++i) {
        blocks.push_back(qslHeapAllocate(heap, 1, 0));
        ASSERT_NE(blocks.back(), nullptr);
    }
    HeapShape shape;
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
    ASSERT_EQ(CheckHeap(heap, &shape), "");  // includes: no more than the bound parked
    EXPECT_GT(shape.parkedBlocks, 0);
    EXPECT_LE(std::uint64_t(shape.parkedBlocks) * kGranule, kQuickBytes);
    qslHeapDestroy(heap);

    // Parked 1 KiB blocks fill the segments; a larger request fits only once they merge.
    static_assert(1024 <= kQuickMax && 200 * 1024 <= kQuickBytes, "the blocks below are parked");
    heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr);
    ASSERT_NE(heap, nullptr);
    blocks.clear();
    for (;;) {  // until no segment has 20000 bytes left (the newest one is at the front)
        blocks.push_back(qslHeapAllocate(heap, 1024, 0));
        ASSERT_NE(blocks.back(), nullptr);
        Segment* front = Seg(heap)->next;
        if (blocks.size() > 100 && front && front->freeBytes < 20000)
            break;
    }
    for (void* p : blocks)
        qslHeapFree(heap, p, 0);
    ASSERT_EQ(CheckHeap(heap, &shape), "");
    ASSERT_EQ(shape.parkedBlocks, int(blocks.size()));  // all of them within the bound
    int segments = shape.segments;
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    void* big = qslHeapAllocate(heap, 20000, 0);
    plat::FaultReset();
    EXPECT_NE(big, nullptr);
    ASSERT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.parkedBlocks, 0);
    EXPECT_LE(shape.segments, segments);
    EXPECT_LE(shape.emptyOrdinary, 1);
    qslHeapFree(heap, big, 0);
    qslHeapDestroy(heap);
}

// A request takes a parked block of its own size first, else the smallest parked block
// that first fit would also hand out whole (less than kWholeBelow larger); never one beyond
// that or a smaller one. The block keeps its full length, and the zero-fill flag clears
// the bytes asked for.
TEST(HeapQuickLists, RequestTakesAParkedBlockOfItsSizeOrSlightlyLarger)
{
    const std::uint32_t largest = kWholeBelow - kGranule;  // the widest gap handed out whole
    struct Case
    {
        std::uint32_t parked;
        std::uint32_t request;
        bool reused;
    } cases[] = {
        {512, 512, true},
        {512, 512 - kGranule, true},
        {512, 512 - largest, true},
        {512, 512 - largest - 1, true},  // rounds up to the same size
        {512, 512 - kWholeBelow, false},
        {512, 513, false},
        {kQuickMax, kQuickMax - largest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parked << " parked, " << c.request << " asked");
        HQSLHEAP heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr);
        ASSERT_NE(heap, nullptr);
        char* p = static_cast<char*>(qslHeapAllocate(heap, c.parked, 0));
        void* guard = qslHeapAllocate(heap, 16, 0);
        ASSERT_TRUE(p && guard);
        std::memset(p, 0xAB, c.parked);
        qslHeapFree(heap, p, 0);
        char* q = static_cast<char*>(qslHeapAllocate(heap, c.request, QSL_HEAP_ZERO_INIT));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.reused);
        EXPECT_EQ(qslHeapGetLength(heap, q), c.reused ? c.parked : Round(c.request));
        for (std::uint32_t i = 0; i < c.request; ++i)
            ASSERT_EQ(q[i], 0) << i;
        EXPECT_EQ(CheckHeap(heap), "");
        qslHeapDestroy(heap);
    }

    // Of two parked blocks the one of the request's own size is taken, then the other.
    HQSLHEAP heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr);
    ASSERT_NE(heap, nullptr);
    void* larger = qslHeapAllocate(heap, 256 + kGranule, 0);
    void* exact = qslHeapAllocate(heap, 256, 0);
    void* guard = qslHeapAllocate(heap, 16, 0);
    ASSERT_TRUE(larger && exact && guard);
    qslHeapFree(heap, larger, 0);
    qslHeapFree(heap, exact, 0);
    EXPECT_EQ(qslHeapAllocate(heap, 256, 0), exact);
    EXPECT_EQ(qslHeapAllocate(heap, 256, 0), larger);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapDestroy(heap);
}

TEST(GlobalHeap, NullHeapMeansTheGlobalOne)
{
    void* p = qslHeapAllocate(nullptr, 24, 0);
    ASSERT_NE(p, nullptr);
    HQSLHEAP g = qslGetGlobalHeap();
    EXPECT_EQ(qslHeapGetLength(g, p), Round(24));
    EXPECT_EQ(CheckHeap(g), "");
    qslHeapLock(nullptr);
    qslHeapLock(nullptr);  // calls nest on one thread
    qslHeapUnlock(nullptr);
    qslHeapUnlock(nullptr);
    qslHeapFree(nullptr, p, 0);
    EXPECT_EQ(qslVerifyHeapChain(nullptr), 0);
}

TEST(StackHeap, BumpsAndLeaves)
{
    HQSLSTACKHEAP st = qslStackHeapCreate(0, 8192);
    ASSERT_NE(st, nullptr);
    char* a = static_cast<char*>(qslStackHeapAllocate(st, 10));
    char* b = static_cast<char*>(qslStackHeapAllocate(st, 20));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(b, a + 16);
    qslStackHeapLeave(st, b);
    EXPECT_EQ(qslStackHeapAllocate(st, 1), b);
    // A request beyond the chunk opens a new one; an address of the old chunk is ignored.
    char* c = static_cast<char*>(qslStackHeapAllocate(st, 70000));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 16, 0u);
    char* d = static_cast<char*>(qslStackHeapAllocate(st, 16));
    EXPECT_EQ(d, c + 70000);
    qslStackHeapLeave(st, a);
    EXPECT_EQ(qslStackHeapAllocate(st, 16), d + 16);
    // The first piece of the current chunk empties it.
    qslStackHeapLeave(st, c);
    EXPECT_EQ(qslStackHeapAllocate(st, 16), c);
    qslStackHeapFree(st);
    EXPECT_EQ(qslStackHeapAllocate(st, 16), a);
    plat::FaultFailFrom(plat::FaultOp::VirtualAlloc, 1);
    EXPECT_EQ(qslStackHeapAllocate(st, 1u << 20), nullptr);
    plat::FaultReset();
    qslStackHeapDestroy(st);
    qslStackHeapDestroy(nullptr);
}

// On a 32-bit build the heap has the documented layout exactly, whatever the system: an
// 80-byte segment header with a 24-byte lock, 8-byte block headers and granule. These are
// the figures other 32-bit code (and a reader of a heap dump) relies on.
TEST(HeapLayout32, DocumentedFiguresHold)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "64-bit build: other constants";
    EXPECT_EQ(sizeof(plat::CriticalSection), 24u);
    EXPECT_EQ(sizeof(Segment), 80u);
    EXPECT_EQ(kSegmentHeader, 80u);
    EXPECT_EQ(kBlockHeader, 8u);
    EXPECT_EQ(kAnchorOverhead, 88u);
    EXPECT_EQ(kLargeOverhead, 128u);
    EXPECT_EQ(kGrowthMargin, 168u);

    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    Segment* head = Seg(heap);
    char* base = reinterpret_cast<char*>(head);
    // A fresh segment of S bytes: one free anchor right after the header, S - 88 bytes.
    Block* anchor = reinterpret_cast<Block*>(base + 80);
    EXPECT_EQ(head->anchor, anchor);
    EXPECT_EQ(anchor->info, ((65536u - 88) / 4) | 0xF0000000u);
    EXPECT_EQ(reinterpret_cast<char*>(anchor->prev), base);
    EXPECT_EQ(head->freeBytes, 65536u - 88);
    EXPECT_EQ(head->bound, 65536u - 88);

    // 100 bytes: a block of 104 carved from the end of the head segment.
    char* p = static_cast<char*>(qslHeapAllocate(heap, 100, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, p), 104u);
    EXPECT_EQ(p + 104, base + 65536);
    EXPECT_EQ(head->freeBytes, 65536u - 88 - 112);
    // 0 bytes: an 8-byte block, directly below.
    char* z = static_cast<char*>(qslHeapAllocate(heap, 0, 0));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(qslHeapGetLength(heap, z), 8u);
    EXPECT_EQ(z + 8 + 8, p);

    // Half the default growth gets a 36864-byte segment with a 36736-byte block, returned
    // to the system on release; 32760 bytes come from the ordinary segments.
    void* big = qslHeapAllocate(heap, 32768, 0);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(head->tail, nullptr);
    EXPECT_EQ(head->tail->size, 36864u);
    EXPECT_EQ(qslHeapGetLength(heap, big), 36736u);
    qslHeapFree(heap, big, 0);
    EXPECT_EQ(head->tail, nullptr);
    void* below = qslHeapAllocate(heap, 32760, 0);
    ASSERT_NE(below, nullptr);
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.largeSegments, 0);

    qslHeapFree(heap, below, 0);
    qslHeapFree(heap, z, 0);
    qslHeapFree(heap, p, 0);
    QuickFlush(head);  // the small blocks were parked; back in the segment they merge
    EXPECT_EQ(head->freeBytes, 65536u - 88);
    qslHeapDestroy(heap);
}

// Sizes near 4 GiB: rounding must not wrap a huge request into a small block (on a 32-bit
// build a size_t sum like size + 7 overflows there).
TEST(HeapLayout32, RequestsNearFourGiBAreRefused)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, QSL_HEAP_NO_DIALOG, nullptr);
    ASSERT_NE(heap, nullptr);
    void* small = qslHeapAllocate(heap, 16, 0);
    ASSERT_NE(small, nullptr);
    for (std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF9u, 0xFFFFF000u, 0x80000000u, 0x40000000u}) {
        EXPECT_EQ(qslHeapAllocate(heap, size, 0), nullptr) << std::hex << size;
        EXPECT_EQ(qslHeapReallocate(heap, small, size, 0), nullptr) << std::hex << size;
        EXPECT_EQ(qslHeapGetLength(heap, small), 16u);
    }
    EXPECT_EQ(qslHeapCreate(0xFFFFFFFFu, 0, QSL_HEAP_NO_DIALOG, nullptr), nullptr);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapFree(heap, small, 0);
    qslHeapDestroy(heap);

    HQSLSTACKHEAP stack = qslStackHeapCreate(0, 0);
    ASSERT_NE(stack, nullptr);
    for (std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF1u, 0xFFFFF000u})
        EXPECT_EQ(qslStackHeapAllocate(stack, size), nullptr) << std::hex << size;
    qslStackHeapDestroy(stack);
}
