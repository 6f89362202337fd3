// Kit heap under load: a random trace checked against a shadow model, several threads on
// one heap, and the sanitizer's view of kit blocks.
#include "heap_check.h"

#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using heaptest::CheckHeap;
using heaptest::HeapShape;

namespace {

struct Live
{
    unsigned char* p;
    std::uint32_t size;
    unsigned char seed;
};

unsigned char PatternAt(unsigned char seed, std::uint32_t i) { return static_cast<unsigned char>(seed + i * 7); }

// Whole contents of small blocks; the first and last 64 bytes and every 61st byte of
// larger ones.
std::uint32_t NextSample(std::uint32_t i, std::uint32_t size)
{
    return (size > 512 && i >= 64 && i + 125 < size) ? i + 61 : i + 1;
}

void Fill(const Live& l)
{
    for (std::uint32_t i = 0; i < l.size; i = NextSample(i, l.size))
        l.p[i] = PatternAt(l.seed, i);
}

// Checks the first upTo bytes of the samples that Fill wrote.
bool Intact(const Live& l, std::uint32_t upTo)
{
    for (std::uint32_t i = 0; i < upTo; i = NextSample(i, l.size))
        if (l.p[i] != PatternAt(l.seed, i))
            return false;
    return true;
}

std::uint32_t RandomSize(std::mt19937& rng)
{
    std::uint32_t kind = rng() % 100;
    if (kind < 70)
        return rng() % 257;
    if (kind < 95)
        return 257 + rng() % 8000;
    return 8193 + rng() % 70000;
}

}  // namespace

TEST(HeapStress, RandomTraceAgainstShadowModel)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    std::mt19937 rng(20240611);
    std::vector<Live> live;
    unsigned char seed = 1;
    const int kOps = 1000000;
    for (int op = 0; op < kOps; ++op) {
        std::uint32_t what = rng() % 100;
        bool mustFree = live.size() > 3000;
        if (!mustFree && (what < 45 || live.empty())) {
            std::uint32_t size = RandomSize(rng);
            std::uint32_t flags = (rng() % 8 == 0) ? QSL_HEAP_ZERO_INIT : 0;
            auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, size, flags));
            ASSERT_NE(p, nullptr) << op;
            ASSERT_GE(qslHeapGetLength(heap, p), size);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % kit::heap::kGranule, 0u);
            if (flags) {
                for (std::uint32_t i = 0; i < size; ++i)
                    ASSERT_EQ(p[i], 0) << op;
            }
            live.push_back({p, size, seed++});
            Fill(live.back());
        } else if (mustFree || what < 80) {
            std::size_t k = rng() % live.size();
            ASSERT_TRUE(Intact(live[k], live[k].size)) << op;
            qslHeapFree(heap, live[k].p, 0);
            live[k] = live.back();
            live.pop_back();
        } else {
            std::size_t k = rng() % live.size();
            Live& l = live[k];
            std::uint32_t size = (rng() % 2) ? RandomSize(rng) : l.size + rng() % 64;
            std::uint32_t flags = (rng() % 4 == 0) ? QSL_HEAP_ZERO_INIT : 0;
            std::uint32_t oldLength = qslHeapGetLength(heap, l.p);
            auto* p = static_cast<unsigned char*>(qslHeapReallocate(heap, l.p, size, flags));
            ASSERT_NE(p, nullptr) << op;
            ASSERT_GE(qslHeapGetLength(heap, p), size);
            std::uint32_t kept = size < l.size ? size : l.size;
            l.p = p;
            ASSERT_TRUE(Intact(l, kept)) << op;
            // The part beyond the old payload reads as zero.
            if (flags) {
                for (std::uint32_t i = oldLength; i < size; ++i)
                    ASSERT_EQ(p[i], 0) << op;
            }
            l.size = size;
            l.seed = seed++;
            Fill(l);
        }
        if (op % 100000 == 99999) {
            HeapShape shape;
            ASSERT_EQ(CheckHeap(heap, &shape), "") << op;
            ASSERT_EQ(shape.liveBlocks, int(live.size())) << op;
            ASSERT_LE(shape.emptyOrdinary, 2) << op;
        }
    }
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    for (const Live& l : live) {
        ASSERT_TRUE(Intact(l, l.size));
        qslHeapFree(heap, l.p, 0);
    }
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.liveBlocks, 0);
    EXPECT_EQ(shape.largeSegments, 0);
    EXPECT_EQ(qslVerifyHeapChain(heap), 0);
    qslHeapDestroy(heap);
}

// Blocks from a few bytes to several MiB, most of them reallocated up and down: large
// blocks that grow and shrink with their pages or move into parked ones keep their bytes,
// read zero where the flag asks for it, and leave a sound heap behind.
TEST(HeapStress, LargeBlocksGrowAndShrinkAgainstShadowModel)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    std::mt19937 rng(20261215);
    auto size = [&rng]() -> std::uint32_t {
        std::uint32_t kind = rng() % 10;
        if (kind < 3)
            return 1 + rng() % 4000;
        if (kind < 6)
            return 30000 + rng() % 600000;
        return (1u << 20) + rng() % (3u << 20);
    };
    std::vector<Live> live;
    unsigned char seed = 1;
    for (int op = 0; op < 1500; ++op) {
        std::uint32_t what = rng() % 10;
        if (live.size() < 12 && (what < 3 || live.empty())) {
            std::uint32_t n = size();
            auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, n, 0));
            ASSERT_NE(p, nullptr) << op;
            live.push_back({p, n, seed++});
            Fill(live.back());
        } else if (what < 5) {
            std::size_t k = rng() % live.size();
            ASSERT_TRUE(Intact(live[k], live[k].size)) << op;
            qslHeapFree(heap, live[k].p, 0);
            live[k] = live.back();
            live.pop_back();
        } else {
            Live& l = live[rng() % live.size()];
            // Half the steps grow or shrink by up to half, as growing buffers do.
            std::uint32_t n = (rng() % 2) ? size() : l.size / 2 + rng() % (l.size + 1);
            if (n == 0)
                n = 1;
            std::uint32_t flags = (rng() % 3 == 0) ? QSL_HEAP_ZERO_INIT : 0;
            std::uint32_t oldLength = qslHeapGetLength(heap, l.p);
            auto* p = static_cast<unsigned char*>(qslHeapReallocate(heap, l.p, n, flags));
            ASSERT_NE(p, nullptr) << op;
            ASSERT_GE(qslHeapGetLength(heap, p), n) << op;
            l.p = p;
            ASSERT_TRUE(Intact(l, n < l.size ? n : l.size)) << op;
            if (flags) {
                for (std::uint32_t i = oldLength; i < n; i += 97)
                    ASSERT_EQ(p[i], 0) << op << ' ' << i;
            }
            l.size = n;
            l.seed = seed++;
            Fill(l);
        }
        if (op % 100 == 99) {
            HeapShape shape;
            ASSERT_EQ(CheckHeap(heap, &shape), "") << op;
            ASSERT_EQ(shape.liveBlocks, int(live.size())) << op;
            ASSERT_EQ(qslVerifyHeapChain(heap), 0) << op;
        }
    }
    for (const Live& l : live) {
        ASSERT_TRUE(Intact(l, l.size));
        qslHeapFree(heap, l.p, 0);
    }
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.liveBlocks, 0);
    EXPECT_EQ(shape.largeSegments, 0);
    qslHeapDestroy(heap);
}

TEST(HeapStress, ThreadsShareOneHeap)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([heap, t, &failures] {
            std::mt19937 rng(t + 1);
            std::vector<Live> live;
            for (int op = 0; op < 30000; ++op) {
                if (live.size() < 200 && (rng() % 2 || live.empty())) {
                    std::uint32_t size = 1 + rng() % 3000;
                    auto* p = static_cast<unsigned char*>(qslHeapAllocate(heap, size, 0));
                    if (!p) {
                        ++failures[t];
                        continue;
                    }
                    live.push_back({p, size, static_cast<unsigned char>(op)});
                    Fill(live.back());
                } else {
                    std::size_t k = rng() % live.size();
                    if (!Intact(live[k], live[k].size))
                        ++failures[t];
                    if (rng() % 3 == 0) {
                        std::uint32_t size = 1 + rng() % 5000;
                        auto* p = static_cast<unsigned char*>(qslHeapReallocate(heap, live[k].p, size, 0));
                        std::uint32_t kept = size < live[k].size ? size : live[k].size;
                        live[k].p = p;
                        if (!p || !Intact(live[k], kept))
                            ++failures[t];
                        live[k].size = size;
                        Fill(live[k]);
                    } else {
                        qslHeapFree(heap, live[k].p, 0);
                        live[k] = live.back();
                        live.pop_back();
                    }
                }
            }
            for (const Live& l : live)
                qslHeapFree(heap, l.p, 0);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    HeapShape shape;
    EXPECT_EQ(CheckHeap(heap, &shape), "");
    EXPECT_EQ(shape.liveBlocks, 0);
    qslHeapDestroy(heap);
}

// qslHeapLock keeps every other thread out of the heap until the matching unlock, nested
// entries included; an unlock from a thread that does not hold the lock changes nothing.
TEST(HeapStress, ExplicitLockKeepsOtherThreadsOut)
{
    HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(heap, nullptr);
    std::atomic<bool> done{false};
    qslHeapLock(heap);
    qslHeapLock(heap);
    std::thread stray([heap] { qslHeapUnlock(heap); });
    stray.join();
    std::thread other([heap, &done] {
        void* p = qslHeapAllocate(heap, 24, 0);
        qslHeapFree(heap, p, 0);
        done = true;
    });
    void* mine = qslHeapAllocate(heap, 24, 0);  // the holder itself gets through
    EXPECT_NE(mine, nullptr);
    qslHeapFree(heap, mine, 0);
    qslHeapUnlock(heap);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "another thread used the heap while it was locked";
    qslHeapUnlock(heap);
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(CheckHeap(heap), "");
    qslHeapDestroy(heap);
}

#if !defined(_WIN32)
// A process with one thread takes the lock with a plain store; a thread started while the
// lock is held must still wait for it. Run in a fresh process, which has one thread.
TEST(HeapStressDeathTest, LockTakenBeforeTheFirstThreadKeepsItOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!plat::OnlyThread())
                std::_Exit(2);
            HQSLHEAP heap = qslHeapCreate(0, 0, 0, nullptr);
            void* held = qslHeapAllocate(heap, 40, 0);  // taken and left alone first
            qslHeapLock(heap);
            std::atomic<bool> done{false};
            std::thread other([heap, &done] {
                qslHeapFree(heap, qslHeapAllocate(heap, 24, 0), 0);
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bool keptOut = !done;
            qslHeapUnlock(heap);
            other.join();
            qslHeapFree(heap, held, 0);
            bool sound = CheckHeap(heap).empty();
            qslHeapDestroy(heap);
            std::_Exit(keptOut && done && sound ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

#if defined(LUMI_SANITIZE) && !defined(_WIN32)
// Kit blocks stay visible to the sanitizer: a write past the request and a read after
// release are both reported.
TEST(HeapSanitizerDeathTest, OverflowAndUseAfterReleaseAreReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile char* p = static_cast<char*>(qslHeapAllocate(nullptr, 10, 0));
            p[10] = 1;
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            volatile char* p = static_cast<char*>(qslHeapAllocate(nullptr, 100, 0));
            qslHeapFree(nullptr, const_cast<char*>(p), 0);
            (void)p[50];
        },
        "use-after-poison");
}
#endif
