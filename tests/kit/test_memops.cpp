// qslMoveMemory and qslFillMemory against memmove and memset: every size up to 1024, every
// alignment, both overlap directions, on the plain path and both vector widths, and runs
// long enough for the non-temporal stores.
#include "kit/memops.h"
#include "kit/processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Runs the body on the plain path (0), with 16-byte SSE steps (1) and with the widest
// steps the processor has (2), each when the processor has it.
class MemopsPaths : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        m_saved = kit::g_enabledProcessorTypes;
        m_savedWide = kit::g_memopsWide;
        if (GetParam()) {
            kit::DetectProcessor(0);
            if (!(kit::g_enabledProcessorTypes & QGS_PROCESSOR_SSE))
                GTEST_SKIP() << "no SSE on this processor";
            if (GetParam() == 2 && !kit::g_memopsWide)
                GTEST_SKIP() << "no wider vectors on this processor";
            kit::g_memopsWide = GetParam() == 2;
        } else {
            kit::g_enabledProcessorTypes = 0;
        }
    }
    void TearDown() override
    {
        kit::g_enabledProcessorTypes = m_saved;
        kit::g_memopsWide = m_savedWide;
    }

private:
    std::uint32_t m_saved = 0;
    bool m_savedWide = false;
};

std::vector<unsigned char> Pattern(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + (i >> 8) * 7 + 1);
    return v;
}

}  // namespace

TEST_P(MemopsPaths, MoveMatchesMemmoveForEverySizeAndAlignment)
{
    const std::size_t kBase = 64, kWindow = 2 * 1024 + 200;
    const std::vector<unsigned char> orig = Pattern(kWindow + 2 * kBase);
    std::vector<unsigned char> work(orig.size()), ref(orig.size());
    for (std::size_t n = 0; n <= 1024; ++n)
        for (int sa = 0; sa < 16; ++sa)
            for (int da = 0; da < 16; ++da)
                for (int dir = 0; dir < 3; ++dir) {
                    // dir 0: separate ranges; 1: source above destination; 2: below.
                    std::size_t src = kBase + sa + (dir == 1 ? 16 : 0);
                    std::size_t dst = kBase + da + (dir == 2 ? 16 : dir == 0 ? n + 32 : 0);
                    std::size_t end = std::max(src, dst) + n + 32;
                    std::memcpy(work.data(), orig.data(), end);
                    std::memcpy(ref.data(), orig.data(), end);
                    std::memmove(ref.data() + dst, ref.data() + src, n);
                    qslMoveMemory(work.data() + dst, work.data() + src, n);
                    ASSERT_EQ(std::memcmp(work.data(), ref.data(), end), 0)
                        << "n=" << n << " sa=" << sa << " da=" << da << " dir=" << dir;
                }
}

TEST_P(MemopsPaths, MoveOverlapsAtEveryDistanceOnLongRuns)
{
    const std::vector<unsigned char> orig = Pattern(300000);
    std::vector<unsigned char> work, ref;
    for (std::size_t n : {4096u, 65536u + 13, 200000u + 7})
        for (std::size_t dist : {1u, 3u, 15u, 16u, 17u, 31u, 32u, 100u, 511u, 512u, 513u, 4099u})
            for (int backward = 0; backward < 2; ++backward) {
                work = orig;
                ref = orig;
                std::size_t src = 40 + (backward ? 0 : dist), dst = 40 + (backward ? dist : 0);
                std::memmove(ref.data() + dst, ref.data() + src, n);
                qslMoveMemory(work.data() + dst, work.data() + src, n);
                ASSERT_TRUE(work == ref) << n << " " << dist << " " << backward;
            }
    // The same range is left alone.
    work = orig;
    qslMoveMemory(work.data() + 5, work.data() + 5, 1000);
    EXPECT_TRUE(work == orig);
}

TEST_P(MemopsPaths, FillMatchesMemsetForEverySizeAndAlignment)
{
    std::vector<unsigned char> work(1200), ref(1200);
    for (std::size_t n = 0; n <= 1024; ++n)
        for (int da = 0; da < 16; ++da) {
            std::memset(work.data(), 0x11, work.size());
            std::memset(ref.data(), 0x11, ref.size());
            int value = 0x1A5 + int(n);  // only the low byte counts
            std::memset(ref.data() + 64 + da, value & 0xFF, n);
            qslFillMemory(work.data() + 64 + da, value, n);
            ASSERT_TRUE(work == ref) << "n=" << n << " da=" << da;
        }
    std::vector<unsigned char> big(3 << 20, 0x11), bigRef(3 << 20, 0x11);
    std::memset(bigRef.data() + 3, 0xC3, (3 << 20) - 10);
    qslFillMemory(big.data() + 3, 0xC3, (3 << 20) - 10);
    EXPECT_TRUE(big == bigRef);
}

INSTANTIATE_TEST_SUITE_P(Paths, MemopsPaths, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& i) {
    return i.param == 2 ? "Wide" : i.param ? "Sse" : "Plain";
});

// Runs long enough for the non-temporal stores, overlapping at short and long distances,
// and a fill that starts and ends off alignment.
TEST_P(MemopsPaths, RunsBeyondTheStreamingThreshold)
{
    const std::size_t n = kit::kStreamMinimum + 37;
    const std::vector<unsigned char> orig = Pattern(n + 8192);
    std::vector<unsigned char> work, ref;
    for (std::size_t dist : {1u, 16u, 100u, 4099u})
        for (int backward = 0; backward < 2; ++backward) {
            work = orig;
            ref = orig;
            std::size_t src = 3 + (backward ? 0 : dist), dst = 3 + (backward ? dist : 0);
            std::memmove(ref.data() + dst, ref.data() + src, n);
            qslMoveMemory(work.data() + dst, work.data() + src, n);
            ASSERT_TRUE(work == ref) << dist << " " << backward;
        }
    work = orig;
    ref = orig;
    std::memset(ref.data() + 5, 0x3C, n);
    qslFillMemory(work.data() + 5, 0x3C, n);
    EXPECT_TRUE(work == ref);
}
