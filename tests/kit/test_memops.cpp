// qslMoveMemory and qslFillMemory against memmove and memset: every size up to 1024, every
// alignment, both overlap directions, on the plain path and every vector width (with and
// without the string instructions), and runs long enough for the string instructions and
// the non-temporal stores; the choice of paths from what the processor reports.
#include "kit/memops.h"
#include "kit/processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A path: the vector width (0 for the plain path) and whether the string instructions are
// used in their ranges.
struct Path
{
    unsigned width;
    bool strings;
};

void PrintTo(const Path& path, std::ostream* os)
{
    *os << path.width << "-byte steps" << (path.strings ? " with string instructions" : "");
}

// Runs the body on one path, skipped when the processor does not have it.
class MemopsPaths : public ::testing::TestWithParam<Path>
{
protected:
    void SetUp() override
    {
        m_saved = kit::g_enabledProcessorTypes;
        m_savedWide = kit::g_memopsWide;
        m_savedStrings = kit::g_memopsStrings;
        const Path path = GetParam();
        if (path.width) {
            kit::DetectProcessor(0);
            if (!(kit::g_enabledProcessorTypes & QGS_PROCESSOR_SSE))
                GTEST_SKIP() << "no SSE on this processor";
            if (path.width > m_savedWide)
                GTEST_SKIP() << "no " << path.width << "-byte vectors on this processor";
            if (path.strings && !m_savedStrings)
                GTEST_SKIP() << "no fast string instructions on this processor";
        } else {
            kit::g_enabledProcessorTypes = 0;
        }
        kit::g_memopsWide = path.width;
        kit::g_memopsStrings = path.strings;
    }
    void TearDown() override
    {
        kit::g_enabledProcessorTypes = m_saved;
        kit::g_memopsWide = m_savedWide;
        kit::g_memopsStrings = m_savedStrings;
    }

private:
    std::uint32_t m_saved = 0;
    unsigned m_savedWide = 0;
    bool m_savedStrings = false;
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
    if (GetParam().strings)
        GTEST_SKIP() << "the string instructions start far above these sizes";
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

// Short runs are copied with chunks from both ends that overlap each other: every distance
// between the ranges, in both directions, up to just past the longest short run.
TEST_P(MemopsPaths, ShortMovesOverlapAtEveryDistance)
{
    if (GetParam().strings)
        GTEST_SKIP() << "the string instructions start far above these sizes";
    const std::size_t kBase = 40, kLongest = 160;
    const std::vector<unsigned char> orig = Pattern(kBase + 2 * kLongest + 40);
    std::vector<unsigned char> work, ref;
    for (std::size_t n = 1; n <= kLongest; ++n)
        for (std::size_t dist = 1; dist <= n; ++dist)
            for (int backward = 0; backward < 2; ++backward) {
                work = orig;
                ref = orig;
                std::size_t src = kBase + (backward ? 0 : dist), dst = kBase + (backward ? dist : 0);
                std::memmove(ref.data() + dst, ref.data() + src, n);
                qslMoveMemory(work.data() + dst, work.data() + src, n);
                ASSERT_TRUE(work == ref) << "n=" << n << " dist=" << dist << " backward=" << backward;
            }
}

TEST_P(MemopsPaths, MoveOverlapsAtEveryDistanceOnLongRuns)
{
    // Distances below a cache line and beyond, and (n + 5) ranges apart: with the source
    // below as well as above the destination.
    const std::vector<unsigned char> orig = Pattern(420000);
    std::vector<unsigned char> work, ref;
    // Lengths on both sides of the change of backward step, too.
    for (std::size_t n : {std::size_t(4096), kit::kBackwardPairMinimum - 1, kit::kBackwardPairMinimum + 67,
                          std::size_t(65536 + 13), std::size_t(200000 + 7)})
        for (std::size_t dist : {std::size_t(1), std::size_t(3), std::size_t(15), std::size_t(16), std::size_t(17),
                                 std::size_t(31), std::size_t(32), std::size_t(63), std::size_t(64), std::size_t(100),
                                 std::size_t(511), std::size_t(512), std::size_t(513), std::size_t(4099), n + 5})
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
    if (GetParam().strings)
        GTEST_SKIP() << "the string instructions start far above these sizes";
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
}

// Fills from a few kilobytes to runs that the string store takes in several pieces, off
// alignment at both ends.
TEST_P(MemopsPaths, LongFillsMatchMemset)
{
    const std::size_t size = kit::kStringMaximum + 64;
    std::vector<unsigned char> big(size, 0x11), bigRef(size, 0x11);
    for (std::size_t n : {std::size_t(4099), kit::kStringFillMinimum - 1, kit::kStringFillMinimum + 5,
                          kit::kStringMaximum - 1, kit::kStringMaximum, size - 10}) {
        std::memset(bigRef.data() + 3, int(n & 0xFF), n);
        qslFillMemory(big.data() + 3, int(n & 0xFF), n);
        ASSERT_TRUE(big == bigRef) << n;
    }
}

std::string PathName(const ::testing::TestParamInfo<Path>& info)
{
    const unsigned width = info.param.width;
    std::string name = width == 64 ? "Avx512" : width == 32 ? "Avx2" : width ? "Sse" : "Plain";
    return info.param.strings ? name + "Strings" : name;
}

INSTANTIATE_TEST_SUITE_P(Paths, MemopsPaths,
                         ::testing::Values(Path{0, false}, Path{16, false}, Path{32, false}, Path{32, true},
                                           Path{64, false}, Path{64, true}),
                         PathName);

// Moves from the shortest the string move takes to runs it takes in several pieces, with
// the destination below the source by more than a cache line (where the string move may
// run) and by less; and with the destination above the source, at distances below and
// from the one where the string move copies in blocks from the top down, with the lowest
// block full, longer than a short run and shorter than one.
TEST_P(MemopsPaths, StringMovesWholeAndInPiecesOrBlocks)
{
    const std::size_t k = kit::kStringMoveMinimum, piece = kit::kStringPiece;
    const struct
    {
        std::size_t length, dist;
        bool backward;
    } cases[] = {
        {k, 65, false},           {k, 7, false},
        {piece + 1, 65, false},   {piece + 1, 7, false},
        {2 * piece + 3, 65, false}, {2 * piece + 3, 7, false},
        {4 * k, k - 1, true},     {4 * k, k, true},
        {3 * k + 100, k, true},   {3 * k + 200, k + 70, true},
        {200000 + 7, 65536 + 13, true}, {kit::kStringMaximum - 1, piece + 5, true},
        {kit::kStringMaximum + 3, piece + 5, true},
    };
    const std::vector<unsigned char> orig = Pattern(kit::kStringMaximum + piece + 200);
    std::vector<unsigned char> work, ref;
    for (const auto& c : cases) {
        work = orig;
        ref = orig;
        std::size_t src = 5 + (c.backward ? 0 : c.dist), dst = 5 + (c.backward ? c.dist : 0);
        std::memmove(ref.data() + dst, ref.data() + src, c.length);
        qslMoveMemory(work.data() + dst, work.data() + src, c.length);
        ASSERT_TRUE(work == ref) << c.length << " " << c.dist << " " << c.backward;
    }
}

// Runs long enough for the non-temporal stores, overlapping at short and long distances,
// and a fill that starts and ends off alignment; a move half as long between separate
// ranges touches as many bytes, so it streams too, and one that overlaps does not.
TEST_P(MemopsPaths, RunsBeyondTheStreamingThreshold)
{
    const std::size_t n = kit::kStreamMinimum + 37, half = kit::kStreamMinimum / 2 + 21;
    ASSERT_GE(kit::MoveFootprint(nullptr, reinterpret_cast<void*>(half + 9), half), kit::kStreamMinimum);
    ASSERT_LT(kit::MoveFootprint(nullptr, reinterpret_cast<void*>(half / 2), half), kit::kStreamMinimum);
    const struct
    {
        std::size_t length, dist;
    } cases[] = {{n, 1}, {n, 16}, {n, 100}, {n, 4099}, {half, half + 9}, {half, half / 2}};
    const std::vector<unsigned char> orig = Pattern(n + 8192);
    std::vector<unsigned char> work, ref;
    for (const auto& c : cases)
        for (int backward = 0; backward < 2; ++backward) {
            work = orig;
            ref = orig;
            std::size_t src = 3 + (backward ? 0 : c.dist), dst = 3 + (backward ? c.dist : 0);
            std::memmove(ref.data() + dst, ref.data() + src, c.length);
            qslMoveMemory(work.data() + dst, work.data() + src, c.length);
            ASSERT_TRUE(work == ref) << c.length << " " << c.dist << " " << backward;
        }
    work = orig;
    ref = orig;
    std::memset(ref.data() + 5, 0x3C, n);
    qslFillMemory(work.data() + 5, 0x3C, n);
    EXPECT_TRUE(work == ref);
}

// The widths count only when the system saves their registers (XCR0), whatever the
// processor reports; the string moves need no system support.
TEST(VectorFeatures, WidthsNeedTheSystemToSaveTheirRegisters)
{
    const std::uint32_t kOsxsaveAvx = (1u << 27) | (1u << 28);
    const std::uint32_t kAvx2 = 1u << 5, kErms = 1u << 9, kAvx512f = (1u << 16) | (1u << 31), kFsrm = 1u << 4;
    struct Case
    {
        kit::CpuidVectorLeaves leaves;
        bool avx2, avx512, erms, fsrm;
    } cases[] = {
        {{7, kOsxsaveAvx, kAvx2 | kAvx512f | kErms, kFsrm, 0xE7}, true, true, true, true},
        // Opmask or upper ZMM state not enabled: 32 bytes at most.
        {{7, kOsxsaveAvx, kAvx2 | kAvx512f, 0, 0x67}, true, false, false, false},
        {{7, kOsxsaveAvx, kAvx2 | kAvx512f, 0, 0xC7}, true, false, false, false},
        // Upper YMM state not enabled, or XSAVE not in use: neither width.
        {{7, kOsxsaveAvx, kAvx2 | kAvx512f | kErms, 0, 0xE3}, false, false, true, false},
        {{7, 1u << 28, kAvx2 | kAvx512f | kErms, 0, 0xE7}, false, false, true, false},
        // AVX not reported: no AVX2 even with its leaf 7 bit.
        {{7, 1u << 27, kAvx2, 0, 0x07}, false, false, false, false},
        // No AVX-512F bit, or F without VL: 32 bytes.
        {{7, kOsxsaveAvx, kAvx2, 0, 0xE7}, true, false, false, false},
        {{7, kOsxsaveAvx, kAvx2 | (1u << 16), 0, 0xE7}, true, false, false, false},
        // Leaf 7 missing: its registers are not read.
        {{6, kOsxsaveAvx, kAvx2 | kAvx512f | kErms, kFsrm, 0xE7}, false, false, false, false},
    };
    for (const Case& c : cases) {
        kit::VectorFeatures f = kit::VectorFeaturesFrom(c.leaves);
        EXPECT_EQ(f.avx2, c.avx2) << std::hex << c.leaves.leaf7Ebx << " " << c.leaves.xcr0;
        EXPECT_EQ(f.avx512, c.avx512) << std::hex << c.leaves.leaf7Ebx << " " << c.leaves.xcr0;
        EXPECT_EQ(f.erms, c.erms) << std::hex << c.leaves.leaf7Ebx;
        EXPECT_EQ(f.fsrm, c.fsrm) << std::hex << c.leaves.leaf7Edx;
    }
}
